// What every file of the binding shares: the limited-API include, an owning reference type, the
// module state, and small helpers for argument binding and conversion.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlind::python {

// An owned (strong) reference; null means "none" or "an exception is set".
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (the result of most API calls).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The classes, in the order the module registers them.
enum class Class : int {
  Engine,
  Lease,
  Page,
  Locator,
  FrameLocator,
  Route,
  RouteStream,
  LogStream,
  ConsoleMessage,
  Download,
  EventStream,
  Keyboard,
  Mouse,
  DownloadStream,
};
inline constexpr int kClassCount = 14;

struct State {
  PyTypeObject* types[kClassCount] = {};
  PyObject* json_dumps = nullptr;
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* resolve = nullptr;  // the bridge's resolver, bound to the module
  PyObject* str_create_future = nullptr;
  PyObject* str_add_done_callback = nullptr;
  PyObject* str_cancelled = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_context = nullptr;
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  // What calls return, `call_type(future)`, set by the package; while it is not, calls return
  // the loop's futures themselves.
  PyObject* call_type = nullptr;

  PyTypeObject* type(Class c) const { return types[static_cast<int>(c)]; }
};

State& state_of(PyObject* module);
// The module object most recently executed (borrowed), for static methods, which receive no
// class; null with an error set when there is none.
PyObject* current_module();
void set_current_module(PyObject* module);
PyObject* current_module_or_null();
// The module a class of ours (or a Python subclass of one) was defined in; null with TypeError set
// otherwise.
PyObject* module_of_type(PyTypeObject* type);

// ---- instances of our classes -----------------------------------------------------------------

// A new, zeroed instance of `type` (or of a Python subclass of it), or null with an error set.
template <class Object>
Object* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return reinterpret_cast<Object*>(alloc(type, 0));
}

// The last step of every dealloc: frees the memory and drops the instance's hold on its heap type.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- argument binding -------------------------------------------------------------------------

// Binds fast-call arguments to `names`: the first `positional` names may come by position, the
// rest only by keyword; the first `required` are required. Unbound slots are left null; an
// explicit None is also stored as null, since every optional argument treats None as absent.
// On failure sets TypeError in the interpreter's usual wording and returns false.
bool bind(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<const char* const> names, Py_ssize_t positional, Py_ssize_t required,
          std::span<PyObject*> out);

// The type name of an object, for messages.
std::string type_name(PyObject* object);

// Argument conversions; each sets TypeError naming the argument and returns nothing on failure.
std::optional<std::string> as_str(PyObject* value, const char* function, const char* argument);
std::optional<bool> as_bool(PyObject* value, const char* function, const char* argument);
// A `str` or path-like object as a file-system path text.
std::optional<std::string> as_path(PyObject* value, const char* function, const char* argument);
// An optional path argument into `out` (absent or None leaves it empty); false with TypeError
// set when it is neither.
bool read_optional_path(PyObject* value, const char* function, const char* argument,
                        std::optional<std::string>& out);

// Engine text (UTF-8; bad bytes replaced) as a `str`.
Ref py_text(std::string_view text);

// A method entry of our classes: fast-call with keywords, given its defining class.
#define TAMBERLIND_METHOD(name, fn, doc)                              \
  {                                                                   \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)), \
        METH_METHOD | METH_FASTCALL | METH_KEYWORDS, doc              \
  }

// A text in quoted, escaped form: double quotes around it, with quotes, backslashes and control
// characters written as backslash sequences.
std::string escaped_quote(std::string_view text);

// Sets `ValueError(text)` and returns null.
PyObject* value_error(const std::string& text);

}  // namespace tamberlind::python
