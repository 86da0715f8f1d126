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

// Both pointers are owned by the object: set in `make_locator`, deleted in `locator_dealloc`. They
// are raw because CPython allocates the struct by size and runs no C++ constructors. The builders
// never alter them; each makes a new object with a new selector, so a locator can be reused and
// extended in several directions.
struct LocatorObject {
  PyObject_HEAD std::shared_ptr<PageSlot>* slot;
  cdp::Selector* selector;
};

// Holds a path of iframe selectors and no element selector. An element is named only when a
// builder makes a locator from this path, so there is no query here to run by itself.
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
  // Both fields are filled before the object is returned to Python, because the methods and the
  // deallocator use them without a check.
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
  // None is accepted here and means the same as leaving the argument out. Other values go through
  // `as_bool`, and an empty result means that it has raised.
  if (value == nullptr || value == Py_None) return false;
  return as_bool(value, function, argument);
}

// Python's regular-expression flags that JavaScript spells as letters; the others (ASCII,
// VERBOSE, ...) have no counterpart there and are left out.
constexpr std::pair<long, char> kPatternFlags[] = {{2, 'i'}, {8, 'm'}, {16, 's'}};

// A text argument as the engine's body: a `str` quoted (followed by "i" unless `exact`), or a
// compiled regular expression as its quoted source, a slash and its flags. The engine runs the
// source as a JavaScript regular expression.
std::optional<std::string> text_body(PyObject* v, bool exact, const char* function,
                                     const char* argument) {
  // `exact` matters for plain strings only; a compiled pattern brings its own flags. So
  // `re.compile("a", re.I | re.S)`, whose flags are 2 + 16 + 32 = 50, gives the quoted source
  // followed by `/is`. The 32 is Python's Unicode flag, which has no letter in the table.
  if (PyUnicode_Check(v)) {
    auto text = as_str(v, function, argument);
    if (!text) return std::nullopt;
    return cdp::sel::quoted(*text) + (exact ? "" : "i");
  }
  Ref source(PyObject_GetAttrString(v, "pattern"));
  // The flags are looked up only when `pattern` is a `str`. A pattern compiled from bytes
  // therefore leaves `flags` null and ends in the same TypeError as any other wrong type.
  Ref flags(source && PyUnicode_Check(source.get()) ? PyObject_GetAttrString(v, "flags") : nullptr);
  if (!source || !flags || !PyLong_Check(flags.get())) {
    // A failed lookup has raised an AttributeError about `pattern` or `flags`. It is cleared so
    // that the caller sees a message naming the argument instead.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or re.Pattern, not %s", function,
                 argument, type_name(v).c_str());
    return std::nullopt;
  }
  auto text = as_str(source.get(), function, argument);
  if (!text) return std::nullopt;
  const long bits = PyLong_AsLong(flags.get());
  std::string out = cdp::sel::quoted(*text) + "/";
  for (const auto& [bit, letter] : kPatternFlags) {
    if ((bits & bit) != 0) out += letter;
  }
  return out;
}

// The selector of a locator argument (`has=`, `or_()`, ...), which must search the same frame as
// the locator it refines.
std::optional<std::string> inner_selector(PyObject* v, const std::vector<std::string>& frames,
                                          const char* function, const char* argument) {
  PyObject* module = module_of_type(Py_TYPE(v));
  const int is_locator =
      module == nullptr
          ? 0
          : PyObject_IsInstance(v,
                                reinterpret_cast<PyObject*>(state_of(module).type(Class::Locator)));
  // A value whose type has no module of ours, such as an `int`, is simply not a locator. Any error
  // from that lookup is cleared, so that the TypeError below is the one raised.
  if (module == nullptr) PyErr_Clear();
  // A negative answer means the instance check itself raised; that exception is left in place.
  if (is_locator < 0) return std::nullopt;
  if (is_locator == 0) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be Locator, not %s", function, argument,
                 type_name(v).c_str());
    return std::nullopt;
  }
  const cdp::Selector& inner = locator_selector(v);
  // The paths are compared selector by selector, as text. A locator made on the page has an empty
  // path, so it cannot be used as `has` inside a frame locator for `#a`, whose path is `{"#a"}`.
  if (inner.frames != frames) {
    value_error(std::string(function) + "(): the " + argument +
                " locator must belong to the same frame");
    return std::nullopt;
  }
  // Only the selector text is passed on. The frame path is left out, as it equals the one of the
  // locator being refined.
  return inner.selector;
}

