// The work of `Page`'s script, header, media and capture operations (script_ops.hpp).
#include "python/script_ops.hpp"

#include <cctype>

#include "python/page_script.hpp"

namespace tamberlind::python::ops {
namespace {

// The message moves into the closure because the outcome runs after the coroutine that made it has
// ended, so `c_str()` still points at live text then. A null return with the error set is how
// CPython learns of an exception.
Outcome value_failure(std::string message) {
  return [m = std::move(message)](const State&) -> PyObject* {
    PyErr_SetString(PyExc_ValueError, m.c_str());
    return nullptr;
  };
}

// Looks for the last slash or dot together, so a dot in a directory name is not taken for an
// extension: "shots.jpg/out" yields "/out" and fails, "a/B.JPEG" yields ".jpeg" and passes. With
// neither character the extension is empty and the answer is false.
bool names_jpeg(const std::string& path) {
  std::string ext = path.substr(
      path.find_last_of("/.") == std::string::npos ? path.size() : path.find_last_of("/."));
  // `std::tolower` is undefined for negative values, which a plain char of a non-ASCII path can
  // have, hence the cast to unsigned first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

Task<Outcome> add_init_script_run(const Lease& lease, std::optional<std::string> script,
                                  std::optional<std::string> file_script) {
  // Equal states mean both were given or neither was. An empty string still counts as given. Past
  // this check exactly one optional is set, which makes the dereference of `file_script` below
  // valid.
  if (script.has_value() == file_script.has_value()) {
    co_return value_failure("add_init_script() takes a script or a path, one of the two");
  }
  auto r = co_await lease.page().add_init_script(
      script ? std::move(*script) : std::move(*file_script), lease.config().action_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> set_extra_http_headers_run(const Lease& lease,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  auto r =
      co_await lease.page().set_extra_headers(std::move(headers), lease.config().action_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> expose_binding_run(const Lease& lease, std::string name) {
  auto r = co_await lease.page().expose_binding(std::move(name), lease.config().action_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

// `result` and `error` are passed on together without a check here; the page call receives both.
Task<Outcome> answer_binding_run(const Lease& lease, std::string session, long long context,
                                 std::string name, std::string call, cdp::Json result,
                                 std::optional<std::string> error) {
  auto r = co_await lease.page().answer_binding(std::move(session), context, std::move(name),
                                                std::move(call), std::move(result),
                                                std::move(error), lease.config().action_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

Task<Outcome> emulate_media_run(const Lease& lease, args::Media::type media,
                                args::Scheme::type color_scheme) {
  auto r = co_await lease.page().emulate_media(std::move(media), std::move(color_scheme),
                                               lease.config().action_timeout);
  if (!r) co_return failure(r.error());
  co_return none();
}

// Takes the slot, not a lease, so that it can hold the read lock for the capture alone and let go
// of it before the result is delivered.
Task<Outcome> screenshot_options_run(Slot slot, std::optional<std::string> path, bool full_page,
                                     std::optional<cdp::Clip> clip, bool omit_background,
                                     std::optional<bool> jpeg, std::optional<int> quality,
                                     Timeout timeout) {
  cdp::ScreenshotOptions options;
  options.full_page = full_page;
  options.clip = clip;
  options.omit_background = omit_background;
  // Without a type, a path ending in .jpg or .jpeg asks for JPEG.
  options.jpeg = jpeg.value_or(path && names_jpeg(*path));
  // Tested after the format is settled and before any lock is awaited. Quality 80 with path
  // "a.jpg" and no type passes; with "a.png", with no path, or with an explicit PNG type it ends
  // in ValueError.
  if (quality && !options.jpeg) {
    co_return value_failure("screenshot() argument 'quality' is for JPEG only, not PNG");
  }
  options.quality = quality;
  std::string image;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    // Checked under the lock, since the lease may have gone while this task waited. The reference
    // taken next is good only as long as `guard` lives.
    if (!slot->lease) co_return failure("Error", "page closed");
    const core::PageLease& lease = *slot->lease;
    auto shot = co_await lease.page().screenshot(std::move(options),
                                                 timeout.value_or(lease.config().action_timeout));
    if (!shot) co_return failure(shot.error());
    // The bytes leave the block here, because `shot` dies with it and the lock is released at its
    // end.
    image = std::move(*shot);
  }
  // Despite its name, `png_result` gets JPEG bytes here too, and `pdf_run` hands it PDF bytes.
  co_return co_await png_result(std::move(image), std::move(path));
}

Task<Outcome> pdf_run(Slot slot, std::optional<std::string> path, std::pair<double, double> format,
                      bool landscape, bool print_background, std::array<double, 4> margin,
                      double scale, std::string page_ranges, std::optional<double> width,
                      std::optional<double> height, bool prefer_css_page_size) {
  cdp::PdfOptions options;
  // Each side falls back on its own: format (8.5, 11) with only `width` 5 gives 5 by 11. Sides are
  // not swapped for landscape here; that flag travels separately.
  options.paper_width = width.value_or(format.first);
  options.paper_height = height.value_or(format.second);
  options.landscape = landscape;
  options.print_background = print_background;
  options.prefer_css_page_size = prefer_css_page_size;
  // The array runs clockwise from the top: top, right, bottom, left. Another order would compile
  // and print wrong margins.
  options.margin_top = margin[0];
  options.margin_right = margin[1];
  options.margin_bottom = margin[2];
  options.margin_left = margin[3];
  options.scale = scale;
  options.page_ranges = std::move(page_ranges);
  std::string document;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    const core::PageLease& lease = *slot->lease;
    // Printing lays the whole document out again: it gets the navigation limit, not the
    // action limit.
    auto printed = co_await lease.page().pdf(std::move(options), lease.config().navigation_timeout);
    if (!printed) co_return failure(printed.error());
    document = std::move(*printed);
  }
  co_return co_await png_result(std::move(document), std::move(path));
}

Task<Outcome> evaluate_timeout_run(const Lease& lease, args::Expression::Value expression,
                                   std::optional<std::string> arg, Timeout timeout) {
  // Only `text` is moved from, so reading `function_like` in the same call is sound in whichever
  // order the arguments are evaluated.
  Evaluation evaluation =
      carried_evaluation(std::move(expression.text), arg, expression.function_like);
  // The limit applies to each run, not to their sum: with 5000 ms, a first run and an installing
  // run may together take nearly 10000 ms.
  const runtime::Duration limit = timeout.value_or(lease.config().action_timeout);
  auto r = co_await lease.page().evaluate(std::move(evaluation.script), limit);
  // The first script is sent without the page-side functions; only when the answer says they are
  // missing does the installing script run. `r` is tested first because a failed run has no value
  // to inspect, and it is not repeated. The second answer replaces the first, so the error check
  // below serves both.
  if (r && evaluation.carried && wire_missing(*r)) {
    r = co_await lease.page().evaluate(std::move(evaluation.installing), limit);
  }
  if (!r) co_return failure(r.error());
  co_return carried_value(std::move(*r), evaluation.carried);
}

namespace {

// The value of an evaluation's answer (its remote object), with a value JSON lacks tagged as
// `CdpPage::evaluate` tags it.
cdp::Json remote_value(cdp::Json remote) {
  // "value" is tried first, and a null in it is returned as it is. A remote object with neither
  // key, such as that of undefined, falls through to JSON null.
  if (remote.is_object()) {
    if (auto it = remote.find("value"); it != remote.end()) return std::move(*it);
    if (auto it = remote.find("unserializableValue"); it != remote.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      // A trailing lowercase n marks a BigInt: "123n" becomes `{"~": {"b": "123"}}`. "NaN" ends in
      // a capital N and "-0" in a digit, so both get the "n" tag with their text whole.
      if (text.size() > 1 && text.back() == 'n') {
        text.pop_back();
        return cdp::Json{{"~", cdp::Json{{"b", std::move(text)}}}};
      }
      return cdp::Json{{"~", cdp::Json{{"n", std::move(text)}}}};
    }
  }
  return cdp::Json();
}

}  // namespace

Task<Outcome> worker_evaluate_run(const Lease& lease, std::string session,
                                  args::Expression::Value expression,
                                  std::optional<std::string> arg) {
  Evaluation evaluation =
      carried_evaluation(std::move(expression.text), arg, expression.function_like);
  cdp::Scope scope;
  scope.session = std::move(session);
  const runtime::Duration limit = lease.config().action_timeout;
  auto r = co_await lease.page().eval_in(scope, std::move(evaluation.script), true, limit);
  // `eval_in` answers with the remote object itself, so it is unwrapped before the test. `*r` is
  // copied here because it is needed again below, where it can be moved.
  if (r && evaluation.carried && wire_missing(remote_value(*r))) {
    r = co_await lease.page().eval_in(scope, std::move(evaluation.installing), true, limit);
  }
  if (!r) co_return failure(r.error());
  co_return carried_value(remote_value(std::move(*r)), evaluation.carried);
}

Outcome carried_value(cdp::Json value, bool carried) {
  if (value.is_object() && value.size() == 1) {
    // "=" is unwrapped only for a carried answer: `{"=": 5}` becomes 5 then, while a page's own
    // object of that shape stays whole in a plain one. The size test keeps objects with further
    // keys out of both branches.
    if (auto it = value.find("="); carried && it != value.end()) return json(std::move(*it));
    if (auto it = value.find("~"); it != value.end()) {
      // Importing and calling Python is left to the returned closure, which owns the tagged JSON.
      // Each null return leaves the Python error already set by the failing step.
      return [tagged = std::move(*it)](const State& st) -> PyObject* {
        Ref values(PyImport_ImportModule("tamberlind._values"));
        if (!values) return nullptr;
        Ref raw = from_json(st, tagged);
        if (!raw) return nullptr;
        // The parentheses in "(O)" make `raw` the single argument; with a bare "O", a tuple would
        // be spread into several.
        return PyObject_CallMethod(values.get(), "decode", "(O)", raw.get());
      };
    }
  }
  return json(std::move(value));
}

}  // namespace tamberlind::python::ops
