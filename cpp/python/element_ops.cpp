// The work of element operations: each calls the lease and turns its answer into the Python
// result. Argument handling is the binding table's (operations.hpp).
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "python/operations.hpp"
#include "python/page_script.hpp"
#include "python/script_ops.hpp"

namespace tamberlind::python::ops {
namespace {

using runtime::Unit;

// None for success, the error otherwise.
template <class T>
Outcome done(const core::Result<T>& r) {
  // The success value, if the call has one, is dropped here, so an operation whose answer matters
  // to Python builds its own Outcome instead of going through this helper.
  if (!r) return failure(r.error());
  return none();
}

// The common base for click, hover, tap, set_checked and the source end of a drag. Fields not set
// here keep the defaults of ClickOptions, and callers that need a button, a delay or modifiers add
// them afterwards. An absent position is passed on as absent, not turned into a point.
cdp::ClickOptions click_options(std::optional<cdp::Point> position, bool force) {
  cdp::ClickOptions o;
  o.position = position;
  o.force = force;
  return o;
}

// A file's bytes, read on the blocking pool; the errno on failure.
struct ReadFile {
  // Meaningful only while `error` is 0; an empty file gives empty data with error 0.
  std::string data;
  int error = 0;
};
// Binary mode keeps the bytes as they are on platforms that would otherwise translate line
// endings.
ReadFile read_whole(const std::string& path) {
  ReadFile out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Callers take 0 to mean success, so a failed open must leave a nonzero number even when the
    // library has set no errno; ENOENT stands in then.
    out.error = errno != 0 ? errno : ENOENT;
    return out;
  }
  out.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) out.error = EIO;
  return out;
}

// The path comes by value, so the coroutine frame owns it across the suspensions and the caller's
// string may change or go away meanwhile.
Task<ReadFile> read_on_blocking_pool(std::string path) {
  auto caller = co_await asio::this_coro::executor;
  co_await asio::post(runtime::blocking(), asio::use_awaitable);
  ReadFile read = read_whole(path);
  co_await asio::post(caller, asio::use_awaitable);
  co_return read;
}

}  // namespace

// ---- actions ----------------------------------------------------------------------------------

Task<Outcome> click_run(const Lease& lease, cdp::Selector selector, cdp::MouseButton button,
                        int click_count, std::uint8_t modifiers, std::optional<cdp::Point> position,
                        runtime::Duration delay, bool force, Timeout timeout) {
  // The options record is a local of this coroutine and the lease is held by reference, so whoever
  // awaits the task must keep the lease alive until it finishes. The same holds for the other
  // operations here that take a `const Lease&`.
  cdp::ClickOptions o = click_options(position, force);
  o.button = button;
  o.click_count = click_count;
  o.modifiers = modifiers;
  o.delay = delay;
  co_return done(co_await lease.click(std::move(selector), o, timeout));
}

// A plain function, not a coroutine: it hands back click_run's task with the click count fixed at
// 2. The lease reference is passed straight through, so nothing here needs to outlive the call.
Task<Outcome> dblclick_run(const Lease& lease, cdp::Selector selector, cdp::MouseButton button,
                           std::uint8_t modifiers, std::optional<cdp::Point> position,
                           runtime::Duration delay, bool force, Timeout timeout) {
  return click_run(lease, std::move(selector), button, 2, modifiers, position, delay, force,
                   timeout);
}

// Hover shares the click options record but fills in only the modifiers, position and force;
// button, click count and delay stay at their defaults.
Task<Outcome> hover_run(const Lease& lease, cdp::Selector selector, std::uint8_t modifiers,
                        std::optional<cdp::Point> position, bool force, Timeout timeout) {
  cdp::ClickOptions o = click_options(position, force);
  o.modifiers = modifiers;
  co_return done(co_await lease.hover(std::move(selector), o, timeout));
}

// Both check_run and uncheck_run end here and differ only in the wanted state. The caller names
// the state to reach, not a toggle.
Task<Outcome> set_checked_run(const Lease& lease, cdp::Selector selector, bool checked,
                              std::optional<cdp::Point> position, bool force, Timeout timeout) {
  co_return done(co_await lease.set_checked(std::move(selector), checked,
                                            click_options(position, force), timeout));
}

Task<Outcome> check_run(const Lease& lease, cdp::Selector selector,
                        std::optional<cdp::Point> position, bool force, Timeout timeout) {
  return set_checked_run(lease, std::move(selector), true, position, force, timeout);
}

