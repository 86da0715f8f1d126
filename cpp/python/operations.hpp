// The operations of `Page`, `Locator`, `Keyboard` and `Mouse`, one table entry each (see
// binding.hpp): the method name, the work function, the docstring and the parameters. The
// classes' method tables list these entries; `Page`'s selector-first forms come from the element
// entries.
#pragma once

#include "python/arguments.hpp"
#include "python/binding.hpp"

namespace tamberlind::python::ops {

using runtime::Task;
using Lease = core::PageLease;
using Slot = std::shared_ptr<PageSlot>;
using Timeout = std::optional<runtime::Duration>;

// ---- work functions ---------------------------------------------------------------------------
// Page (page.cpp)
Task<Outcome> goto_run(const Lease& lease, std::string url, cdp::WaitUntil until, Timeout timeout);
// Takes nothing but the lease, and its table entry `Title` has no parameters, so a caller cannot
// set a time limit for this call.
Task<Outcome> title_run(const Lease& lease);
// Like `title_run`, it offers the caller no timeout; the entry `Content` exposes it without
// parameters.
Task<Outcome> content_run(const Lease& lease);
// `expression` carries both the source text and whether it looks like a function, which decides if
// `arg` is used in a call. `arg` is already serialised by `args::CarriedText`; an empty optional
// means there is none. `wait_for_function_run` takes the same pair, so a change to either type
// affects both.
Task<Outcome> evaluate_run(const Lease& lease, args::Expression::Value expression,
                           std::optional<std::string> arg);
// Takes the shared slot by value instead of a lease reference, so the running task holds its own
// share of the `PageSlot`. `full_page` is a plain bool: `args::NoneFlag` has settled the Python
// argument before the work starts.
Task<Outcome> screenshot_run(Slot slot, std::optional<std::string> path, bool full_page);
// The size arrives as one value parsed by `args::ViewportSize`, not as two separate numbers.
Task<Outcome> viewport_run(const Lease& lease, Size size);
// Without `path` the state is only returned; with one it is also saved as JSON, in the form
// `new_page(storage_state=path)` reads. The cookies cover the whole context, but localStorage
// covers just the current origin.
Task<Outcome> storage_state_run(Slot slot, std::optional<std::string> path);
// Takes the slot by value, so the `PageSlot` cannot be destroyed under the task even if the Python
// side drops its share meanwhile.
Task<Outcome> close_run(Slot slot);
// The new tab joins this lease's context but gets a lease of its own, so closing it leaves this
// page open. `counted` decides whether it takes a place against the pool's page limit. The timeout
// bounds the wait for that place and is parsed by `args::PoolTimeout`; when absent, the engine's
// acquire limit applies, not the navigation limit.
Task<Outcome> open_page_run(const Lease& lease, bool counted, Timeout timeout);
// The effect outlasts the call: the credentials answer later authentication requests for the
// page's whole context, not just for this tab.
Task<Outcome> http_credentials_run(const Lease& lease, std::string username, std::string password);

// Elements (element_ops.cpp)
Task<Outcome> click_run(const Lease& lease, cdp::Selector selector, cdp::MouseButton button,
                        int click_count, std::uint8_t modifiers, std::optional<cdp::Point> position,
                        runtime::Duration delay, bool force, Timeout timeout);
// Has the parameters of `click_run` except `click_count`, because the number of clicks is fixed at
// two.
Task<Outcome> dblclick_run(const Lease& lease, cdp::Selector selector, cdp::MouseButton button,
                           std::uint8_t modifiers, std::optional<cdp::Point> position,
                           runtime::Duration delay, bool force, Timeout timeout);
// No button, count or delay, since nothing is pressed. The wait also differs from that of
// `click_run`: the element must be visible, still and not covered, but need not be enabled.
Task<Outcome> hover_run(const Lease& lease, cdp::Selector selector, std::uint8_t modifiers,
                        std::optional<cdp::Point> position, bool force, Timeout timeout);
// Works by clicking, hence `position` and `force`, but does nothing to an element that is checked
// already. The state is looked at again after the click, and a click that did not check the
// element is an error.
Task<Outcome> check_run(const Lease& lease, cdp::Selector selector,
                        std::optional<cdp::Point> position, bool force, Timeout timeout);
// The mirror of `check_run`, with one case of its own: a checked radio button always ends in an
// error, as clicking it cannot uncheck it.
Task<Outcome> uncheck_run(const Lease& lease, cdp::Selector selector,
                          std::optional<cdp::Point> position, bool force, Timeout timeout);
// `checked` picks the behaviour: true acts as `check_run`, false as `uncheck_run`. The parameters
// after it are the same as theirs, in the same order.
Task<Outcome> set_checked_run(const Lease& lease, cdp::Selector selector, bool checked,
                              std::optional<cdp::Point> position, bool force, Timeout timeout);
// Each of the three lists tells "not given" (an empty optional) from "given but empty", and the
// difference matters: an empty list selects nothing, so it must not be treated as an absent one.
// The work waits until the options asked for are all there, and its result is the list of selected
// values.
Task<Outcome> select_option_run(const Lease& lease, cdp::Selector selector,
                                std::optional<std::vector<std::string>> value,
                                std::optional<std::vector<std::string>> label,
                                std::optional<std::vector<long long>> index, Timeout timeout);
// Each entry is either a path or a file held in memory with its name, type and bytes. An empty
// vector is a valid request that clears the input, not an error. The vector is taken by value, so
// the task does not depend on the Python objects it was parsed from.
Task<Outcome> set_input_files_run(Slot slot, cdp::Selector selector,
                                  std::vector<args::Files::Entry> files, Timeout timeout);
// Waits only for the element to be attached, a weaker condition than the visible, still and
// uncovered one the mouse actions ask for, so there is no `force` to skip checks.
Task<Outcome> focus_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// The counterpart of `focus_run`, with the same parameters.
Task<Outcome> blur_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// Documented as `fill("")`, yet bound as a function of its own without a value parameter. The two
// should keep giving the same result when either is changed.
Task<Outcome> clear_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// `init` is a JSON value that overrides the defaults: an event is bubbling, cancelable and
// composed unless, for example, `{"bubbles": false}` turns the first of these off. `type` also
// selects the event class, such as MouseEvent for "click".
Task<Outcome> dispatch_event_run(const Lease& lease, cdp::Selector selector, std::string type,
                                 cdp::Json init, Timeout timeout);
// Both selectors are resolved through the one lease, which is why the entry parses `target` with
// `args::SamePageLocator`: a locator of another page would have no meaning here. The two positions
// are independent, and either may be absent. A single `force` and a single `timeout` are given for
// the pair.
Task<Outcome> drag_to_run(const Lease& lease, cdp::Selector selector, cdp::Selector target,
                          std::optional<cdp::Point> source_position,
                          std::optional<cdp::Point> target_position, bool force, Timeout timeout);
// Finishes only when the element keeps still, not as soon as scrolling starts, so a caller may
// rely on its position afterwards as long as the page does not move it.
Task<Outcome> scroll_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// `key` may be a combination such as "Control+A"; it has been through `args::Combination` but is
// still passed as text. Focusing the element comes first, because key events go to whatever has
// the focus.
Task<Outcome> press_run(const Lease& lease, cdp::Selector selector, std::string key,
                        runtime::Duration delay, Timeout timeout);
// Serves two table entries: `PressSequentially` and `TypeText`, the older `type` method. A change
// to this signature or behaviour therefore reaches both Python methods. `delay` is the pause
// between keys.
Task<Outcome> press_sequentially_run(const Lease& lease, cdp::Selector selector, std::string text,
                                     runtime::Duration delay, Timeout timeout);
// Replaces what the field holds, where `press_sequentially_run` types without clearing first.
// Date, time, color and range inputs are a separate case: the browser parses `value` for them, so
// it must be in the form the browser accepts.
Task<Outcome> fill_run(const Lease& lease, cdp::Selector selector, std::string value,
                       Timeout timeout);
// Absence can be success here: "detached" and "hidden" are both met when nothing matches. They
// differ when a match exists but is not visible, which satisfies "hidden" and not "detached".
Task<Outcome> wait_for_run(const Lease& lease, cdp::Selector selector, cdp::WaitMode state,
                           Timeout timeout);
// Reads from one element and has a timeout to wait for it, unlike `all_text_contents_run`, which
// takes what matches at the moment.
Task<Outcome> text_content_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// Does not scroll, so the coordinates are relative to the viewport as it is and can lie outside
// it. An element that is not visible gives None instead of an error.
Task<Outcome> bounding_box_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// Gives the text as laid out, so its result can differ from `text_content_run` for the same
// element, for example where CSS hides part of the text.
Task<Outcome> inner_text_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// Needs the element to be attached, not visible, as the other reads do.
Task<Outcome> inner_html_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// A missing attribute gives None, which callers can tell from an attribute that is present with an
// empty value.
Task<Outcome> get_attribute_run(const Lease& lease, cdp::Selector selector, std::string name,
                                Timeout timeout);
// Meant for <input>, <textarea> and <select>, the elements that have a value of their own; for
// other text, `inner_text_run` or `text_content_run` is the one to use.
Task<Outcome> input_value_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// The one function behind the six `is_` methods, with the state named by `state`: "visible",
// "hidden", "enabled", "disabled", "checked" or "editable". The pointer is not an owned copy, so
// the text must live at least as long as the task; `state_run` ensures this by passing text with
// static storage.
Task<Outcome> element_state_run(const Lease& lease, cdp::Selector selector, const char* state,
                                Timeout timeout);
// Turns a state name into a function of its own, so each `is_` entry can name a distinct address
// with the common (lease, selector, timeout) signature. `&state_run<"visible">`, for instance,
// calls `element_state_run` with "visible". A new state needs another entry, not another function.
template <Name State>
Task<Outcome> state_run(const Lease& lease, cdp::Selector selector, Timeout timeout) {
  // This is a plain function, not a coroutine: it hands back the task `element_state_run` made and
  // adds no frame. `State.text` belongs to the template argument object, which has static storage
  // duration, so the pointer stays valid after this function has returned.
  return element_state_run(lease, std::move(selector), State.text, timeout);
}
// Has no timeout because it does not wait: no match is an answer, 0, and not a reason to try
// again.
Task<Outcome> count_run(const Lease& lease, cdp::Selector selector);
// Covers every match at the moment of the call and waits for none, so the entry has no timeout.
Task<Outcome> all_text_contents_run(const Lease& lease, cdp::Selector selector);
// Differs from `all_text_contents_run` only in the property read: `innerText`, the text as laid
// out.
Task<Outcome> all_inner_texts_run(const Lease& lease, cdp::Selector selector);
// Three matches give the locators `nth(0)`, `nth(1)` and `nth(2)`. They name positions, not fixed
// elements, so a change in the page can make one of them resolve to a different element later. It
// takes the shared slot, where the other reads take the lease.
Task<Outcome> all_run(Slot slot, cdp::Selector selector);

// Keyboard and mouse (input_ops.cpp)
Task<Outcome> key_down_run(const Lease& lease, std::string key);
// Ends the hold `key_down_run` began. A modifier that is never released goes on applying to later
// keys and clicks.
Task<Outcome> key_up_run(const Lease& lease, std::string key);
// Goes to whatever has the focus, unlike `press_run`, which focuses an element first. It accepts
// combinations, while down and up take a single key through `args::Key`. `delay` is the time
// between down and up.
Task<Outcome> key_press_run(const Lease& lease, std::string key, runtime::Duration delay);
// Here `delay` separates one key from the next, where in `key_press_run` it separates down from
// up. Characters that no key types are inserted as text, so the page sees no key events for those.
Task<Outcome> type_run(const Lease& lease, std::string text, runtime::Duration delay);
// Fires an input event but no key events, so page code that listens for keydown does not notice
// this text; `type_run` is the choice when it should.
Task<Outcome> insert_text_run(const Lease& lease, std::string text);
// The way is cut into `steps` equal parts: from (0, 0) to (100, 0) with 4 steps the mouse passes x
// = 25, 50 and 75 and ends at 100. Coordinates are CSS pixels of the viewport, and fractions are
// possible.
Task<Outcome> mouse_move_run(const Lease& lease, double x, double y, int steps);
// Takes no coordinates: the button goes down where the last move left the mouse, so
// `mouse_move_run` has to come first to choose the place.
Task<Outcome> mouse_down_run(const Lease& lease, cdp::MouseButton button, int click_count);
// Completes a press begun by `mouse_down_run`, at the mouse's present position. A move between the
// two makes a drag.
Task<Outcome> mouse_up_run(const Lease& lease, cdp::MouseButton button, int click_count);
// Joins move, press and release in one call, so no earlier `mouse_move_run` is needed. It works on
// coordinates alone and waits for no element, unlike `click_run`.
Task<Outcome> mouse_click_run(const Lease& lease, double x, double y, cdp::MouseButton button,
                              int click_count, runtime::Duration delay);
// Equals `mouse_click_run` with a count of 2, so it has no `click_count` parameter.
Task<Outcome> mouse_dblclick_run(const Lease& lease, double x, double y, cdp::MouseButton button,
                                 runtime::Duration delay);
// Scrolls at the mouse's present position, so where the mouse was last moved decides what scrolls.
// The deltas are signed, one for each axis.
Task<Outcome> mouse_wheel_run(const Lease& lease, double delta_x, double delta_y);
// The element's form of `screenshot_run`, without `full_page`. Its entry takes only `path`, so
// although the work waits for the element to be visible and still, the caller cannot set that
// limit here.
Task<Outcome> element_screenshot_run(Slot slot, cdp::Selector selector,
                                     std::optional<std::string> path);
// `arg` is a JSON value and not an optional as in `evaluate_run`: None becomes `null`, and the
// function is called with the element and `arg` in either case. `function` must be a function,
// since no flag for plain expressions is passed. It runs in the page's own world and so sees the
// page's globals.
Task<Outcome> evaluate_on_run(const Lease& lease, cdp::Selector selector, std::string function,
                              cdp::Json arg);
// Calls the function once with an array of the matches, not once for each match. As none is waited
// for, the array can be empty and the function must cope with that. The entry parses `arg` with
// `args::JsonArg`, where that of `evaluate_on_run` uses `args::CarriedJson`.
Task<Outcome> evaluate_all_run(const Lease& lease, cdp::Selector selector, std::string function,
                               cdp::Json arg);
// Makes the same checks as a click but sends touch events, so it has no button, count or delay.
// The click that follows is made by the page from the touch. It needs a page with `has_touch`.
Task<Outcome> tap_run(const Lease& lease, cdp::Selector selector, std::uint8_t modifiers,
                      std::optional<cdp::Point> position, bool force, Timeout timeout);
// Gives role, name and description together, and needs the element only attached, since assistive
// technology can meet elements that are not visible on screen.
Task<Outcome> aria_run(const Lease& lease, cdp::Selector selector, Timeout timeout);
// Changes what the page shows but not how it takes clicks, as the boxes let them through. The
// marks stay until the next highlight replaces them, so they also appear in screenshots taken in
// between.
Task<Outcome> highlight_run(const Lease& lease, cdp::Selector selector);

// Navigation results and waits (navigation_ops.cpp)
Task<Outcome> goto_response_run(const Lease& lease, std::string url, cdp::WaitUntil until,
                                Timeout timeout);
// Gives the new document's response record, which `tamberlind.async_api.Page` turns into a
// `Response`; the leading underscore of the Python name marks this inner step.
Task<Outcome> reload_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout);
// None has two meanings here: there was no earlier entry to go to, or the move stayed within the
// document and loaded nothing. A caller cannot tell these apart from the result alone.
Task<Outcome> go_back_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout);
// Behaves as `go_back_run` does, in the other direction, with the same two cases that give None.
Task<Outcome> go_forward_run(const Lease& lease, cdp::WaitUntil until, Timeout timeout);
// Gives None on success, since no response belongs to a document written from a string. For this
// call, "networkidle" waits only as long as "load" does.
Task<Outcome> set_content_run(const Lease& lease, std::string html, cdp::WaitUntil until,
                              Timeout timeout);
