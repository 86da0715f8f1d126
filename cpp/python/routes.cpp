// Request interception from Python: `Page._intercept` hands out a `RouteStream` of the page's
// paused requests, each a `Route` answered once by fulfilling, continuing or aborting it.
#include <mutex>

#include "cdp/intercept.hpp"
#include "python/classes.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

// ---- Route ------------------------------------------------------------------------------------

// What a route shows, copied when it is made, and the paused request the first answer takes.
struct RouteState {
  // Members are initialised in the order they are declared, not the order written here. `request`
  // has to stay declared after the copied fields, because its initialiser moves from `r`; declared
  // earlier, it would leave the copies reading a request that was already moved out.
  explicit RouteState(cdp::InterceptedRequest r)
      : url(r.url),
        method(r.method),
        resource_type(r.resource_type),
        post_data(r.post_data),
        headers(r.headers),
        request(std::move(r)) {}
  const std::string url;
  const std::string method;
  const std::string resource_type;
  const std::optional<std::string> post_data;
  const cdp::Headers headers;

  std::mutex mutex;  // held only to take the request out
  // Empty once an answer has taken the request, and also while a fetch has it on loan; both cases
  // look the same to the next caller of `take`.
  std::optional<cdp::InterceptedRequest> request;

  // Reading and emptying happen under one lock, so when two answers race, one gets the request and
  // the other gets nullopt.
  std::optional<cdp::InterceptedRequest> take() {
    std::lock_guard lock(mutex);
    return std::exchange(request, std::nullopt);
  }
};

struct RouteObject {
  // The instance memory comes zeroed from the type's allocator and is freed without running C++
  // destructors, so the shared_ptr lives on the heap and is created and deleted by hand. Tasks
  // copy the shared_ptr, which lets an answer in progress outlive the Python object.
  PyObject_HEAD std::shared_ptr<RouteState>* state;
};

// Needs a non-null `state`, which `new_route` sets before it hands the object out.
RouteState& route_of(PyObject* self) {
  return **reinterpret_cast<RouteObject*>(self)->state;
}

void route_dealloc(PyObject* self) {
  // An unanswered request continues by itself once its last holder lets go.
  delete reinterpret_cast<RouteObject*>(self)->state;
  // Has to come after the delete above, since it frees the memory that holds the `state` pointer.
  free_instance(self);
}

// This getter and the ones below read const copies made at construction, so they need no lock and
// still work after the request has been answered.
PyObject* route_url(PyObject* self, void*) {
  return py_text(route_of(self).url).release();
}
PyObject* route_method(PyObject* self, void*) {
  return py_text(route_of(self).method).release();
}
PyObject* route_resource_type(PyObject* self, void*) {
  return py_text(route_of(self).resource_type).release();
}
PyObject* route_post_data(PyObject* self, void*) {
  const auto& data = route_of(self).post_data;
  // A request without a body gives None, while an empty body gives an empty str. Bytes that are
  // not UTF-8 come out as replacement characters.
  if (!data) Py_RETURN_NONE;
  return py_text(*data).release();
}
PyObject* route_headers(PyObject* self, void*) {
  // A new dict every time: changing it changes nothing else. Later duplicates win.
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : route_of(self).headers) {
    Ref k = py_text(name);
    Ref v = py_text(value);
    // PyDict_SetItem takes its own references, so `k` and `v` may drop theirs. Keys compare as
    // exact text: ("A", "1") and ("A", "2") give {"A": "2"}, while "A" and "a" stay two entries.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// `headers`: a dict of str to str, or a list of (name, value) pairs (which may repeat a name, as
// a response's Set-Cookie lines do). A header the browser would refuse raises ValueError here,
// before the route is touched, so the caller can still answer it.
std::optional<cdp::Headers> read_headers(PyObject* value, const char* function) {
  cdp::Headers out;
  // Checks and appends one pair. A false result comes with an exception set, and the callers below
  // then return nullopt, so a partly filled list is not handed on.
  auto add = [&](PyObject* key, PyObject* item) {
    auto k = as_str(key, function, "headers");
    if (!k) return false;
    auto v = as_str(item, function, "headers");
    if (!v) return false;
    if (auto fault = cdp::header_fault(*k, *v)) {
      value_error(*fault);
      return false;
    }
    out.emplace_back(std::move(*k), std::move(*v));
    return true;
  };
  if (PyDict_Check(value)) {
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its references and requires that the dict keep its keys during the walk;
    // `add` copies the text out and does not change the dict.
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!add(key, item)) return std::nullopt;
    }
    return out;
  }
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
      PyObject* pair = PyList_GetItem(value, i);
      // The pair must be a tuple: ("a", "b") passes, while the list ["a", "b"] raises TypeError.
      // The items fetched from it are borrowed, which is enough because `add` copies them.
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'headers' must hold (name, value) pairs",
                     function);
        return std::nullopt;
      }
      if (!add(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1))) return std::nullopt;
    }
    return out;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument 'headers' must be dict or list, not %s", function,
               type_name(value).c_str());
  return std::nullopt;
}

