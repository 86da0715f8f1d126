// tamberlind._native: the engine's face to Python. It is written against the CPython limited
// API (abi3) with multi-phase initialisation, so one build serves every CPython from 3.10 on.
// Its execution step registers the classes in order and caches what the bridge calls on
// every result (the running-loop lookup, `json`, context capture).
#include <cstring>

#include "cdp/launch.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/page_script.hpp"

namespace tamberlind::python {
namespace {

PyType_Spec* const kSpecs[kClassCount] = {
    &engine_spec,          &lease_spec,           &page_spec,         &locator_spec,
    &frame_locator_spec,   &route_spec,           &route_stream_spec, &log_stream_spec,
    &console_message_spec, &download_spec,        &event_stream_spec, &keyboard_spec,
    &mouse_spec,           &download_stream_spec,
};

bool cache(PyObject** slot, const char* module_name, const char* attribute) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return false;
  *slot = PyObject_GetAttrString(module.get(), attribute);
  return *slot != nullptr;
}

bool intern(PyObject** slot, const char* text) {
  *slot = PyUnicode_InternFromString(text);
  return *slot != nullptr;
}

int exec_module(PyObject* module) {
  State& st = state_of(module);
  for (int i = 0; i < kClassCount; ++i) {
    PyObject* type = PyType_FromModuleAndSpec(module, kSpecs[i], nullptr);
    if (type == nullptr) return -1;
    st.types[i] = reinterpret_cast<PyTypeObject*>(type);
    // `PyType_Spec.name` is "tamberlind._native.X": the attribute is the part after the dot.
    const char* name = std::strrchr(kSpecs[i]->name, '.') + 1;
    if (PyModule_AddObjectRef(module, name, type) < 0) return -1;
  }
  if (!cache(&st.json_dumps, "json", "dumps") ||
      !cache(&st.get_running_loop, "asyncio", "get_running_loop") ||
      !cache(&st.copy_context, "contextvars", "copy_context") ||
      !intern(&st.str_create_future, "create_future") ||
      !intern(&st.str_add_done_callback, "add_done_callback") ||
      !intern(&st.str_cancelled, "cancelled") ||
      !intern(&st.str_call_soon_threadsafe, "call_soon_threadsafe") ||
      !intern(&st.str_context, "context") || !intern(&st.str_done, "done") ||
      !intern(&st.str_set_result, "set_result") ||
      !intern(&st.str_set_exception, "set_exception")) {
    return -1;
  }
  if (!init_bridge(module, st) || !init_logging()) return -1;
  set_current_module(module);
  return 0;
}

template <class F>
void each_reference(State& st, F f) {
  for (auto& t : st.types) f(reinterpret_cast<PyObject**>(&t));
  for (PyObject** p :
       {&st.json_dumps, &st.get_running_loop, &st.copy_context, &st.resolve, &st.str_create_future,
        &st.str_add_done_callback, &st.str_cancelled, &st.str_call_soon_threadsafe, &st.str_context,
        &st.str_done, &st.str_set_result, &st.str_set_exception, &st.call_type}) {
    f(p);
  }
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  State* st = static_cast<State*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  int result = 0;
  each_reference(*st, [&](PyObject** p) {
    if (result == 0 && *p != nullptr) result = visit(*p, arg);
  });
  return result;
}

int clear_module(PyObject* module) {
  State* st = static_cast<State*>(PyModule_GetState(module));
  if (st != nullptr) each_reference(*st, [](PyObject** p) { Py_CLEAR(*p); });
  return 0;
}

void free_module(void* module) {
  if (current_module_or_null() == module) set_current_module(nullptr);
  clear_module(static_cast<PyObject*>(module));
}

// A process killed outright cannot remove its browsers' profiles; any engine process removes
// those of ended processes at its first launch, and a caller may ask for it at other times.
PyObject* sweep_stale_profiles(PyObject*, PyObject*) {
  PyThreadState* saved = PyEval_SaveThread();  // a directory listing and /proc: no lock needed
  cdp::sweep_stale_profiles();
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

// Sets what every awaitable call returns: `cls(future)`, the call's future wrapped; with None,
// the future itself (what benchmarks compare the wrapping with).
PyObject* call_types(PyObject* module, PyObject* cls) {
  if (cls != Py_None && !PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "_call_types() argument must be a class or None, not %s",
                 type_name(cls).c_str());
    return nullptr;
  }
  State& st = state_of(module);
  PyObject* old = st.call_type;
  st.call_type = nullptr;
  if (cls != Py_None) {
    Py_INCREF(cls);
    st.call_type = cls;
  }
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

// The function declaration that gives its `this` in the carried form (see page_script.hpp), for
// values the page has as remote objects (console arguments).
PyObject* carry_this(PyObject*, PyObject*) {
  const std::string declaration = carrying_this();
  return PyUnicode_FromStringAndSize(declaration.data(),
                                     static_cast<Py_ssize_t>(declaration.size()));
}

PyMethodDef module_methods[] = {
    {"_carry_this", carry_this, METH_NOARGS,
     "_carry_this()\n--\n\nA function declaration giving its `this` in the carried form, for "
     "`Runtime.callFunctionOn`."},
    {"_call_types", call_types, METH_O,
     "_call_types(cls)\n--\n\nAwaitable calls return `cls(future)` from now on (None: the "
     "future)."},
    {"sweep_stale_profiles", sweep_stale_profiles, METH_NOARGS,
     "sweep_stale_profiles()\n--\n\nRemoves the browser profiles that engine processes which have "
     "ended left in the temporary directory."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tamberlind._native",
    "The tamberlind engine: a pool of headless Chromium pages driven over the DevTools protocol.",
    sizeof(State),
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace tamberlind::python

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&tamberlind::python::module_def);
}