// Returns at once when the state has already been reached and no navigation is under way, so
// calling it after the event has passed does not hang. The entry parses the state with
// `args::LoadState`, where the navigations use `args::WaitUntil`.
Task<Outcome> wait_for_load_state_run(const Lease& lease, cdp::WaitUntil state, Timeout timeout);
// Unlike its neighbours, its entry uses `TimeoutParam`, not `NavigationTimeoutParam`, in line with
// the action timeout the work falls back to. The result is the truthy value itself, not just a
// sign that the wait ended. A navigation in between does not end the wait.
Task<Outcome> wait_for_function_run(const Lease& lease, args::Expression::Value expression,
                                    std::optional<std::string> arg,
                                    std::optional<runtime::Duration> polling, Timeout timeout);

// ---- the table --------------------------------------------------------------------------------

// Page
using Goto =
    Operation<"goto", &goto_run, "", Param<"url", args::Text, Pass::Position>,
              Param<"wait_until", args::WaitUntil>, Param<"timeout", args::NavigationTimeout>>;
using Title = Operation<"title", &title_run, "">;
using Content = Operation<"content", &content_run, "">;
using Evaluate =
    Operation<"evaluate", &evaluate_run, "", Param<"expression", args::Expression, Pass::Position>,
              Param<"arg", args::CarriedText, Pass::Position>>;
