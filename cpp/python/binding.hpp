// The binding table. An operation is described once: its method name, its parameters (each a
// name, a reader that converts the Python value, and whether it may come by position) and the
// function that does the work. From that one description come the method of every class that
// offers it (a locator's action and the page's selector-first form of it, or a page, keyboard or
// mouse method), the argument handling and the text signature. Work functions receive converted
// values and run on the runtime under the page slot's read lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cdp/selector.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {

// A text fixed at compile time, usable as a template argument.
template <std::size_t N>
struct Name {
  consteval Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  char text[N];
};

// Every object that acts on a page starts with its page slot: `Page`, `Locator`, `Keyboard` and
// `Mouse`.
struct SlotObject {
  PyObject_HEAD std::shared_ptr<PageSlot>* slot;
};

inline const std::shared_ptr<PageSlot>& slot_of(PyObject* self) {
  return *reinterpret_cast<SlotObject*>(self)->slot;
}

// A locator's selector, and a new locator of a page slot (locator.cpp).
const cdp::Selector& locator_selector(PyObject* locator);
PyObject* make_locator(const State& st, const std::shared_ptr<PageSlot>& slot,
                       cdp::Selector selector);

// What a reader knows besides the value: the method and argument it reads for (for messages),
// the module state and the page slot of the object called.
struct ArgContext {
  const char* function;
  const char* argument;
  const State& st;
  const std::shared_ptr<PageSlot>& slot;
};

// How a parameter may be passed.
enum class Pass { Position, Keyword };

// One parameter. `R` is its reader: `R::type` is the converted value, `R::shown` the default as
// the text signature shows it (null: required), and `R::read(value, context)` converts an
// argument (null when not given, or None for an optional one) or sets a Python error and returns
// nothing.
template <Name N, class R, Pass P = Pass::Keyword>
struct Param {
  using Reader = R;
  using type = typename R::type;
  static constexpr const char* name = N.text;
  static constexpr Pass pass = P;
  static constexpr bool required = R::shown == nullptr;
};

namespace detail {

// "name($self[, selector], p1, p2=..., *, k=...)\n--\n\n" and the docstring, for the first
// `count` parameters.
std::string text_signature(const char* name, bool selector_first,
                           std::span<const char* const> names, std::span<const char* const> shown,
                           std::span<const bool> keyword, std::size_t count, const char* doc);

// Keeps a built text for the life of the process (method tables point at it).
const char* keep(std::string text);

template <class F>
struct FirstArg;
template <class R, class A, class... Rest>
struct FirstArg<R (*)(A, Rest...)> {
  using type = std::remove_cvref_t<A>;
};

// Runs `Run` with `leading` (the selector, or nothing) and the converted arguments: under the
// page slot's read lock when its first parameter is the lease, or handed the slot itself when the
// work must let go of the slot before it ends (a file written after a screenshot).
template <auto Run, class Leading, class Args>
runtime::Task<Outcome> start(std::shared_ptr<PageSlot> slot, Leading leading, Args args) {
  auto work = [leading = std::move(leading), args = std::move(args)](auto& target) mutable {
    return std::apply(
        [&](auto&... values) {
          if constexpr (std::is_same_v<Leading, std::tuple<>>) {
            return Run(target, std::move(values)...);
          } else {
            return Run(target, std::move(leading), std::move(values)...);
          }
        },
        args);
  };
  if constexpr (std::is_same_v<typename FirstArg<decltype(Run)>::type, std::shared_ptr<PageSlot>>) {
    return settled_after(slot, work(slot));
  } else {
    return run(std::move(slot), std::move(work));
  }
}

}  // namespace detail

// An operation on a page (or its keyboard or mouse): `Run(lease, values...)`, or with the page
// slot first when the work must let go of the slot before it ends.
template <Name N, auto Run, Name Doc, class... Ps>
struct Operation {
  static constexpr std::size_t kCount = sizeof...(Ps);
  static constexpr std::array<const char*, kCount + 1> kNames{Ps::name..., nullptr};
  static constexpr std::array<const char*, kCount + 1> kShown{Ps::Reader::shown..., nullptr};
  static constexpr std::array<bool, kCount + 1> kKeyword{(Ps::pass == Pass::Keyword)..., false};
  static constexpr std::array<const char*, kCount + 2> kSelectorNames{"selector", Ps::name...,
                                                                      nullptr};

  // Parameters that may come by position, and required ones, among the first `count`.
  static constexpr Py_ssize_t positional(std::size_t count) {
    Py_ssize_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += kKeyword[i] ? 0 : 1;
    return n;
  }
  static constexpr Py_ssize_t required(std::size_t count) {
    Py_ssize_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += kShown[i] == nullptr ? 1 : 0;
    return n;
  }
  static constexpr bool well_formed() {
    // Required before optional, positional before keyword-only.
    for (std::size_t i = 1; i < kCount; ++i) {
      if (kShown[i - 1] != nullptr && kShown[i] == nullptr) return false;
      if (kKeyword[i - 1] && !kKeyword[i]) return false;
    }
    return true;
  }
  static_assert(well_formed(), "required parameters first, keyword-only ones last");

  using Values = std::tuple<typename Ps::type...>;