// The parts `filter()` and `locator()` add for their options, in the order given.
bool filter_parts(PyObject* const* a, const std::vector<std::string>& frames, const char* function,
                  std::vector<std::string>& parts) {
  // `a` holds four entries in a fixed order: has_text, has_not_text, has, has_not. `filter()`
  // passes its array as it is, and `locator()` passes its own from the second entry, after the
  // selector. A null entry adds no part.
  if (a[0] != nullptr) {
    auto body = text_body(a[0], false, function, "has_text");
    if (!body) return false;
    parts.push_back("has-text=" + *body);
  }
  if (a[1] != nullptr) {
    auto body = text_body(a[1], false, function, "has_not_text");
    if (!body) return false;
    parts.push_back("has-not-text=" + *body);
  }
  const char* kNested[] = {"has", "has_not"};
  const char* kParts[] = {"has=", "has-not="};
  // The two name tables run side by side with the arguments: `i` = 1 reads `a[3]`, reports errors
  // under `has_not` and writes the part `has-not=`.
  for (int i = 0; i < 2; ++i) {
    if (a[2 + i] == nullptr) continue;
    auto inner = inner_selector(a[2 + i], frames, function, kNested[i]);
    if (!inner) return false;
    // The inner selector may be a chain of several parts. Quoting it whole keeps it one value of
    // this part, so its steps do not run on into the outer chain.
    parts.push_back(kParts[i] + cdp::sel::quoted(*inner));
  }
  return true;
}

// What a builder adds to the query, one per builder method.
enum class Query { Css, Text, Role, Label, Placeholder, Title, AltText, TestId };

// `get_by_role`'s flags: their places among its arguments and the engine's names for them.
struct RoleState {
  // An index into the array of arguments, unrelated to the page slots used elsewhere.
  int slot;
  const char* attribute;
};
// The numbers are positions in the `kNames` of the role case in `read_query`, so adding or moving
// an argument there means changing them here. Place 4, for example, is the Python argument
// `include_hidden`, which the engine spells `include-hidden`. Places 5, 6 and 9 (level, name,
// exact) are missing because they are not on/off states and are read separately.
constexpr RoleState kRoleStates[] = {{1, "checked"},        {2, "disabled"}, {3, "expanded"},
                                     {4, "include-hidden"}, {7, "pressed"},  {8, "selected"}};
constexpr int kLevelSlot = 5;
constexpr int kNameSlot = 6;

