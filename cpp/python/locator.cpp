// Locator and FrameLocator: lazy names for elements and iframes of a page. Building one never talks
// to the browser; every action resolves the selector afresh through the page's slot, so a locator
// made before the page changed acts on the page as it is when the action runs.
#include <climits>

#include "cdp/selector.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/operations.hpp"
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
  return make_locator(state_of(module), slot, std::move(selector));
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
    ops::Click::locator_method(),
    ops::Fill::locator_method(),
    ops::WaitFor::locator_method(),
    ops::TextContent::locator_method(),
    ops::ElementScreenshot::locator_method(),
    ops::BoundingBox::locator_method(),
    ops::EvaluateOn::locator_method(),
    ops::Dblclick::locator_method(),
    ops::Hover::locator_method(),
    ops::Focus::locator_method(),
    ops::Blur::locator_method(),
    ops::Check::locator_method(),
    ops::Uncheck::locator_method(),
    ops::SetChecked::locator_method(),
    ops::SelectOption::locator_method(),
    ops::SetInputFiles::locator_method(),
    ops::Clear::locator_method(),
    ops::DispatchEvent::locator_method(),
    ops::DragTo::locator_method(),
    ops::ScrollIntoViewIfNeeded::locator_method(),
    ops::Press::locator_method(),
    ops::PressSequentially::locator_method(),
    ops::InnerText::locator_method(),
    ops::InnerHtml::locator_method(),
    ops::GetAttribute::locator_method(),
    ops::InputValue::locator_method(),
    ops::IsVisible::locator_method(),
    ops::IsHidden::locator_method(),
    ops::IsEnabled::locator_method(),
    ops::IsDisabled::locator_method(),
    ops::IsChecked::locator_method(),
    ops::IsEditable::locator_method(),
    ops::CountOp::locator_method(),
    ops::AllTextContents::locator_method(),
    ops::AllInnerTexts::locator_method(),
    ops::All::locator_method(),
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

PyObject* make_locator(const State& st, const std::shared_ptr<PageSlot>& slot,
                       cdp::Selector selector) {
  auto* o = alloc_instance<LocatorObject>(st.type(Class::Locator));
  if (o == nullptr) return nullptr;
  o->slot = new std::shared_ptr<PageSlot>(slot);
  o->selector = new cdp::Selector(std::move(selector));
  return reinterpret_cast<PyObject*>(o);
}

const cdp::Selector& locator_selector(PyObject* locator) {
  return *as_locator(locator)->selector;
}

PyType_Spec locator_spec = {"tamberlind._native.Locator", sizeof(LocatorObject), 0, kFlags,
                            locator_slots};
PyType_Spec frame_locator_spec = {"tamberlind._native.FrameLocator", sizeof(FrameLocatorObject), 0,
                                  kFlags, frame_locator_slots};

}  // namespace tamberlind::python