using Screenshot = Operation<"screenshot", &screenshot_run, "", Param<"path", args::OptPath>,
                             Param<"full_page", args::NoneFlag>>;
using SetViewportSize = Operation<"set_viewport_size", &viewport_run, "",
                                  Param<"viewport_size", args::ViewportSize, Pass::Position>>;
using StorageState = Operation<
    "storage_state", &storage_state_run,
    "Every cookie in this page's context, plus localStorage of the current origin, in the "
    "storage-state format; with `path`, also saved as JSON for `new_page(storage_state=path)`.",
    Param<"path", args::OptPath>>;
using Close = Operation<"close", &close_run, "">;
using HttpCredentials =
    Operation<"_set_http_credentials", &http_credentials_run,
              "Answers the HTTP authentication of the servers this page's context talks to with\n"
              "`username` and `password` from now on.",
              Param<"username", args::Text, Pass::Position>,
              Param<"password", args::Text, Pass::Position>>;
using OpenPage = Operation<
    "_open_page", &open_page_run,
    "A new tab in this page's context, as a lease of its own whose close closes only that tab.\n"
    "`counted`: it takes a place in the browser against the pool's page limit (waiting up to\n"
    "`timeout` milliseconds, the engine's acquire limit when not given, for one to free up).",
    Param<"counted", args::Bool, Pass::Position>, Param<"timeout", args::PoolTimeout>>;

