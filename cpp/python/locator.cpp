// Locator and FrameLocator: lazy names for elements and iframes of a page. Building one never talks
// to the browser; every action resolves the selector afresh through the page's slot, so a locator
// made before the page changed acts on the page as it is when the action runs.
#include <climits>

#include "cdp/selector.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

struct LocatorObject {
  PyObject_HEAD std::shared_ptr<PageSlot>* slot;
  cdp::Selector* selector;
};

struct FrameLocatorObject {
  PyObject_HEAD std::shared_ptr<PageSlot>* slot;
  std::vector<std::string>* frames;  // outermost first, never empty
};

LocatorObject* as_locator(PyObject* self) {
  return reinterpret_cast<LocatorObject*>(self);
}
FrameLocatorObject* as_frame_locator(PyObject* self) {
  return reinterpret_cast<FrameLocatorObject*>(self);
}

PyObject* new_locator(PyObject* module, const std::shared_ptr<PageSlot>& slot,
                      cdp::Selector selector) {
  auto* o = alloc_instance<LocatorObject>(state_of(module).type(Class::Locator));
  if (o == nullptr) return nullptr;
  o->slot = new std::shared_ptr<PageSlot>(slot);
  o->selector = new cdp::Selector(std::move(selector));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* new_frame_locator(PyObject* module, const std::shared_ptr<PageSlot>& slot,
                            std::vector<std::string> frames) {
  auto* o = alloc_instance<FrameLocatorObject>(state_of(module).type(Class::FrameLocator));
  if (o == nullptr) return nullptr;
  o->slot = new std::shared_ptr<PageSlot>(slot);
  o->frames = new std::vector<std::string>(std::move(frames));
  return reinterpret_cast<PyObject*>(o);
}

void locator_dealloc(PyObject* self) {
  delete as_locator(self)->slot;
  delete as_locator(self)->selector;
  free_instance(self);
}

void frame_locator_dealloc(PyObject* self) {
  delete as_frame_locator(self)->slot;
  delete as_frame_locator(self)->frames;
  free_instance(self);
}

// ---- builders ---------------------------------------------------------------------------------

// An optional flag: absent or None is false.
std::optional<bool> flag(PyObject* value, const char* function, const char* argument) {
  if (value == nullptr || value == Py_None) return false;
  return as_bool(value, function, argument);
}

// What a builder adds to the query, one per builder method.
enum class Query { Css, Text, Role, Label, Placeholder, TestId };

// The selector text a builder's arguments make.
std::optional<std::string> read_query(Query q, PyObject* const* args, size_t nargs,
                                      PyObject* kwnames) {
  const auto n = static_cast<Py_ssize_t>(nargs);
  switch (q) {
    case Query::Css: {
      static constexpr const char* kNames[] = {"selector"};
      PyObject* a[1];
      if (!bind("locator", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      return as_str(a[0], "locator", "selector");
    }
    case Query::Text:
    case Query::Label:
    case Query::Placeholder: {
      const char* name = q == Query::Text    ? "get_by_text"
                         : q == Query::Label ? "get_by_label"
                                             : "get_by_placeholder";
      static constexpr const char* kNames[] = {"text", "exact"};
      PyObject* a[2];
      if (!bind(name, args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto text = as_str(a[0], name, "text");
      if (!text) return std::nullopt;
      auto exact = flag(a[1], name, "exact");
      if (!exact) return std::nullopt;
      if (q == Query::Text) return cdp::sel::text(*text, *exact);
      if (q == Query::Label) return cdp::sel::label(*text, *exact);
      return cdp::sel::placeholder(*text, *exact);
    }
    case Query::Role: {
      static constexpr const char* kNames[] = {"role", "name", "exact"};
      PyObject* a[3];
      if (!bind("get_by_role", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto role = as_str(a[0], "get_by_role", "role");
      if (!role) return std::nullopt;
      std::optional<std::string> name;
      if (a[1] != nullptr && a[1] != Py_None) {
        name = as_str(a[1], "get_by_role", "name");
        if (!name) return std::nullopt;
      }
      auto exact = flag(a[2], "get_by_role", "exact");
      if (!exact) return std::nullopt;
      return cdp::sel::role(*role, name, *exact);
    }
    case Query::TestId: {
      static constexpr const char* kNames[] = {"test_id"};
      PyObject* a[1];
      if (!bind("get_by_test_id", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto id = as_str(a[0], "get_by_test_id", "test_id");
      if (!id) return std::nullopt;
      return cdp::sel::test_id(*id);
    }
  }
  return std::nullopt;
}

// Where a builder is called: a page starts at the top document, a frame locator inside its
// frames, and a locator searches inside its own matches.
enum class Host { Page, Frame, Locator };

template <Query Q, Host H>
PyObject* build(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                PyObject* kwnames) {
  auto query = read_query(Q, args, nargs, kwnames);
  if (!query) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  if constexpr (H == Host::Page) {
    return new_locator(module, page_slot_of(self), cdp::Selector({}, std::move(*query)));
  } else if constexpr (H == Host::Frame) {
    const FrameLocatorObject* f = as_frame_locator(self);
    return new_locator(module, *f->slot, cdp::Selector(*f->frames, std::move(*query)));
  } else {
    const LocatorObject* l = as_locator(self);
    return new_locator(module, *l->slot, l->selector->then(*query));
  }
}

template <Host H>
PyObject* build_frame(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"selector"};
  PyObject* a[1];
  if (!bind("frame_locator", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto selector = as_str(a[0], "frame_locator", "selector");
  if (!selector) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  if constexpr (H == Host::Page) {
    std::vector<std::string> frames{std::move(*selector)};
    return new_frame_locator(module, page_slot_of(self), std::move(frames));
  } else {
    const FrameLocatorObject* f = as_frame_locator(self);
    std::vector<std::string> frames = *f->frames;
    frames.push_back(std::move(*selector));
    return new_frame_locator(module, *f->slot, std::move(frames));
  }
}

PyObject* locator_nth(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"index"};
  PyObject* a[1];
  if (!bind("nth", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  if (!PyLong_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "nth() argument 'index' must be int, not %s",
                 type_name(a[0]).c_str());
    return nullptr;
  }
  int overflow = 0;
  const long long index = PyLong_AsLongLongAndOverflow(a[0], &overflow);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  if (overflow != 0 || index < INT_MIN || index > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "nth() argument 'index' does not fit in 32 bits");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  return new_locator(module, *l->slot, l->selector->then("nth=" + std::to_string(index)));
}

PyObject* nth_property(PyObject* self, const char* step) {
  PyObject* module = module_of_type(Py_TYPE(self));
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  return new_locator(module, *l->slot, l->selector->then(step));
}

PyObject* locator_first(PyObject* self, void*) {
  return nth_property(self, "nth=0");
}

PyObject* locator_last(PyObject* self, void*) {
  return nth_property(self, "nth=-1");
}

PyObject* locator_filter(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"has_text"};
  PyObject* a[1];
  if (!bind("filter", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  if (a[0] == nullptr || a[0] == Py_None) return new_locator(module, *l->slot, *l->selector);
  auto text = as_str(a[0], "filter", "has_text");
  if (!text) return nullptr;
  return new_locator(module, *l->slot, l->selector->then(cdp::sel::has_text(*text)));
}

PyObject* locator_repr(PyObject* self) {
  const std::string text =
      "<Locator selector=" + escaped_quote(as_locator(self)->selector->display()) + ">";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- actions ----------------------------------------------------------------------------------

// Binds no arguments, then runs `op(lease, selector)` through the page slot.
template <class Op>
PyObject* act(const char* name, PyObject* self, PyTypeObject* defining, PyObject* const* args,
              size_t nargs, PyObject* kwnames, Op op) {
  if (!bind(name, args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  auto bound = [op = std::move(op), s = *l->selector](const core::PageLease& lease) {
    return op(lease, s);
  };
  return submit(module, run(*l->slot, std::move(bound)));
}

Task<Outcome> text_content_op(const core::PageLease& lease, cdp::Selector selector) {
  auto r = co_await lease.text_content(std::move(selector));
  if (!r) co_return failure(r.error());
  if (!*r) co_return none();
  co_return text(std::move(**r));
}

Task<Outcome> bounding_box_op(const core::PageLease& lease, cdp::Selector selector) {
  auto r = co_await lease.bounding_box(std::move(selector));
  if (!r) co_return failure(r.error());
  if (!*r) co_return none();
  co_return json(std::move(**r));
}

Task<Outcome> evaluate_op(const core::PageLease& lease, cdp::Selector selector,
                          std::string function, cdp::Json arg) {
  auto r = co_await lease.evaluate_on(std::move(selector), std::move(function), std::move(arg));
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

Task<Outcome> screenshot_work(std::shared_ptr<PageSlot> slot, cdp::Selector selector,
                              std::optional<std::string> path) {
  std::string png;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    auto shot = co_await slot->lease->element_screenshot(std::move(selector));
    if (!shot) co_return failure(shot.error());
    png = std::move(*shot);
  }
  // Written outside the page slot's lock, so a slow disk never holds up `close`.
  co_return co_await png_result(std::move(png), std::move(path));
}

PyObject* locator_click(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
  return act("click", self, defining, args, nargs, kwnames, &click_op);
}

PyObject* locator_wait_for(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  return act("wait_for", self, defining, args, nargs, kwnames, &wait_for_selector_op);
}

PyObject* locator_text_content(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               size_t nargs, PyObject* kwnames) {
  return act("text_content", self, defining, args, nargs, kwnames, &text_content_op);
}

PyObject* locator_bounding_box(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               size_t nargs, PyObject* kwnames) {
  return act("bounding_box", self, defining, args, nargs, kwnames, &bounding_box_op);
}

PyObject* locator_fill(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
  static constexpr const char* kNames[] = {"value"};
  PyObject* a[1];
  if (!bind("fill", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto value = as_str(a[0], "fill", "value");
  if (!value) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  auto op = [s = *l->selector, v = std::move(*value)](const core::PageLease& lease) {
    return fill_op(lease, s, v);
  };
  return submit(module, run(*l->slot, std::move(op)));
}

PyObject* locator_evaluate(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"expression", "arg"};
  PyObject* a[2];
  if (!bind("evaluate", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 1, a)) {
    return nullptr;
  }
  auto expression = as_str(a[0], "evaluate", "expression");
  if (!expression) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  cdp::Json arg;  // null for None or no argument
  if (a[1] != nullptr && a[1] != Py_None) {
    auto value = to_json(state_of(module), a[1]);
    if (!value) return nullptr;
    arg = std::move(*value);
  }
  const LocatorObject* l = as_locator(self);
  auto op = [s = *l->selector, f = std::move(*expression), v = std::move(arg)](
                const core::PageLease& lease) { return evaluate_op(lease, s, f, v); };
  return submit(module, run(*l->slot, std::move(op)));
}

PyObject* locator_screenshot(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path"};
  PyObject* a[1];
  if (!bind("screenshot", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  std::optional<std::string> path;
  if (!read_optional_path(a[0], "screenshot", "path", path)) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  return submit(module, screenshot_work(*l->slot, *l->selector, std::move(path)));
}

// ---- classes ----------------------------------------------------------------------------------

PyMethodDef locator_methods[] = {
    TAMBERLIND_METHOD("locator", (build<Query::Css, Host::Locator>),
                      "locator($self, selector)\n--\n\nSearches inside this locator's matches."),
    TAMBERLIND_METHOD("get_by_text", (build<Query::Text, Host::Locator>),
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", (build<Query::Role, Host::Locator>),
                      "get_by_role($self, role, *, name=None, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", (build<Query::Label, Host::Locator>),
                      "get_by_label($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_placeholder", (build<Query::Placeholder, Host::Locator>),
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", (build<Query::TestId, Host::Locator>),
                      "get_by_test_id($self, test_id)\n--\n\n"),
    TAMBERLIND_METHOD(
        "nth", locator_nth,
        "nth($self, index)\n--\n\nThe `index`th match (0-based; negative counts from the end)."),
    TAMBERLIND_METHOD("filter", locator_filter,
                      "filter($self, *, has_text=None)\n--\n\nKeeps the matches whose text "
                      "contains `has_text`, ignoring case."),
    TAMBERLIND_METHOD("click", locator_click, "click($self)\n--\n\n"),
    TAMBERLIND_METHOD("fill", locator_fill, "fill($self, value)\n--\n\n"),
    TAMBERLIND_METHOD("wait_for", locator_wait_for, "wait_for($self)\n--\n\nWaits until visible."),
    TAMBERLIND_METHOD("text_content", locator_text_content, "text_content($self)\n--\n\n"),
    TAMBERLIND_METHOD("screenshot", locator_screenshot,
                      "screenshot($self, *, path=None)\n--\n\nPNG of the element, once it is "
                      "visible and still; with `path`, also written there."),
    TAMBERLIND_METHOD("bounding_box", locator_bounding_box,
                      "bounding_box($self)\n--\n\n`{x, y, width, height}` relative to the "
                      "viewport, without scrolling; `None` when the\nelement is not visible."),
    TAMBERLIND_METHOD("evaluate", locator_evaluate,
                      "evaluate($self, expression, arg=None)\n--\n\nCalls the JavaScript function "
                      "`expression` with the element and `arg` (`null` for `None`) in the page's "
                      "own world, and returns its result."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef frame_locator_methods[] = {
    TAMBERLIND_METHOD("locator", (build<Query::Css, Host::Frame>),
                      "locator($self, selector)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_text", (build<Query::Text, Host::Frame>),
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", (build<Query::Role, Host::Frame>),
                      "get_by_role($self, role, *, name=None, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", (build<Query::Label, Host::Frame>),
                      "get_by_label($self, text, *, exact=None)\n--\n\n`<label>`, "
                      "`aria-labelledby` or `aria-label`; case-insensitive substring unless "
                      "`exact`."),
    TAMBERLIND_METHOD("get_by_placeholder", (build<Query::Placeholder, Host::Frame>),
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", (build<Query::TestId, Host::Frame>),
                      "get_by_test_id($self, test_id)\n--\n\n`data-testid`, exact."),
    TAMBERLIND_METHOD("frame_locator", build_frame<Host::Frame>,
                      "frame_locator($self, selector)\n--\n\nA nested iframe inside this one."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef locator_getset[] = {
    {"first", locator_first, nullptr, nullptr, nullptr},
    {"last", locator_last, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot locator_slots[] = {
    {Py_tp_doc, const_cast<char*>("A lazy locator: it holds a query, not an element, and every "
                                  "action runs the query again, so it always acts on the page as "
                                  "it is now.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(locator_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(locator_repr)},
    {Py_tp_methods, locator_methods},
    {Py_tp_getset, locator_getset},
    {0, nullptr},
};

PyType_Slot frame_locator_slots[] = {
    {Py_tp_doc, const_cast<char*>("An iframe, same- or cross-origin, to find elements in.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_locator_dealloc)},
    {Py_tp_methods, frame_locator_methods},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyObject* page_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
  return build<Query::Css, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_text(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  return build<Query::Text, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_role(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  return build<Query::Role, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_label(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames) {
  return build<Query::Label, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_placeholder(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                  size_t nargs, PyObject* kwnames) {
  return build<Query::Placeholder, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_test_id(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                              size_t nargs, PyObject* kwnames) {
  return build<Query::TestId, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_frame_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames) {
  return build_frame<Host::Page>(self, defining, args, nargs, kwnames);
}

PyType_Spec locator_spec = {"tamberlind._native.Locator", sizeof(LocatorObject), 0, kFlags,
                            locator_slots};
PyType_Spec frame_locator_spec = {"tamberlind._native.FrameLocator", sizeof(FrameLocatorObject), 0,
                                  kFlags, frame_locator_slots};

}  // namespace tamberlind::python
