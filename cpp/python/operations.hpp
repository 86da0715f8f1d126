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
Task<Outcome> title_run(const Lease& lease);
Task<Outcome> content_run(const Lease& lease);
Task<Outcome> evaluate_run(const Lease& lease, args::Expression::Value expression,
                           std::optional<std::string> arg);
Task<Outcome> screenshot_run(Slot slot, std::optional<std::string> path, bool full_page);
Task<Outcome> viewport_run(const Lease& lease, Size size);
Task<Outcome> storage_state_run(Slot slot, std::optional<std::string> path);
Task<Outcome> close_run(Slot slot);

// Elements (element_ops.cpp)
Task<Outcome> click_run(const Lease& lease, cdp::Selector selector);
Task<Outcome> fill_run(const Lease& lease, cdp::Selector selector, std::string value);
Task<Outcome> wait_for_run(const Lease& lease, cdp::Selector selector);
Task<Outcome> text_content_run(const Lease& lease, cdp::Selector selector);
Task<Outcome> bounding_box_run(const Lease& lease, cdp::Selector selector);
Task<Outcome> element_screenshot_run(Slot slot, cdp::Selector selector,
                                     std::optional<std::string> path);
Task<Outcome> evaluate_on_run(const Lease& lease, cdp::Selector selector, std::string function,
                              cdp::Json arg);

// ---- the table --------------------------------------------------------------------------------

// Page
using Goto = Operation<"goto", &goto_run, "", Param<"url", args::Text, Pass::Position>,
                       Param<"wait_until", args::WaitUntil>, Param<"timeout", args::Timeout>>;
using Title = Operation<"title", &title_run, "">;
using Content = Operation<"content", &content_run, "">;
using Evaluate =
    Operation<"evaluate", &evaluate_run, "", Param<"expression", args::Expression, Pass::Position>,
              Param<"arg", args::JsonText, Pass::Position>>;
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

// Elements
using Click = ElementOperation<"click", &click_run, "">;
using Fill = ElementOperation<"fill", &fill_run, "", Param<"value", args::Text, Pass::Position>>;
using WaitFor = ElementOperation<"wait_for", &wait_for_run, "Waits until visible.">;
using TextContent = ElementOperation<"text_content", &text_content_run, "">;
using ElementScreenshot = ElementOperation<
    "screenshot", &element_screenshot_run,
    "PNG of the element, once it is visible and still; with `path`, also written there.",
    Param<"path", args::OptPath>>;
using BoundingBox = ElementOperation<
    "bounding_box", &bounding_box_run,
    "`{x, y, width, height}` relative to the viewport, without scrolling; `None` when the\n"
    "element is not visible.">;
using EvaluateOn = ElementOperation<
    "evaluate", &evaluate_on_run,
    "Calls the JavaScript function `expression` with the element and `arg` (`null` for `None`) "
    "in the page's own world, and returns its result.",
    Param<"expression", args::Text, Pass::Position>, Param<"arg", args::JsonArg, Pass::Position>>;

}  // namespace tamberlind::python::ops