// Elements. Parameters every action shares:
using TimeoutParam = Param<"timeout", args::Timeout>;
using NavigationTimeoutParam = Param<"timeout", args::NavigationTimeout>;
using ForceParam = Param<"force", args::Flag>;
using PositionParam = Param<"position", args::Position>;
using ModifiersParam = Param<"modifiers", args::Modifiers>;
using ButtonParam = Param<"button", args::Button>;
using DelayParam = Param<"delay", args::Delay>;

using Click = ElementOperation<
    "click", &click_run,
    "Clicks the element once it is visible, enabled, still and not covered: at its centre, or\n"
    "at `position` (`{x, y}` from its top-left corner). `modifiers` are held for the click;\n"
    "`delay` is the pause in milliseconds between press and release; `force` skips the checks.",
    ButtonParam, Param<"click_count", args::Count>, ModifiersParam, PositionParam, DelayParam,
    ForceParam, TimeoutParam>;
using Dblclick = ElementOperation<
    "dblclick", &dblclick_run,
    "Clicks twice as a double click does: the page sees two clicks and a dblclick.", ButtonParam,
    ModifiersParam, PositionParam, DelayParam, ForceParam, TimeoutParam>;
using Hover =
    ElementOperation<"hover", &hover_run,
                     "Moves the mouse over the element once it is visible, still and not covered.",
                     ModifiersParam, PositionParam, ForceParam, TimeoutParam>;