// `bytes` as they are, `str` as its UTF-8 bytes; nothing else.
std::optional<std::string> read_bytes(PyObject* value, const char* function, const char* argument) {
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // With a size pointer given, embedded NULs are accepted, so a binary body is copied whole.
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyUnicode_Check(value)) return as_str(value, function, argument);
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bytes or str, not %s", function,
               argument, type_name(value).c_str());
  return std::nullopt;
}

// Shared by fulfill, continue and abort, which differ only in the `answer` they pass. Both
// parameters are taken by value and so live in the coroutine frame: `state` survives the Python
// route being dropped, and the data captured in `answer` stays valid while the send is awaited. A
// failed send does not put the request back, so a second answer reports that the route is already
// handled.
template <class Answer>
Task<Outcome> answer_work(std::shared_ptr<RouteState> state, Answer answer) {
  // Taken before the answer goes out: a route whose answer started counts as handled.
  auto request = state->take();
  if (!request) co_return failure("Error", "route is already handled");
  auto sent = co_await answer(*request);
  if (!sent) co_return failure(sent.error());
  co_return none();
}

PyObject* route_fulfill(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
  static constexpr const char* kNames[] = {"status", "headers", "body"};
  PyObject* a[3];
  // With zero positional names, all three arguments are keyword-only. They are checked and
  // converted here, before the task exists, so a bad one raises straight from the call and leaves
  // the request in place for another answer.
  if (!bind("fulfill", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  cdp::Fulfill f;
  if (a[0] != nullptr && a[0] != Py_None) {
    if (!PyLong_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "fulfill() argument 'status' must be int, not %s",
                   type_name(a[0]).c_str());
      return nullptr;
    }
    int overflow = 0;
    // Two kinds of -1 have to be told apart: a failed conversion sets an exception, while a number
    // too large for long long sets `overflow` and no exception.
    const long long status = PyLong_AsLongLongAndOverflow(a[0], &overflow);
    if (status == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || status < 100 || status > 599) {
      // The message is built from the Python object, since on overflow `status` holds -1 and not
      // the number given. For 10**30 the text thus shows the full number, and 99 gives "status
      // must be between 100 and 599, not 99".
      Ref text(PyObject_Str(a[0]));
      if (!text) return nullptr;
      auto number = as_str(text.get(), "fulfill", "status");
      if (!number) return nullptr;
      return value_error("status must be between 100 and 599, not " + *number);
    }
    f.status = static_cast<std::uint16_t>(status);
  }
  if (a[1] != nullptr && a[1] != Py_None) {
    auto headers = read_headers(a[1], "fulfill");
    if (!headers) return nullptr;
    f.headers = std::move(*headers);
  }
  if (a[2] != nullptr && a[2] != Py_None) {
    auto body = read_bytes(a[2], "fulfill", "body");
    if (!body) return nullptr;
    f.body = std::move(*body);
  }
  // The defining class is the one whose method table holds this function, so its module is found
  // directly, without the climb that `module_of_type` makes.
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto answer = [f = std::move(f)](cdp::InterceptedRequest& r) { return r.fulfill(f); };
  return submit(module,
                answer_work(*reinterpret_cast<RouteObject*>(self)->state, std::move(answer)));
}

// The overrides of `continue_` and `fetch`, from their first four arguments.
std::optional<cdp::Overrides> read_overrides(PyObject* const* a, const char* function) {
  // A missing argument leaves its field unset, while an empty str, dict or bytes sets the field to
  // an empty value. The indexes rely on url, method, headers and post_data coming first, in that
  // order, in the name tables of both callers.
  cdp::Overrides o;
  if (a[0] != nullptr && a[0] != Py_None) {
    o.url = as_str(a[0], function, "url");
    if (!o.url) return std::nullopt;
  }
  if (a[1] != nullptr && a[1] != Py_None) {
    o.method = as_str(a[1], function, "method");
    if (!o.method) return std::nullopt;
  }
  if (a[2] != nullptr && a[2] != Py_None) {
    o.headers = read_headers(a[2], function);
    if (!o.headers) return std::nullopt;
  }
  if (a[3] != nullptr && a[3] != Py_None) {
    o.post_data = read_bytes(a[3], function, "post_data");
    if (!o.post_data) return std::nullopt;
  }
  return o;
}

PyObject* route_continue(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"url", "method", "headers", "post_data"};
  PyObject* a[4];
  if (!bind("continue_", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  auto o = read_overrides(a, "continue_");
  if (!o) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // The overrides move into the lambda, which `answer_work` then owns; `continue_with` gets them
  // from there, not from this function's stack.
  auto answer = [o = std::move(*o)](cdp::InterceptedRequest& r) { return r.continue_with(o); };
  return submit(module,
                answer_work(*reinterpret_cast<RouteObject*>(self)->state, std::move(answer)));
}

PyObject* route_abort(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"error_code"};
  PyObject* a[1];
  // One positional name and none required, so abort(), abort("timedout") and
  // abort(error_code="timedout") all bind; the first leaves the slot null and keeps the default
  // code.
  if (!bind("abort", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 0, a)) {
    return nullptr;
  }
  std::string code = "failed";
  if (a[0] != nullptr && a[0] != Py_None) {
    auto given = as_str(a[0], "abort", "error_code");
    if (!given) return nullptr;
    code = std::move(*given);
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // An unknown code fails after the request was taken: the route is handled, and the request,
  // dropped unanswered, continues by itself.
  auto answer = [c = std::move(code)](cdp::InterceptedRequest& r) { return r.abort(c); };
  return submit(module,
                answer_work(*reinterpret_cast<RouteObject*>(self)->state, std::move(answer)));
}

// The fetched response as (status, status_text, [(name, value), ...], body).
PyObject* new_fetched(const cdp::FetchedResponse& r) {
  // The list starts with null items that the loop fills in. On an early return the Ref frees the
  // partly filled list, which copes with the null items left over.
  Ref headers(PyList_New(static_cast<Py_ssize_t>(r.headers.size())));
  if (!headers) return nullptr;
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    Ref name = py_text(r.headers[i].first);
    Ref value = py_text(r.headers[i].second);
    if (!name || !value) return nullptr;
    // PyTuple_Pack adds its own references, so the Refs still release theirs. Repeated header
    // names stay separate pairs here, unlike in the dict that `route_headers` builds.
    PyObject* pair = PyTuple_Pack(2, name.get(), value.get());
    if (pair == nullptr) return nullptr;
    PyList_SetItem(headers.get(), static_cast<Py_ssize_t>(i), pair);  // steals `pair`
  }
  Ref status(PyLong_FromLong(r.status));
  Ref status_text = py_text(r.status_text);
  // The body stays bytes, with nothing decoded or replaced, while names, values and the status
  // text go through `py_text`.
  Ref body(PyBytes_FromStringAndSize(r.body.data(), static_cast<Py_ssize_t>(r.body.size())));
  if (!status || !status_text || !body) return nullptr;
  return PyTuple_Pack(4, status.get(), status_text.get(), headers.get(), body.get());
}

// The request is taken out for the fetch and put back however it ends (cancelled too), so the
// handler can still answer it; an answer tried meanwhile finds the route busy.
Task<Outcome> fetch_work(std::shared_ptr<RouteState> state, cdp::Overrides o,
                         runtime::Duration timeout) {
  std::optional<cdp::InterceptedRequest> request = state->take();
  if (!request) co_return failure("Error", "route is already handled");
  // Returns the request from its destructor, so success, failure and destruction of a suspended
  // coroutine take the same path. It is declared after `request` and is therefore destroyed first,
  // while `request` still holds its value. The `state` parameter outlives the locals, which keeps
  // the reference to the mutex good.
  struct PutBack {
    RouteState& state;
    std::optional<cdp::InterceptedRequest>& request;
    ~PutBack() {
      std::lock_guard lock(state.mutex);
      if (request) state.request.emplace(std::move(*request));
    }
  } put_back{*state, request};
  auto fetched = co_await request->fetch(std::move(o), timeout);
  if (!fetched) co_return failure(fetched.error());
  // The response moves into the lambda because `fetched` ends with the coroutine. It stays plain
  // C++ data until the outcome is called with the module state, and only then become Python
  // objects.
  co_return [r = std::move(*fetched)](const State&) { return new_fetched(r); };
}

PyObject* route_fetch(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"url", "method", "headers", "post_data", "timeout"};
  PyObject* a[5];
  if (!bind("fetch", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 0, 0, a)) {
    return nullptr;
  }
  auto o = read_overrides(a, "fetch");
  if (!o) return nullptr;
  // Milliseconds, as everywhere in the Python API; None: 30 s, 0: no limit.
  runtime::Duration timeout = std::chrono::seconds(30);
  if (a[4] != nullptr && a[4] != Py_None) {
    const double ms = PyFloat_AsDouble(a[4]);
    // -1.0 is also an ordinary value, so an exception has to be pending for it to mean failure; a
    // plain -1 goes on to the range check below.
    if (ms == -1.0 && PyErr_Occurred()) return nullptr;
    // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
    // refused along with negative numbers.
    if (!(ms >= 0)) return value_error("timeout must be a number of milliseconds, 0 or more");
    // Values above 1e12 ms, infinity included, count as no limit and so skip the cast, where they
    // might not fit the target duration. 1500 becomes 1.5 seconds; 0 becomes Duration::max().
    timeout = ms == 0 || ms > 1e12 ? runtime::Duration::max()
                                   : std::chrono::duration_cast<runtime::Duration>(
                                         std::chrono::duration<double, std::milli>(ms));
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module,
                fetch_work(*reinterpret_cast<RouteObject*>(self)->state, std::move(*o), timeout));
}