Task<Outcome> uncheck_run(const Lease& lease, cdp::Selector selector,
                          std::optional<cdp::Point> position, bool force, Timeout timeout) {
  return set_checked_run(lease, std::move(selector), false, position, force, timeout);
}

// Each criterion becomes a key only if the caller gave it. For example, label ["Red"] alone gives
// {"labels": ["Red"]}, and no criteria at all gives an empty object. A list that is given but
// empty still writes its key, with an empty array, so the lease can tell it from an absent one.
Task<Outcome> select_option_run(const Lease& lease, cdp::Selector selector,
                                std::optional<std::vector<std::string>> value,
                                std::optional<std::vector<std::string>> label,
                                std::optional<std::vector<long long>> index, Timeout timeout) {
  cdp::Json criteria = cdp::Json::object();
  if (value) criteria["values"] = std::move(*value);
  if (label) criteria["labels"] = std::move(*label);
  if (index) criteria["indexes"] = std::move(*index);
  auto r = co_await lease.select_option(std::move(selector), std::move(criteria), timeout);
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

// Files go either all as paths or all as contents, since each lease call takes one kind. For
// example, two paths go as paths, but one path next to one in-memory file makes both go as
// contents. This one takes the slot rather than a lease, because it does its file reading before
// it locks the page.
Task<Outcome> set_input_files_run(Slot slot, cdp::Selector selector,
                                  std::vector<args::Files::Entry> files, Timeout timeout) {
  // The browser reads paths itself; contents, and an empty list (which clears the input), go
  // through the page.
  const bool all_paths =
      !files.empty() && std::all_of(files.begin(), files.end(),
                                    [](const args::Files::Entry& f) { return f.path.has_value(); });
  std::vector<std::string> paths;
  std::vector<cdp::FilePayload> payloads;
  if (all_paths) {
    for (auto& f : files) paths.push_back(std::move(*f.path));
  } else {
    // With contents among them, every file goes as contents: paths are read here, before the
    // page slot is taken, so a slow disk holds up no other operation.
    for (auto& f : files) {
      if (f.path) {
        ReadFile read = co_await read_on_blocking_pool(*f.path);
        // The first file that can't be read ends the operation before the page is touched, so the
        // input never receives part of the list.
        if (read.error != 0) co_return os_failure(read.error, *f.path);
        // Only the data is filled in for a path; the payload's other fields go on as the entry
        // carried them.
        f.payload.data = std::move(read.data);
      }
      payloads.push_back(std::move(f.payload));
    }
  }
  // The lease may be gone by the time the files are read, so it is tested only once the read lock
  // is held. The guard lives to the end of the coroutine and so covers the whole lease call, while
  // other readers may share the lock.
  runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
  if (!slot->lease) co_return failure("Error", "page closed");
  if (all_paths) {
    co_return done(
        co_await slot->lease->set_input_files(std::move(selector), std::move(paths), timeout));
  }
  co_return done(
      co_await slot->lease->set_input_payloads(std::move(selector), std::move(payloads), timeout));
}

// Focus and blur are one lease call; its flag is false to give the focus and true to take it away.
Task<Outcome> focus_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  co_return done(co_await lease.focus(std::move(selector), false, timeout));
}

Task<Outcome> blur_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  co_return done(co_await lease.focus(std::move(selector), true, timeout));
}

// Clearing is filling with an empty string, so it follows the same path, timeout and failures as
// fill_run.
Task<Outcome> clear_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  return fill_run(lease, std::move(selector), std::string(), timeout);
}

Task<Outcome> dispatch_event_run(const Lease& lease, cdp::Selector selector, std::string type,
                                 cdp::Json init, Timeout timeout) {
  co_return done(co_await lease.dispatch_event(std::move(selector), std::move(type),
                                               std::move(init), timeout));
}

// The two ends travel differently: the source point goes inside the click options together with
// `force`, the target point as an argument of its own. Either may be absent independently of the
// other.
Task<Outcome> drag_to_run(const Lease& lease, cdp::Selector selector, cdp::Selector target,
                          std::optional<cdp::Point> source_position,
                          std::optional<cdp::Point> target_position, bool force, Timeout timeout) {
  co_return done(co_await lease.drag(std::move(selector), std::move(target),
                                     click_options(source_position, force), target_position,
                                     timeout));
}

Task<Outcome> scroll_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  co_return done(co_await lease.scroll_into_view(std::move(selector), timeout));
}

Task<Outcome> press_run(const Lease& lease, cdp::Selector selector, std::string key,
                        runtime::Duration delay, Timeout timeout) {
  co_return done(co_await lease.press_on(std::move(selector), std::move(key), delay, timeout));
}