using Check = ElementOperation<
    "check", &check_run,
    "Checks a checkbox or radio button (or an element with such a role) by clicking it, unless\n"
    "it is checked already; raises when the click did not check it.",
    PositionParam, ForceParam, TimeoutParam>;
using Uncheck = ElementOperation<
    "uncheck", &uncheck_run,
    "Unchecks a checkbox by clicking it, unless it is unchecked already; raises when the click\n"
    "did not uncheck it (and for a checked radio button, which a click cannot uncheck).",
    PositionParam, ForceParam, TimeoutParam>;
using SetChecked = ElementOperation<
    "set_checked", &set_checked_run, "`check()` or `uncheck()`, as `checked` says.",
    Param<"checked", args::Bool, Pass::Position>, PositionParam, ForceParam, TimeoutParam>;
using SelectOption = ElementOperation<
    "select_option", &select_option_run,
    "Selects the options of a <select> with the given values, labels or indexes (each one or a\n"
    "list), once they are all there, and fires input and change; the selected values. An empty\n"
    "list selects nothing.",
    Param<"value", args::Texts, Pass::Position>, Param<"label", args::Texts>,
    Param<"index", args::Indexes>, TimeoutParam>;
using SetInputFiles = ElementOperation<
    "set_input_files", &set_input_files_run,
    "Gives an <input type=file> files: paths, or dicts with `name`, `mime_type` and `buffer`\n"
    "(bytes), or a list of these; an empty list clears it. The page sees input and change.",
    Param<"files", args::Files, Pass::Position>, TimeoutParam>;