// Owns `request` by value, so returning early destroys it. Once the object is allocated, the
// request moves into a RouteState, which copies out the fields the getters show.
PyObject* new_route(const State& st, cdp::InterceptedRequest request) {
  auto* o = alloc_instance<RouteObject>(st.type(Class::Route));
  if (o == nullptr) return nullptr;  // the request continues by itself
  o->state = new std::shared_ptr<RouteState>(std::make_shared<RouteState>(std::move(request)));
  return reinterpret_cast<PyObject*>(o);
}

// ---- RouteStream ------------------------------------------------------------------------------

struct RouteQueue {
  explicit RouteQueue(runtime::Receiver<cdp::InterceptedRequest> r) : requests(std::move(r)) {}
  // Held by `next_route` for the whole wait, so overlapping next() calls take turns and do not
  // wait on the one receiver together.
  runtime::Mutex turn;
  runtime::Receiver<cdp::InterceptedRequest> requests;
};

struct RouteStreamObject {
  // A heap-held share, as in RouteObject. A pending `next_route` has its own copy, so collecting
  // the stream object during a wait does not free the receiver in use.
  PyObject_HEAD std::shared_ptr<RouteQueue>* queue;
};

void route_stream_dealloc(PyObject* self) {
  // Requests still queued are dropped with the queue, and each continues by itself.
  delete reinterpret_cast<RouteStreamObject*>(self)->queue;
  free_instance(self);
}