Task<Outcome> press_sequentially_run(const Lease& lease, cdp::Selector selector, std::string text,
                                     runtime::Duration delay, Timeout timeout) {
  co_return done(co_await lease.type_on(std::move(selector), std::move(text), delay, timeout));
}

Task<Outcome> fill_run(const Lease& lease, cdp::Selector selector, std::string value,
                       Timeout timeout) {
  co_return done(co_await lease.fill(std::move(selector), std::move(value), timeout));
}

Task<Outcome> wait_for_run(const Lease& lease, cdp::Selector selector, cdp::WaitMode state,
                           Timeout timeout) {
  co_return done(co_await lease.wait_for_selector(std::move(selector), timeout, state));
}

Task<Outcome> element_screenshot_run(Slot slot, cdp::Selector selector,
                                     std::optional<std::string> path) {
  // Declared outside the locked block so that the image outlives the guard and can be written
  // after the lock is released.
  std::string png;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    // Tested under the lock, because the slot can lose its lease while this task waits for it. An
    // early return from this block releases the guard too.
    if (!slot->lease) co_return failure("Error", "page closed");
    auto shot = co_await slot->lease->element_screenshot(std::move(selector));
    if (!shot) co_return failure(shot.error());
    png = std::move(*shot);
  }
  // Written outside the page slot's lock, so a slow disk never holds up `close`.
  co_return co_await png_result(std::move(png), std::move(path));
}

// Runs the caller's function on one element. The argument arrives as null, as an object whose only
// key is "=", or in a tagged form. {"=": 5} is plain and is unwrapped to 5; an object with any
// further key is not plain and goes whole. That choice is also given to carried_function, so the
// function it builds matches the form of the argument.
Task<Outcome> evaluate_on_run(const Lease& lease, cdp::Selector selector, std::string function,
                              cdp::Json arg) {
  // A plain argument goes as it is; a tagged one is read back in the page.
  const bool plain = arg.is_null() || (arg.is_object() && arg.size() == 1 && arg.contains("="));
  if (!arg.is_null() && plain) arg = std::move(arg["="]);
  CarriedFunction call = carried_function(function, plain);
  // The selector and argument are copied here, not moved, because the second attempt below may
  // need them again.
  auto r = co_await lease.evaluate_on(selector, std::move(call.declaration), arg);
  // An answer that wire_missing recognises means the call has to be repeated with the `installing`
  // text in place of the shorter declaration. A failed call is not retried; the `r &&` test also
  // keeps the answer from being read when there is none.
  if (r && wire_missing(*r)) {
    r = co_await lease.evaluate_on(std::move(selector), std::move(call.installing), std::move(arg));
  }
  if (!r) co_return failure(r.error());
  co_return carried_value(std::move(*r), true);
}

// Unlike evaluate_on_run, the function and argument go as given, in a single call, and the answer
// is returned as plain JSON.
Task<Outcome> evaluate_all_run(const Lease& lease, cdp::Selector selector, std::string function,
                               cdp::Json arg) {
  auto r = co_await lease.evaluate_all(std::move(selector), std::move(function), std::move(arg));
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

namespace {
// Boxes over the matches in a closed shadow tree of the page's own, replacing the last ones.
constexpr std::string_view kHighlight = R"js((els) => {
  const id = '__tamberlind_highlight';
  const old = document.getElementById(id);
  if (old) old.remove();
  if (!els.length) return;
  const host = document.createElement('div');
  host.id = id;
  host.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647';
  const root = host.attachShadow({ mode: 'closed' });
  for (const el of els) {
    const r = el.getBoundingClientRect();
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;box-sizing:border-box;left:' + r.left + 'px;top:' +
      r.top + 'px;width:' + r.width + 'px;height:' + r.height +
      'px;background:rgba(111,168,220,0.45);border:1px solid rgb(60,120,200)';
    root.appendChild(box);
  }
  document.documentElement.appendChild(host);
})js";
}  // namespace

// The script returns nothing of use, so only failure is looked at. With no matches it removes the
// previous boxes and adds none, which makes it a way to clear them. Box positions are measured
// once, in viewport coordinates: an element at left 10 and top 20 gets a box there, and the box
// does not follow later scrolling.
Task<Outcome> highlight_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.evaluate_all(std::move(selector), std::string(kHighlight), cdp::Json());
  if (!r) co_return failure(r.error());
  co_return none();
}