using Focus =
    ElementOperation<"focus", &focus_run, "Focuses the element once it is attached.", TimeoutParam>;
using Blur = ElementOperation<"blur", &blur_run, "Takes the focus from the element.", TimeoutParam>;
using Clear = ElementOperation<"clear", &clear_run, "`fill(\"\")`.", TimeoutParam>;
using DispatchEvent = ElementOperation<
    "dispatch_event", &dispatch_event_run,
    "Dispatches a `type` event (a MouseEvent for click, a KeyboardEvent for keydown, ...) on the\n"
    "element, bubbling, cancelable and composed unless `event_init` says otherwise.",
    Param<"type", args::Text, Pass::Position>, Param<"event_init", args::JsonArg, Pass::Position>,
    TimeoutParam>;
using DragTo = ElementOperation<
    "drag_to", &drag_to_run,
    "Presses the mouse on this element and releases it on `target` (a locator of the same\n"
    "page), with the HTML drag events in between when the page starts a drag.",
    Param<"target", args::SamePageLocator, Pass::Position>,
    Param<"source_position", args::Position>, Param<"target_position", args::Position>, ForceParam,
    TimeoutParam>;
using ScrollIntoViewIfNeeded = ElementOperation<
    "scroll_into_view_if_needed", &scroll_run,
    "Scrolls the element into view once it is visible, and waits until it keeps still.",
    TimeoutParam>;
using Press = ElementOperation<
    "press", &press_run,
    "Focuses the element, then presses `key`: a key name as `KeyboardEvent.key` spells it\n"
    "(\"Enter\", \"a\", \"ArrowLeft\") or a combination (\"Control+A\", \"Shift+ArrowLeft\").",
    Param<"key", args::Combination, Pass::Position>, DelayParam, TimeoutParam>;
using PressSequentially = ElementOperation<
    "press_sequentially", &press_sequentially_run,
    "Focuses the element, then types `text` key by key, `delay` milliseconds apart.",
    Param<"text", args::Text, Pass::Position>, DelayParam, TimeoutParam>;
using Fill = ElementOperation<
    "fill", &fill_run,
    "Focuses the text field, <textarea> or contenteditable element, clears it and types\n"
    "`value`; date, time, color and range inputs take `value` as the browser parses it.",
    Param<"value", args::Text, Pass::Position>, TimeoutParam>;
using WaitFor = ElementOperation<
    "wait_for", &wait_for_run,
    "Waits until the element is `state`: \"visible\" (the default), \"attached\" (in the\n"
    "document), \"detached\" (nothing matches) or \"hidden\" (nothing matches, or the match is\n"
    "not visible).",
    Param<"state", args::ElementWaitState>, TimeoutParam>;
using TextContent = ElementOperation<"text_content", &text_content_run, "", TimeoutParam>;
using ElementScreenshot = ElementOperation<
    "screenshot", &element_screenshot_run,
    "PNG of the element, once it is visible and still; with `path`, also written there.",
    Param<"path", args::OptPath>>;
using BoundingBox = ElementOperation<
    "bounding_box", &bounding_box_run,
    "`{x, y, width, height}` relative to the viewport, without scrolling; `None` when the\n"
    "element is not visible.",
    TimeoutParam>;
using EvaluateOn = ElementOperation<
    "evaluate", &evaluate_on_run,
    "Calls the JavaScript function `expression` with the element and `arg` (`null` for `None`) "
    "in the page's own world, and returns its result.",
    Param<"expression", args::Text, Pass::Position>,
    Param<"arg", args::CarriedJson, Pass::Position>>;

