// Page operations on what the page's context carries into every document (init scripts,
// page-side functions, extra headers, emulated media) and on capturing the page (screenshots
// with options, PDF, evaluation with a time limit): their work functions and table entries
// (binding.hpp), listed in `Page`'s method table.
#pragma once

#include "python/arguments.hpp"
#include "python/capture_arguments.hpp"
#include "python/operations.hpp"

namespace tamberlind::python::ops {

// ---- work functions (script_ops.cpp) ----------------------------------------------------------
Task<Outcome> add_init_script_run(const Lease& lease, std::optional<std::string> script,
                                  std::optional<std::string> file_script);
// `lease` is held by reference across the wait, so it must outlive the task; the same holds for
// the other functions here that take one. The pairs are passed on in the caller's order, repeated
// names included, and success gives None.
Task<Outcome> set_extra_http_headers_run(const Lease& lease,
                                         std::vector<std::pair<std::string, std::string>> headers);
// `name` goes to the page call unchanged and unchecked, and `answer_binding_run` must later be
// given the same name for calls made through it. The wait is bounded by the configured action
// limit, since there is no timeout parameter.
Task<Outcome> expose_binding_run(const Lease& lease, std::string name);
// Session, context, name and call together say which waiting promise is meant, so they must be
// those of the call being answered. An absent `error` resolves it; `error` "boom" rejects it with
// that message. An empty text is still a set optional, not an absent one.
Task<Outcome> answer_binding_run(const Lease& lease, std::string session, long long context,
                                 std::string name, std::string call, cdp::Json result,
                                 std::optional<std::string> error);
// The argument types have to keep "leave as it is" apart from "stop emulating", because the work
// function forwards both values without looking at them. The two settings travel in one page call,
// so they share one action limit and one error result.
Task<Outcome> emulate_media_run(const Lease& lease, args::Media::type media,
                                args::Scheme::type color_scheme);
// Parameters after the slot follow the order of the table entry's `Param` list, with `type`
// arriving as `jpeg`. An empty `jpeg` lets the path's extension decide, and true or false
// overrides it: false with "a.jpg" still gives PNG. An empty `timeout` means the configured action
// limit.
Task<Outcome> screenshot_options_run(Slot slot, std::optional<std::string> path, bool full_page,
                                     std::optional<cdp::Clip> clip, bool omit_background,
                                     std::optional<bool> jpeg, std::optional<int> quality,
                                     Timeout timeout);
// `format` is width then height, and an explicit `width` or `height` replaces just its own side.
// The numbers reach the print options unconverted, so units and ranges have to be settled by the
// argument types beforehand. The slot is passed for the same reason as in
// `screenshot_options_run`: the lock is released before the bytes are delivered or written.
Task<Outcome> pdf_run(Slot slot, std::optional<std::string> path, std::pair<double, double> format,
                      bool landscape, bool print_background, std::array<double, 4> margin,
                      double scale, std::string page_ranges, std::optional<double> width,
                      std::optional<double> height, bool prefer_css_page_size);
// An empty `timeout` falls back to the configured action limit. The limit bounds one run of the
// script, and a page that still lacks the page-side functions needs a second run, so a caller
// should not count on it as a bound for the whole call.
Task<Outcome> evaluate_timeout_run(const Lease& lease, args::Expression::Value expression,
                                   std::optional<std::string> arg, Timeout timeout);

// ---- the table --------------------------------------------------------------------------------

using AddInitScript = Operation<
    "add_init_script", &add_init_script_run,
    "Runs `script` (JavaScript source), or the file at `path`, in every document of the page,\n"
    "its popups and its frames that starts from now on, before the document's own scripts.",
    Param<"script", args::OptText, Pass::Position>, Param<"path", args::ScriptFile>>;
using SetExtraHttpHeaders = Operation<
    "set_extra_http_headers", &set_extra_http_headers_run,
    "Sends `headers` with every request of the page's context from now on (documents, frames,\n"
    "fetches, popups), over those of `new_page(extra_http_headers=)` name by name; a later call\n"
    "replaces this call's headers.",
    Param<"headers", args::Headers, Pass::Position>>;
using ExposeBinding = Operation<
    "_expose_binding", &expose_binding_run,
    "Makes `window[name](...args)` a promise in every document of the page's context, now\n"
    "and later; each call is a Runtime.bindingCalled event with the payload `{call, args}`,\n"
    "settled by `_answer_binding`.",
    Param<"name", args::Text, Pass::Position>>;
using AnswerBinding = Operation<
    "_answer_binding", &answer_binding_run,
    "Resolves the call `call` of `name` in execution context `context` of `session` with\n"
    "`result`, or rejects it with an Error of message `error`.",
    Param<"session", args::Text, Pass::Position>, Param<"context", args::Int, Pass::Position>,
    Param<"name", args::Text, Pass::Position>, Param<"call", args::Text, Pass::Position>,
    Param<"result", args::JsonArg>, Param<"error", args::OptText>>;
using EmulateMedia = Operation<
    "emulate_media", &emulate_media_run,
    "Emulates the CSS media type (\"print\", \"screen\") and `prefers-color-scheme` (\"light\",\n"
    "\"dark\", \"no-preference\") in the page's context; None leaves one as it is, and \"null\"\n"
    "stops emulating it.",
    Param<"media", args::Media>, Param<"color_scheme", args::Scheme>>;
using ScreenshotOptions =
    Operation<"_screenshot", &screenshot_options_run,
              "The viewport, the whole page (`full_page`) or `clip` of it as PNG or JPEG bytes.",
              Param<"path", args::OptPath>, Param<"full_page", args::NoneFlag>,
              Param<"clip", args::ClipArea>, Param<"omit_background", args::Flag>,
              Param<"type", args::ImageType>, Param<"quality", args::Quality>,
              Param<"timeout", args::Timeout>>;
using Pdf = Operation<
    "pdf", &pdf_run,
    "The page printed to PDF bytes, also written to `path` when given: `format` paper (or\n"
    "`width` and `height`, numbers in CSS pixels or texts with px, in, cm or mm), `margin` as\n"
    "`{top, right, bottom, left}` lengths, `scale` from 0.1 to 2, `page_ranges` such as\n"
    "\"1-3, 5\", `print_background` for background colours and images, and\n"
    "`prefer_css_page_size` to let the page's `@page` size win.",
    Param<"path", args::OptPath>, Param<"format", args::PaperFormat>,
    Param<"landscape", args::Flag>, Param<"print_background", args::Flag>,
    Param<"margin", args::Margin>, Param<"scale", args::PdfScale>,
    Param<"page_ranges", args::PageRanges>, Param<"width", args::PaperLength>,
    Param<"height", args::PaperLength>, Param<"prefer_css_page_size", args::Flag>>;
// The value of an evaluation in the carried form (`{"=": json}` or `{"~": tagged}`, see
// page_script.hpp) as Python's: the JSON as it is, or what `tamberlind._values.decode` makes of
// the tagged form. `carried` false: a plain value, which may still hold a `"~"` tag for a value
// JSON lacks.
Outcome carried_value(cdp::Json value, bool carried);

// Works as `evaluate_timeout_run` does, including the second run when the functions are missing,
// but within the scope of `session` and with no timeout of its own: each run gets the action
// limit. The session text is not checked here, so a wrong one shows up only as the error of the
// evaluation.
Task<Outcome> worker_evaluate_run(const Lease& lease, std::string session,
                                  args::Expression::Value expression,
                                  std::optional<std::string> arg);

// `evaluate` in one of the page's dedicated workers, by its session.
using WorkerEvaluate = Operation<"_worker_evaluate", &worker_evaluate_run,
                                 "`evaluate` in the page's worker of session `session`.",
                                 Param<"session", args::Text, Pass::Position>,
                                 Param<"expression", args::Expression, Pass::Position>,
                                 Param<"arg", args::CarriedText, Pass::Position>>;

using EvaluateTimeout =
    Operation<"_evaluate", &evaluate_timeout_run, "`evaluate` within `timeout` milliseconds.",
              Param<"expression", args::Expression, Pass::Position>,
              Param<"arg", args::CarriedText, Pass::Position>, Param<"timeout", args::Timeout>>;

}  // namespace tamberlind::python::ops