// A tap takes modifiers, position and force, but no button, count or delay.
Task<Outcome> tap_run(const Lease& lease, cdp::Selector selector, std::uint8_t modifiers,
                      std::optional<cdp::Point> position, bool force, Timeout timeout) {
  cdp::ClickOptions o = click_options(position, force);
  o.modifiers = modifiers;
  co_return done(co_await lease.tap(std::move(selector), o, timeout));
}

// ---- reads ------------------------------------------------------------------------------------

Task<Outcome> text_content_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  // The answer has two layers: the outer one is success or failure, the inner one says whether
  // there is a text at all. A missing text becomes None, while an empty text stays an empty str.
  auto r = co_await lease.text_content(std::move(selector), timeout);
  if (!r) co_return failure(r.error());
  if (!*r) co_return none();
  co_return text(std::move(**r));
}

Task<Outcome> bounding_box_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  auto r = co_await lease.bounding_box(std::move(selector), timeout);
  if (!r) co_return failure(r.error());
  // A successful call without a box gives None, so the caller can tell it from an error.
  if (!*r) co_return none();
  co_return json(std::move(**r));
}

namespace {
// The shared end of the single-element reads below. `what` is the JSON request that read_of
// starts, and the answer goes back to Python as whatever JSON value the lease returned.
Task<Outcome> read(const Lease& lease, cdp::Selector selector, cdp::Json what, Timeout timeout) {
  auto r = co_await lease.read_element(std::move(selector), std::move(what), timeout);
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

// Builds the request object, for example {"read": "innerText"}. A read that needs more, such as
// get_attribute_run, adds its keys to it.
cdp::Json read_of(const char* what) {
  return cdp::Json{{"read", what}};
}
}  // namespace

Task<Outcome> inner_text_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  return read(lease, std::move(selector), read_of("innerText"), timeout);
}

Task<Outcome> inner_html_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  return read(lease, std::move(selector), read_of("innerHTML"), timeout);
}

// For the name "href" the request is {"read": "attribute", "name": "href"}.
Task<Outcome> get_attribute_run(const Lease& lease, cdp::Selector selector, std::string name,
                                Timeout timeout) {
  cdp::Json what = read_of("attribute");
  what["name"] = std::move(name);
  return read(lease, std::move(selector), std::move(what), timeout);
}

Task<Outcome> input_value_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  return read(lease, std::move(selector), read_of("inputValue"), timeout);
}

Task<Outcome> aria_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  return read(lease, std::move(selector), read_of("aria"), timeout);
}

// Only the pointer to `state` is kept in the coroutine frame, so the text must stay valid while
// the task runs, as a string literal does.
Task<Outcome> element_state_run(const Lease& lease, cdp::Selector selector, const char* state,
                                Timeout timeout) {
  auto r = co_await lease.element_state(std::move(selector), state, timeout);
  if (!r) co_return failure(r.error());
  co_return json(cdp::Json(*r));
}

Task<Outcome> count_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.count(std::move(selector), std::nullopt);
  if (!r) co_return failure(r.error());
  co_return json(cdp::Json(*r));
}

// Differs from all_inner_texts_run only in the flag: false here, true for inner texts.
Task<Outcome> all_text_contents_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.all_texts(std::move(selector), false, std::nullopt);
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

Task<Outcome> all_inner_texts_run(const Lease& lease, cdp::Selector selector) {
  auto r = co_await lease.all_texts(std::move(selector), true, std::nullopt);
  if (!r) co_return failure(r.error());
  co_return json(std::move(*r));
}

// Makes one locator for each match. The number is taken once under the lock, so matches that
// appear later are not in the list. The Python objects are built later by the returned function,
// which needs the interpreter state and not the page.
Task<Outcome> all_run(Slot slot, cdp::Selector selector) {
  std::size_t n = 0;
  {
    // The guard is confined to this block so that the lock is released before the slot is moved
    // into the returned function.
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    auto r = co_await slot->lease->count(selector, std::nullopt);
    if (!r) co_return failure(r.error());
    n = *r;
  }
  co_return
      [slot = std::move(slot), selector = std::move(selector), n](const State& st) -> PyObject* {
        // The new list holds null entries until they are filled, so it must not reach other Python
        // code before the loop ends. With no matches it is simply an empty list.
        Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < n; ++i) {
          // Each locator narrows the same selector by position: three matches give nth=0, nth=1
          // and nth=2. They are resolved again when used, not bound to the elements counted here.
          PyObject* item = make_locator(st, slot, selector.then("nth=" + std::to_string(i)));
          // The list's own Ref drops it on this path, along with the locators already stored in
          // it.
          if (item == nullptr) return nullptr;
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the reference
        }
        return list.release();
      };
}

}  // namespace tamberlind::python::ops