using EvaluateAll = ElementOperation<
    "evaluate_all", &evaluate_all_run,
    "Calls the JavaScript function `expression` with an array of every match (none waited for)\n"
    "and `arg` in the page's own world, and returns its result.",
    Param<"expression", args::Text, Pass::Position>, Param<"arg", args::JsonArg, Pass::Position>>;
using Tap = ElementOperation<
    "tap", &tap_run,
    "Touches the element once it is visible, enabled, still and not covered (touchstart and\n"
    "touchend, then the click the page makes of them); the page needs `has_touch`.",
    ModifiersParam, PositionParam, ForceParam, TimeoutParam>;
using TypeText = ElementOperation<
    "type", &press_sequentially_run,
    "`press_sequentially`, under its older name: focuses the element and types `text` key by\n"
    "key.",
    Param<"text", args::Text, Pass::Position>, DelayParam, TimeoutParam>;
using Highlight = ElementOperation<
    "highlight", &highlight_run,
    "Marks every match on the page with a translucent box, for a person watching (a headed\n"
    "browser, a screenshot); the next highlight replaces it. The boxes take no clicks.">;
using Aria = ElementOperation<
    "_aria", &aria_run,
    "How assistive technology meets the element once it is attached: `{role, name,\n"
    "description}`.",
    TimeoutParam>;

// Reads: the element need only be attached; the `is_` ones answer from one look.
using InnerText =
    ElementOperation<"inner_text", &inner_text_run,
                     "The element's `innerText`: its text as laid out.", TimeoutParam>;
using InnerHtml =
    ElementOperation<"inner_html", &inner_html_run, "The element's `innerHTML`.", TimeoutParam>;
using GetAttribute = ElementOperation<"get_attribute", &get_attribute_run,
                                      "The attribute's value; `None` when the element has none.",
                                      Param<"name", args::Text, Pass::Position>, TimeoutParam>;
using InputValue =
    ElementOperation<"input_value", &input_value_run,
                     "The value of an <input>, <textarea> or <select>.", TimeoutParam>;
using IsVisible = ElementOperation<
    "is_visible", &state_run<"visible">,
    "Whether the element is visible now (`False` when nothing matches); no waiting.", TimeoutParam>;
using IsHidden = ElementOperation<"is_hidden", &state_run<"hidden">,
                                  "`not is_visible()`; no waiting.", TimeoutParam>;
using IsEnabled = ElementOperation<"is_enabled", &state_run<"enabled">,
                                   "Whether the element is enabled now; no waiting.", TimeoutParam>;
using IsDisabled =
    ElementOperation<"is_disabled", &state_run<"disabled">,
                     "Whether the element is disabled now; no waiting.", TimeoutParam>;
using IsChecked = ElementOperation<"is_checked", &state_run<"checked">,
                                   "Whether the checkbox or radio button is checked now; no "
                                   "waiting.",
                                   TimeoutParam>;
using IsEditable = ElementOperation<"is_editable", &state_run<"editable">,
                                    "Whether the field is enabled and not read-only now; no "
                                    "waiting.",
                                    TimeoutParam>;
using CountOp = ElementOperation<"count", &count_run, "The number of matches, now.">;
using AllTextContents = ElementOperation<"all_text_contents", &all_text_contents_run,
                                         "The `textContent` of every match, now.">;
using AllInnerTexts = ElementOperation<"all_inner_texts", &all_inner_texts_run,
                                       "The `innerText` of every match, now.">;
using All =
    ElementOperation<"all", &all_run, "A locator for each match, now: `nth(0)`, `nth(1)`, ...">;

// Navigation results and waits. The history moves and `reload` give the response record
// that `tamberlind.async_api.Page` turns into a `Response`.
using WaitUntilParam = Param<"wait_until", args::WaitUntil>;
using GotoResponse =
    Operation<"_goto", &goto_response_run,
              "`goto` with the call's own time limit; the main document's "
              "response record, or None.",
              Param<"url", args::Text, Pass::Position>, WaitUntilParam, NavigationTimeoutParam>;
using Reload = Operation<"_reload", &reload_run,
                         "Reloads the page; the new document's response record, or None.",
                         WaitUntilParam, NavigationTimeoutParam>;