  // Converts the arguments in `a` (null where not given) into `out`; false with an error set
  // when one cannot be, and the later ones are then not looked at.
  template <std::size_t... I>
  static bool read(PyObject* const* a, const State& st, const std::shared_ptr<PageSlot>& slot,
                   Values& out, std::index_sequence<I...>) {
    return (read_one<I>(a[I], st, slot, out) && ...);
  }
  template <std::size_t I>
  static bool read_one(PyObject* v, const State& st, const std::shared_ptr<PageSlot>& slot,
                       Values& out) {
    using P = std::tuple_element_t<I, std::tuple<Ps...>>;
    auto value = P::Reader::read(v, ArgContext{N.text, P::name, st, slot});
    if (!value) return false;
    std::get<I>(out) = std::move(*value);
    return true;
  }

  // The method on a page, keyboard or mouse, taking the first `Count` parameters (the rest keep
  // their defaults).
  template <std::size_t Count = kCount>
  static PyObject* on_page(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           size_t nargs, PyObject* kwnames) {
    PyObject* a[kCount + 1] = {};
    if (!bind(N.text, args, static_cast<Py_ssize_t>(nargs), kwnames,
              std::span<const char* const>(kNames.data(), Count), positional(Count),
              required(Count), std::span<PyObject*>(a, Count))) {
      return nullptr;
    }
    PyObject* module = PyType_GetModule(defining);
    if (module == nullptr) return nullptr;
    const std::shared_ptr<PageSlot>& slot = slot_of(self);
    Values values;
    if (!read(a, state_of(module), slot, values, std::make_index_sequence<kCount>())) {
      return nullptr;
    }
    return submit(module, detail::start<Run>(slot, std::tuple<>(), std::move(values)));
  }

  template <std::size_t Count = kCount>
  static PyMethodDef page_method(const char* name = N.text) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&on_page<Count>)),
            METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
            detail::keep(
                detail::text_signature(name, false, kNames, kShown, kKeyword, Count, Doc.text))};
  }
};

// An operation on one element: `Run(lease, selector, values...)`. Bound on `Locator`, and on
// `Page` with the selector as the first argument.
template <Name N, auto Run, Name Doc, class... Ps>
struct ElementOperation : Operation<N, Run, Doc, Ps...> {
  using Base = Operation<N, Run, Doc, Ps...>;
  using Base::kCount;

  static PyObject* on_locator(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                              size_t nargs, PyObject* kwnames) {
    PyObject* a[kCount + 1] = {};
    if (!bind(N.text, args, static_cast<Py_ssize_t>(nargs), kwnames,
              std::span<const char* const>(Base::kNames.data(), kCount), Base::positional(kCount),
              Base::required(kCount), std::span<PyObject*>(a, kCount))) {
      return nullptr;
    }
    PyObject* module = PyType_GetModule(defining);
    if (module == nullptr) return nullptr;
    const std::shared_ptr<PageSlot>& slot = slot_of(self);
    typename Base::Values values;
    if (!Base::read(a, state_of(module), slot, values, std::make_index_sequence<kCount>())) {
      return nullptr;
    }
    return submit(module, detail::start<Run>(slot, locator_selector(self), std::move(values)));
  }

  // The page's form: the selector first, then the first `Count` parameters. `Page` names it
  // `PageName` (the same but for `wait_for`, which is the page's `wait_for_selector`).
  template <Name PageName = N, std::size_t Count = kCount>
  static PyObject* on_page_selector(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                    size_t nargs, PyObject* kwnames) {
    PyObject* a[kCount + 2] = {};
    if (!bind(PageName.text, args, static_cast<Py_ssize_t>(nargs), kwnames,
              std::span<const char* const>(Base::kSelectorNames.data(), Count + 1),
              Base::positional(Count) + 1, Base::required(Count) + 1,
              std::span<PyObject*>(a, Count + 1))) {
      return nullptr;
    }
    auto selector = as_str(a[0], PageName.text, "selector");
    if (!selector) return nullptr;
    PyObject* module = PyType_GetModule(defining);
    if (module == nullptr) return nullptr;
    const std::shared_ptr<PageSlot>& slot = slot_of(self);
    typename Base::Values values;
    if (!Base::read(a + 1, state_of(module), slot, values, std::make_index_sequence<kCount>())) {
      return nullptr;
    }
    // The page's forms act on the first match, as they always have; locators are strict.
    cdp::Selector target(std::move(*selector));
    target.strict = false;
    return submit(module, detail::start<Run>(slot, std::move(target), std::move(values)));
  }

  static PyMethodDef locator_method() {
    return {N.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&on_locator)),
            METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
            detail::keep(detail::text_signature(N.text, false, Base::kNames, Base::kShown,
                                                Base::kKeyword, kCount, Doc.text))};
  }

  template <Name PageName = N, std::size_t Count = kCount>
  static PyMethodDef page_selector_method() {
    return {
        PageName.text,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&on_page_selector<PageName, Count>)),
        METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
        detail::keep(detail::text_signature(PageName.text, true, Base::kNames, Base::kShown,
                                            Base::kKeyword, Count, Doc.text))};
  }
};

}  // namespace tamberlind::python