// The selector parts a builder's arguments make (the first is the search, any others filters);
// `frames` are those of the locator being built, which `has=` locators must share.
std::optional<std::vector<std::string>> read_query(Query q, PyObject* const* args, size_t nargs,
                                                   PyObject* kwnames,
                                                   const std::vector<std::string>& frames) {
  const auto n = static_cast<Py_ssize_t>(nargs);
  // Each case gives an empty result when an argument is refused, with the exception set by the
  // helper that refused it. On success the list has at least one part, and `build` depends on that
  // when it takes the front one.
  switch (q) {
    case Query::Css: {
      static constexpr const char* kNames[] = {"selector_or_locator", "has_text", "has_not_text",
                                               "has", "has_not"};
      PyObject* a[5];
      if (!bind("locator", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      std::vector<std::string> parts;
      // A string is taken as a selector just as written. A locator is reduced to its selector
      // text, after the check that it searches the same frames.
      if (PyUnicode_Check(a[0])) {
        auto selector = as_str(a[0], "locator", "selector_or_locator");
        if (!selector) return std::nullopt;
        parts.push_back(std::move(*selector));
      } else {
        auto inner = inner_selector(a[0], frames, "locator", "selector_or_locator");
        if (!inner) return std::nullopt;
        parts.push_back(std::move(*inner));
      }
      // `a + 1` steps over the selector, so that the four options line up with the places
      // `filter_parts` reads.
      if (!filter_parts(a + 1, frames, "locator", parts)) return std::nullopt;
      return parts;
    }
    case Query::Text:
    case Query::Label:
    case Query::Placeholder:
    case Query::Title:
    case Query::AltText: {
      // Five builders share this case, as they differ only in two names: the Python one for error
      // messages and the engine's prefix for the part. `get_by_title("Save")` gives `title=`, the
      // quoted text and `i`; with `exact=True` the `i` is left out.
      const char* name = q == Query::Text          ? "get_by_text"
                         : q == Query::Label       ? "get_by_label"
                         : q == Query::Placeholder ? "get_by_placeholder"
                         : q == Query::Title       ? "get_by_title"
                                                   : "get_by_alt_text";
      const char* engine = q == Query::Text          ? "text="
                           : q == Query::Label       ? "label="
                           : q == Query::Placeholder ? "placeholder="
                           : q == Query::Title       ? "title="
                                                     : "alt=";
      static constexpr const char* kNames[] = {"text", "exact"};
      PyObject* a[2];
      if (!bind(name, args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto exact = flag(a[1], name, "exact");
      if (!exact) return std::nullopt;
      auto body = text_body(a[0], *exact, name, "text");
      if (!body) return std::nullopt;
      return std::vector<std::string>{engine + *body};
    }
    case Query::Role: {
      static constexpr const char* kNames[] = {"role",           "checked", "disabled", "expanded",
                                               "include_hidden", "level",   "name",     "pressed",
                                               "selected",       "exact"};
      PyObject* a[10];
      if (!bind("get_by_role", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto role = as_str(a[0], "get_by_role", "role");
      if (!role) return std::nullopt;
      auto exact = flag(a[9], "get_by_role", "exact");
      if (!exact) return std::nullopt;
      std::string out = "role=" + *role;
      // An argument left out puts no condition on the state, while an explicit False is written
      // and does. `get_by_role("checkbox", checked=False)` gives `role=checkbox[checked=false]`,
      // which is a narrower query than `role=checkbox`.
      for (const RoleState& state : kRoleStates) {
        PyObject* v = a[state.slot];
        if (v == nullptr) continue;
        auto on = as_bool(v, "get_by_role", kNames[state.slot]);
        if (!on) return std::nullopt;
        out += std::string("[") + state.attribute + "=" + (*on ? "true" : "false") + "]";
      }
      if (PyObject* v = a[kLevelSlot]; v != nullptr) {
        // In Python `bool` is a subclass of `int`, so `PyLong_Check` alone would take `level=True`
        // as level 1. The second test turns it away.
        if (!PyLong_Check(v) || PyBool_Check(v)) {
          PyErr_Format(PyExc_TypeError, "get_by_role() argument 'level' must be int, not %s",
                       type_name(v).c_str());
          return std::nullopt;
        }
        const long long level = PyLong_AsLongLong(v);
        // -1 is both a possible value and the error mark of `PyLong_AsLongLong`, so only a pending
        // exception makes it a failure.
        if (level == -1 && PyErr_Occurred()) return std::nullopt;
        out += "[level=" + std::to_string(level) + "]";
      }
      if (PyObject* v = a[kNameSlot]; v != nullptr) {
        // A name is a case-insensitive substring unless exact ("s" for case-sensitive, whole).
        auto body = text_body(v, true, "get_by_role", "name");
        if (!body) return std::nullopt;
        // `text_body` was called with `exact` true, so a plain string carries no suffix yet and
        // this adds the only one. A pattern ends in a slash and its flags, and nothing may be
        // appended to it, so `exact` does not affect it.
        if (PyUnicode_Check(v) && *exact) *body += 's';
        out += "[name=" + *body + "]";
      }
      return std::vector<std::string>{std::move(out)};
    }
    case Query::TestId: {
      static constexpr const char* kNames[] = {"test_id"};
      PyObject* a[1];
      if (!bind("get_by_test_id", args, n, kwnames, kNames, 1, 1, a)) return std::nullopt;
      auto id = as_str(a[0], "get_by_test_id", "test_id");
      if (!id) return std::nullopt;
      // The helper returns the whole part, prefix included, unlike the cases above that put theirs
      // together here.
      return std::vector<std::string>{cdp::sel::test_id(*id)};
    }
  }
  // Each enumerator returns from its own case; this satisfies the compiler, which cannot assume
  // that an enum holds no other value.
  return std::nullopt;
}

// Where a builder is called: a page starts at the top document, a frame locator inside its
// frames, and a locator searches inside its own matches.
enum class Host { Page, Frame, Locator };

// `base` followed by every part.
cdp::Selector chained(cdp::Selector base, const std::vector<std::string>& parts) {
  // The order of the parts is kept, each one refining what the parts before it found. `base` is a
  // copy, so the locator that the chain starts from is not changed.
  for (const auto& part : parts) base = base.then(part);
  return base;
}

// One body for all the builders: `Q` decides how the arguments are read and `H` what `self` is and
// where the search starts. The arguments are read first, so a refused one ends the call before any
// object is made.
template <Query Q, Host H>
PyObject* build(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                PyObject* kwnames) {
  // A page searches from the top document, so its path is empty. A static list lets `frames` be a
  // plain reference for every host, with no copy and nothing that could go out of scope.
  static const std::vector<std::string> kTop;
  const std::vector<std::string>& frames = H == Host::Page    ? kTop
                                           : H == Host::Frame ? *as_frame_locator(self)->frames
                                                              : as_locator(self)->selector->frames;
  auto parts = read_query(Q, args, nargs, kwnames, frames);
  if (!parts) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // The search part is handled apart from the filters, because on a page or in a frame it starts a
  // new selector, while the filters are always chained onto one. Erasing the moved-from entry
  // leaves just the filters in `parts`.
  std::string first = std::move(parts->front());
  parts->erase(parts->begin());
  // `self` is a different struct for each host. `if constexpr` compiles only the branch for `H`,
  // so each instance of the template contains just the cast that suits its class.
  if constexpr (H == Host::Page) {
    return new_locator(module, page_slot_of(self),
                       chained(cdp::Selector({}, std::move(first)), *parts));
  } else if constexpr (H == Host::Frame) {
    const FrameLocatorObject* f = as_frame_locator(self);
    return new_locator(module, *f->slot,
                       chained(cdp::Selector(*f->frames, std::move(first)), *parts));
  } else {
    // The search part is chained onto this locator's selector instead of starting a new one, which
    // is what confines it to this locator's matches.
    const LocatorObject* l = as_locator(self);
    return new_locator(module, *l->slot, chained(l->selector->then(first), *parts));
  }
}

// For pages and frame locators only. The second branch casts `self` to a frame locator, so this
// must not be instantiated with `Host::Locator`, whose objects have another layout.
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
    // The path is copied before it grows, so the outer frame locator stays as it was.
    // `page.frame_locator("#a").frame_locator("#b")` holds `{"#a", "#b"}`, while the first one
    // still holds `{"#a"}`.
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
  // `nth(-1)` is valid and also returns -1, so a pending exception is what tells a failure. A
  // number too large for `long long` returns -1 as well, but sets `overflow` without raising, and
  // is caught by the next test.
  if (index == -1 && PyErr_Occurred()) return nullptr;
  // The index must fit an `int`: 2147483647 passes and 2147483648 raises OverflowError here, at
  // the call, instead of when an action later runs the query.
  if (overflow != 0 || index < INT_MIN || index > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "nth() argument 'index' does not fit in 32 bits");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  return new_locator(module, *l->slot, l->selector->then("nth=" + std::to_string(index)));
}

// Shared by `first` and `last`, whose steps are `nth=0` and `nth=-1`. Getters are not passed their
// defining class as the methods are, so the module is found from the object's own type.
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
  static constexpr const char* kNames[] = {"has_text", "has_not_text", "has", "has_not", "visible"};
  PyObject* a[5];
  if (!bind("filter", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  std::vector<std::string> parts;
  // Reads only the first four entries. `visible` is the fifth, which `locator()` does not offer,
  // and so it is handled here.
  if (!filter_parts(a, l->selector->frames, "filter", parts)) return nullptr;
  if (a[4] != nullptr) {
    auto visible = as_bool(a[4], "filter", "visible");
    if (!visible) return nullptr;
    // False is a filter in its own right and keeps the matches that are not visible; only leaving
    // the argument out adds no condition. The part goes last, after the text and `has` filters.
    parts.push_back(*visible ? "visible=true" : "visible=false");
  }
  // With no options given `parts` is empty, and the result is a new locator with the same
  // selector.
  return new_locator(module, *l->slot, chained(*l->selector, parts));
}

// `or_()` and `and_()`: the matches of either locator, or of both.
template <bool Both>
PyObject* locator_combine(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                          size_t nargs, PyObject* kwnames) {
  // The Python name is used in error messages, so that a wrong argument is reported under the
  // method that was called. The engine's part is chosen from the same flag further down.
  const char* name = Both ? "and_" : "or_";
  static constexpr const char* kNames[] = {"locator"};
  PyObject* a[1];
  if (!bind(name, args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  const LocatorObject* l = as_locator(self);
  auto inner = inner_selector(a[0], l->selector->frames, name, "locator");
  if (!inner) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // The other locator goes in as one quoted value, so `and=` or `or=` applies to its whole chain.
  // This locator's own parts come first and are kept.
  return new_locator(module, *l->slot,
                     l->selector->then((Both ? "and=" : "or=") + cdp::sel::quoted(*inner)));
}

PyObject* locator_describe(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"description"};
  PyObject* a[1];
  if (!bind("describe", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto description = as_str(a[0], "describe", "description");
  if (!description) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  // The description is stored as one more part of the selector, so it needs no field of its own
  // and stays in the chain when the locator is refined further.
  return new_locator(module, *l->slot,
                     l->selector->then("describe=" + cdp::sel::quoted(*description)));
}

// The frame inside the iframe this locator names; its first match, as frame locators take.
PyObject* locator_content_frame(PyObject* self, void*) {
  PyObject* module = module_of_type(Py_TYPE(self));
  if (module == nullptr) return nullptr;
  const LocatorObject* l = as_locator(self);
  // This locator's own selector, filters included, becomes the innermost step of the path. A
  // locator for `#b` inside `{"#a"}` gives a frame locator with the path `{"#a", "#b"}`.
  std::vector<std::string> frames = l->selector->frames;
  frames.push_back(l->selector->selector);
  return new_frame_locator(module, *l->slot, std::move(frames));
}

// The iframe a frame locator enters, as a locator of the document around it.
PyObject* frame_locator_owner(PyObject* self, void*) {
  PyObject* module = module_of_type(Py_TYPE(self));
  if (module == nullptr) return nullptr;
  const FrameLocatorObject* f = as_frame_locator(self);
  // The reverse of `locator_content_frame`: the path `{"#a", "#b"}` gives a locator for `#b`
  // inside `{"#a"}`. `end() - 1` and `back()` need at least one entry, which holds because the
  // places that make frame locators put a selector in the path.
  std::vector<std::string> outer(f->frames->begin(), f->frames->end() - 1);
  return new_locator(module, *f->slot, cdp::Selector(std::move(outer), f->frames->back()));
}

PyObject* locator_page(PyObject* self, void*) {
  // The slot's pointer to its page may be null, in which case the property is None. The caller of
  // a getter owns what it returns, so a new reference is made in either case.
  PyObject* page = (*as_locator(self)->slot)->page;
  return Py_NewRef(page != nullptr ? page : Py_None);
}

PyObject* locator_repr(PyObject* self) {
  const std::string text =
      "<Locator selector=" + escaped_quote(as_locator(self)->selector->display()) + ">";
  // The length is passed explicitly, and the bytes are decoded as UTF-8; text that is not valid
  // UTF-8 would raise instead of giving a repr.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- classes ----------------------------------------------------------------------------------

PyMethodDef locator_methods[] = {
    TAMBERLIND_METHOD("locator", (build<Query::Css, Host::Locator>),
                      "locator($self, selector_or_locator, *, has_text=None, has_not_text=None, "
                      "has=None, has_not=None)\n--\n\nSearches inside this locator's matches; the "
                      "options filter as `filter()` does."),
    TAMBERLIND_METHOD("get_by_text", (build<Query::Text, Host::Locator>),
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", (build<Query::Role, Host::Locator>),
                      "get_by_role($self, role, *, checked=None, disabled=None, expanded=None, "
                      "include_hidden=None, level=None, name=None, pressed=None, selected=None, "
                      "exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", (build<Query::Label, Host::Locator>),
                      "get_by_label($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_placeholder", (build<Query::Placeholder, Host::Locator>),
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_title", (build<Query::Title, Host::Locator>),
                      "get_by_title($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_alt_text", (build<Query::AltText, Host::Locator>),
                      "get_by_alt_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", (build<Query::TestId, Host::Locator>),
                      "get_by_test_id($self, test_id)\n--\n\n"),
    TAMBERLIND_METHOD(
        "nth", locator_nth,
        "nth($self, index)\n--\n\nThe `index`th match (0-based; negative counts from the end)."),
    TAMBERLIND_METHOD("filter", locator_filter,
                      "filter($self, *, has_text=None, has_not_text=None, has=None, has_not=None, "
                      "visible=None)\n--\n\nKeeps the matches whose text contains `has_text` "
                      "(ignoring case; or matches the pattern)\nand not `has_not_text`, that hold "
                      "a match of `has` and none of `has_not` (locators\nsearched inside each "
                      "match), and that are visible or not as `visible` says."),
    TAMBERLIND_METHOD("or_", locator_combine<false>,
                      "or_($self, locator)\n--\n\nThe matches of this locator and of `locator`, "
                      "in document order."),
    TAMBERLIND_METHOD("and_", locator_combine<true>,
                      "and_($self, locator)\n--\n\nThe matches of this locator that `locator` "
                      "matches too."),
    TAMBERLIND_METHOD("describe", locator_describe,
                      "describe($self, description)\n--\n\nThe same locator, named "
                      "`description` in error messages."),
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
    ops::EvaluateAll::locator_method(),
    ops::Tap::locator_method(),
    ops::TypeText::locator_method(),
    ops::Aria::locator_method(),
    ops::Highlight::locator_method(),
    {nullptr, nullptr, 0, nullptr},
};

// Builders only: an iframe path names no element to act on, so the actions are reached through a
// locator made by one of these methods. `frame_locator` is offered here and not on `Locator`,
// where `content_frame` does that work.
PyMethodDef frame_locator_methods[] = {
    TAMBERLIND_METHOD("locator", (build<Query::Css, Host::Frame>),
                      "locator($self, selector_or_locator, *, has_text=None, has_not_text=None, "
                      "has=None, has_not=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_text", (build<Query::Text, Host::Frame>),
                      "get_by_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_role", (build<Query::Role, Host::Frame>),
                      "get_by_role($self, role, *, checked=None, disabled=None, expanded=None, "
                      "include_hidden=None, level=None, name=None, pressed=None, selected=None, "
                      "exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_label", (build<Query::Label, Host::Frame>),
                      "get_by_label($self, text, *, exact=None)\n--\n\n`<label>`, "
                      "`aria-labelledby` or `aria-label`; case-insensitive substring unless "
                      "`exact`."),
    TAMBERLIND_METHOD("get_by_placeholder", (build<Query::Placeholder, Host::Frame>),
                      "get_by_placeholder($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_title", (build<Query::Title, Host::Frame>),
                      "get_by_title($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_alt_text", (build<Query::AltText, Host::Frame>),
                      "get_by_alt_text($self, text, *, exact=None)\n--\n\n"),
    TAMBERLIND_METHOD("get_by_test_id", (build<Query::TestId, Host::Frame>),
                      "get_by_test_id($self, test_id)\n--\n\n`data-testid`, exact."),
    TAMBERLIND_METHOD("frame_locator", build_frame<Host::Frame>,
                      "frame_locator($self, selector)\n--\n\nA nested iframe inside this one."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these properties read-only. Each read builds a new locator or frame
// locator, except `page`, which returns the existing object.
PyGetSetDef locator_getset[] = {
    {"first", locator_first, nullptr, nullptr, nullptr},
    {"last", locator_last, nullptr, nullptr, nullptr},
    {"page", locator_page, nullptr, const_cast<char*>("The page this locator belongs to."),
     nullptr},
    {"content_frame", locator_content_frame, nullptr,
     const_cast<char*>("A frame locator of the iframe this locator names."), nullptr},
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

PyGetSetDef frame_locator_getset[] = {
    {"owner", frame_locator_owner, nullptr,
     const_cast<char*>("The iframe this frame locator enters, as a locator."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot frame_locator_slots[] = {
    {Py_tp_doc, const_cast<char*>("An iframe, same- or cross-origin, to find elements in.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_locator_dealloc)},
    {Py_tp_methods, frame_locator_methods},
    {Py_tp_getset, frame_locator_getset},
    {0, nullptr},
};

// Python code cannot create these objects directly, so each one comes from a function here that
// fills its pointers. The methods follow those pointers without testing them.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

// The templates above are local to this file. This function and the ones like it below are
// ordinary functions with external linkage, so that code elsewhere can name them; each only fixes
// the query and the host.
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
PyObject* page_get_by_title(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames) {
  return build<Query::Title, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_get_by_alt_text(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               size_t nargs, PyObject* kwnames) {
  return build<Query::AltText, Host::Page>(self, defining, args, nargs, kwnames);
}
PyObject* page_first_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"selector"};
  PyObject* a[1];
  if (!bind("_first_locator", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  auto selector = as_str(a[0], "_first_locator", "selector");
  if (!selector) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  cdp::Selector loose(std::move(*selector));
  // Cleared before the selector is handed over, since a locator's selector is not changed once it
  // is made. The other builders here leave the flag as the selector has it.
  loose.strict = false;
  return new_locator(module, page_slot_of(self), std::move(loose));
}
PyObject* page_frame_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             size_t nargs, PyObject* kwnames) {
  // Starts a new path with a single entry; deeper ones grow from the frame locator this returns.
  return build_frame<Host::Page>(self, defining, args, nargs, kwnames);
}

// The one place where a `Locator` is allocated, so the slot and the selector are always set
// together. It takes the state and not the module, for callers that have only the state at hand.
PyObject* make_locator(const State& st, const std::shared_ptr<PageSlot>& slot,
                       cdp::Selector selector) {
  auto* o = alloc_instance<LocatorObject>(st.type(Class::Locator));
  if (o == nullptr) return nullptr;
  // A share of the slot, not of the page object: the locator keeps the slot alive by itself, and
  // sees whatever the page does to it.
  o->slot = new std::shared_ptr<PageSlot>(slot);
  o->selector = new cdp::Selector(std::move(selector));
  return reinterpret_cast<PyObject*>(o);
}

// Makes no type check: the caller must already know that this is a `Locator`, as `inner_selector`
// finds out first. The reference points into the object and is good only while the object lives.
const cdp::Selector& locator_selector(PyObject* locator) {
  return *as_locator(locator)->selector;
}

// The size must be that of the struct the methods cast to, so each class names its own.
PyType_Spec locator_spec = {"tamberlind._native.Locator", sizeof(LocatorObject), 0, kFlags,
                            locator_slots};
PyType_Spec frame_locator_spec = {"tamberlind._native.FrameLocator", sizeof(FrameLocatorObject), 0,
                                  kFlags, frame_locator_slots};

}  // namespace tamberlind::python