using GoBack = Operation<"_go_back", &go_back_run,
                         "Goes one entry back in the session history; the response record, or\n"
                         "None (no entry, or a move within the document).",
                         WaitUntilParam, NavigationTimeoutParam>;
using GoForward = Operation<"_go_forward", &go_forward_run,
                            "Goes one entry forward in the session history; as `_go_back`.",
                            WaitUntilParam, NavigationTimeoutParam>;
using SetContent = Operation<
    "set_content", &set_content_run,
    "Replaces the page's document with `html` and waits until it reached `wait_until` (load\n"
    "when not given; networkidle waits as load does).",
    Param<"html", args::Text, Pass::Position>, WaitUntilParam, NavigationTimeoutParam>;
using WaitForLoadState = Operation<
    "wait_for_load_state", &wait_for_load_state_run,
    "Waits until the main frame's document reached `state` (\"load\", \"domcontentloaded\" or\n"
    "\"networkidle\") with no navigation under way; at once when it already has.",
    Param<"state", args::LoadState, Pass::Position>, NavigationTimeoutParam>;
using WaitForFunction = Operation<
    "wait_for_function", &wait_for_function_run,
    "Evaluates `expression` (or calls it with `arg` when it is a function) until it gives a\n"
    "truthy value, on every animation frame (`polling=\"raf\"`) or every `polling`\n"
    "milliseconds; that value. Navigations in between do not end the wait.",
    Param<"expression", args::Expression, Pass::Position>,
    Param<"arg", args::CarriedText, Pass::Position>, Param<"polling", args::Polling>, TimeoutParam>;

// Keyboard
using KeyDown = Operation<"down", &key_down_run,
                          "Presses a key and holds it; a held modifier applies to later keys "
                          "and clicks.",
                          Param<"key", args::Key, Pass::Position>>;
using KeyUp =
    Operation<"up", &key_up_run, "Releases a held key.", Param<"key", args::Key, Pass::Position>>;
using KeyPress = Operation<
    "press", &key_press_run,
    "Presses and releases `key`, a key name or a combination such as \"Control+A\"; `delay`\n"
    "milliseconds between down and up.",
    Param<"key", args::Combination, Pass::Position>, DelayParam>;
using Type = Operation<"type", &type_run,
                       "Types `text` key by key into the focused element, `delay` milliseconds "
                       "apart;\ncharacters no key types are inserted as text.",
                       Param<"text", args::Text, Pass::Position>, DelayParam>;
using InsertText = Operation<"insert_text", &insert_text_run,
                             "Inserts `text` as an input method does: an input event, no key "
                             "events.",
                             Param<"text", args::Text, Pass::Position>>;

// Mouse
using MouseMove = Operation<"move", &mouse_move_run,
                            "Moves the mouse to (`x`, `y`) in CSS pixels of the viewport, in "
                            "`steps` even steps.",
                            Param<"x", args::Number, Pass::Position>,
                            Param<"y", args::Number, Pass::Position>, Param<"steps", args::Count>>;
using MouseDown = Operation<"down", &mouse_down_run, "Presses a button where the mouse is.",
                            ButtonParam, Param<"click_count", args::Count>>;
using MouseUp = Operation<"up", &mouse_up_run, "Releases a button where the mouse is.", ButtonParam,
                          Param<"click_count", args::Count>>;
using MouseClick =
    Operation<"click", &mouse_click_run,
              "Moves to (`x`, `y`), then presses and releases `button` "
              "`click_count` times.",
              Param<"x", args::Number, Pass::Position>, Param<"y", args::Number, Pass::Position>,
              ButtonParam, Param<"click_count", args::Count>, DelayParam>;
using MouseDblclick = Operation<"dblclick", &mouse_dblclick_run, "`click(x, y, click_count=2)`.",
                                Param<"x", args::Number, Pass::Position>,
                                Param<"y", args::Number, Pass::Position>, ButtonParam, DelayParam>;
using MouseWheel = Operation<
    "wheel", &mouse_wheel_run, "Scrolls by (`delta_x`, `delta_y`) pixels where the mouse is.",
    Param<"delta_x", args::Number, Pass::Position>, Param<"delta_y", args::Number, Pass::Position>>;

}  // namespace tamberlind::python::ops
