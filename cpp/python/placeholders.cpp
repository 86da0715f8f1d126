// Classes whose instances the module makes as their capabilities arrive: interception. Python code
// never constructs them.
#include "python/classes.hpp"

namespace tamberlind::python {
namespace {

// Holds only the object header, so the dealloc has nothing of its own to release before the memory
// goes back.
struct Bare {
  PyObject_HEAD
};

void bare_dealloc(PyObject* self) {
  free_instance(self);
}

// The use of the macro supplies the closing semicolon, and the zero entry ends the slot list.
#define TAMBERLIND_BARE_SLOTS(name, doc)                      \
  PyType_Slot name[] = {                                      \
      {Py_tp_doc, const_cast<char*>(doc)},                    \
      {Py_tp_dealloc, reinterpret_cast<void*>(bare_dealloc)}, \
      {0, nullptr},                                           \
  }

TAMBERLIND_BARE_SLOTS(route_slots,
                      "A paused request, which `tamberlind.async_api` wraps in its own route and "
                      "request objects.");
TAMBERLIND_BARE_SLOTS(route_stream_slots, "Requests `page.route` intercepted, in order.");

#undef TAMBERLIND_BARE_SLOTS

// Calling either type from Python raises TypeError, and without Py_TPFLAGS_BASETYPE neither can be
// subclassed, so sizeof(Bare) is the whole size of an instance.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyType_Spec route_spec = {"tamberlind._native.Route", sizeof(Bare), 0, kFlags, route_slots};
PyType_Spec route_stream_spec = {"tamberlind._native.RouteStream", sizeof(Bare), 0, kFlags,
                                 route_stream_slots};

}  // namespace tamberlind::python