Task<Outcome> next_route(std::shared_ptr<RouteQueue> queue) {
  runtime::Mutex::Guard turn = co_await queue->turn.lock();
  // No time limit; a cancelled wait leaves the request queued.
  auto request = co_await queue->requests.recv();
  if (!request) co_return none();  // the page closed, or interception started again
  // Held by a shared pointer until delivery, so an outcome that is never run still releases it.
  auto held = std::make_shared<std::optional<cdp::InterceptedRequest>>(std::move(request));
  // `**held` goes through the shared pointer and then the optional. The move leaves an emptied
  // request behind, so this outcome can deliver a route once. The capture is const inside the
  // lambda but what it points to is not, which is why no `mutable` is needed.
  co_return [held](const State& st) { return new_route(st, std::move(**held)); };
}

PyObject* route_stream_next(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames) {
  // Both spans are empty, so the call exists to raise TypeError for an argument of either kind.
  if (!bind("next", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  return submit(module, next_route(*reinterpret_cast<RouteStreamObject*>(self)->queue));
}

// The frame stores only a reference to the lease, so the caller has to keep the lease alive until
// the task ends. The receiver goes into a RouteQueue before there is a Python object for it; if
// the outcome is dropped or the allocation fails, the last share of the queue goes and the
// receiver with it.
Task<Outcome> intercept_op(const core::PageLease& lease) {
  auto started = co_await lease.page().intercept(lease.config().action_timeout);
  if (!started) co_return failure(started.error());
  auto queue = std::make_shared<RouteQueue>(std::move(*started));
  co_return [queue](const State& st) -> PyObject* {
    auto* o = alloc_instance<RouteStreamObject>(st.type(Class::RouteStream));
    if (o == nullptr) return nullptr;
    // Adds the Python object's own share; the one captured by the lambda goes away with the
    // outcome.
    o->queue = new std::shared_ptr<RouteQueue>(queue);
    return reinterpret_cast<PyObject*>(o);
  };
}

// An unset `patterns` and an empty list are different values and are passed on as such. The lease
// is held by reference here too, while the patterns belong to the frame.
Task<Outcome> intercept_only_op(const core::PageLease& lease,
                                std::optional<std::vector<std::string>> patterns) {
  auto done =
      co_await lease.page().intercept_only(std::move(patterns), lease.config().action_timeout);
  if (!done) co_return failure(done.error());
  co_return none();
}

// Each docstring opens with a signature followed by "--" and a blank line, the form from which
// Python fills __text_signature__, so it should be kept in step with the name table of its
// function. The null entry ends the table.
PyMethodDef route_methods[] = {
    TAMBERLIND_METHOD("fulfill", route_fulfill,
                      "fulfill($self, *, status=None, headers=None, body=None)\n--\n\nAnswers "
                      "with a made-up response (`headers`: a dict, or a list of (name, value) "
                      "pairs). The status goes out with its standard reason "
                      "phrase, or its class's name (`Client Error` for 460). A header name must "
                      "be an HTTP token and a value must not hold CR, LF or NUL: ValueError "
                      "otherwise, and the route stays unanswered. If the browser refuses the "
                      "answer, the request fails with a network error and the refusal is "
                      "raised."),
    TAMBERLIND_METHOD("continue_", route_continue,
                      "continue_($self, *, url=None, method=None, headers=None, "
                      "post_data=None)\n--\n\nSends the request on, changed if asked; `headers` "
                      "replaces all of them and is checked as for `fulfill`."),
    TAMBERLIND_METHOD("abort", route_abort,
                      "abort($self, error_code=None)\n--\n\nFails the request with a network "
                      "error: `failed` (the default), `aborted`, `timedout`, `accessdenied`, "
                      "`connectionclosed`, `connectionreset`, `connectionrefused`, "
                      "`connectionaborted`, `connectionfailed`, `namenotresolved`, "
                      "`internetdisconnected`, `addressunreachable`, `blockedbyclient` or "
                      "`blockedbyresponse`."),
    TAMBERLIND_METHOD("fetch", route_fetch,
                      "fetch($self, *, url=None, method=None, headers=None, post_data=None, "
                      "timeout=None)\n--\n\nLets the browser send the request (changed as for "
                      "`continue_`) and waits up to `timeout`\nms (30 s; 0: no limit) for the "
                      "response: `(status, status_text, [(name, value), ...], body)`.\nThe "
                      "response waits for this route's answer: `fulfill` sends any response "
                      "in its place,\n`continue_()` lets it through, `abort` fails it. Once per "
                      "route."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef route_stream_methods[] = {
    TAMBERLIND_METHOD("next", route_stream_next,
                      "next($self)\n--\n\nThe next request, or `None` once the page closed."),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only: assigning to one raises AttributeError.
PyGetSetDef route_getset[] = {
    {"url", route_url, nullptr, nullptr, nullptr},
    {"method", route_method, nullptr, nullptr, nullptr},
    {"headers", route_headers, nullptr, nullptr, nullptr},
    {"post_data", route_post_data, nullptr, nullptr, nullptr},
    {"resource_type", route_resource_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot route_slots[] = {
    {Py_tp_doc, const_cast<char*>("A paused request, which `tamberlind.async_api` wraps in its "
                                  "own route and request objects.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(route_dealloc)},
    {Py_tp_methods, route_methods},
    {Py_tp_getset, route_getset},
    {0, nullptr},
};

PyType_Slot route_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Requests `page.route` intercepted, in order.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(route_stream_dealloc)},
    {Py_tp_methods, route_stream_methods},
    {0, nullptr},
};

// An instance constructed from Python would have a null `state` or `queue`, which the methods
// dereference without a check. Refusing instantiation leaves `new_route` and `intercept_op` as the
// makers, and both set the pointer.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

PyObject* page_intercept(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                         size_t nargs, PyObject* kwnames) {
  if (!bind("_intercept", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // Hands over the operation itself, not a started task; `intercept_op` needs a lease, which it
  // receives as its parameter.
  return submit(module, run(page_slot_of(self), &intercept_op));
}

PyObject* page_intercept_only(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                              size_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"patterns"};
  PyObject* a[1];
  // The one argument is required but may be None: leaving it out raises TypeError, while an
  // explicit None stays in the slot as Py_None and leaves `patterns` unset.
  if (!bind("_intercept_only", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  std::optional<std::vector<std::string>> patterns;
  if (a[0] != nullptr && a[0] != Py_None) {
    if (!PyList_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "_intercept_only() argument 'patterns' must be list, not %s",
                   type_name(a[0]).c_str());
      return nullptr;
    }
    // Engaged before the loop so that an empty list gives an empty vector and is not mistaken for
    // None.
    patterns.emplace();
    for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) {
      auto pattern = as_str(PyList_GetItem(a[0], i), "_intercept_only", "patterns");
      if (!pattern) return nullptr;
      patterns->push_back(std::move(*pattern));
    }
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  // A plain function that returns a task, not a coroutine itself. `p` is copied into the parameter
  // of `intercept_only_op`, so the running task does not reach back into the lambda's captures.
  auto op = [p = std::move(patterns)](const core::PageLease& lease) -> Task<Outcome> {
    return intercept_only_op(lease, p);
  };
  return submit(module, run(page_slot_of(self), std::move(op)));
}

// The size given here is what the type's allocator reserves, so it has to match the struct that
// `alloc_instance` is used with for the same class.
PyType_Spec route_spec = {"tamberlind._native.Route", sizeof(RouteObject), 0, kFlags, route_slots};
PyType_Spec route_stream_spec = {"tamberlind._native.RouteStream", sizeof(RouteStreamObject), 0,
                                 kFlags, route_stream_slots};

}  // namespace tamberlind::python
