// The page's raw browser events and commands, for the Python layer that builds listeners,
// requests and responses, dialogs and cookies on them: `EventStream` and the `Page` methods
// `_events`, `_send` and `_take_dialogs`.
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {
namespace {

using runtime::Task;

// One subscription; calls of `next` take turns.
struct EventSubscription final : Backlog {
  explicit EventSubscription(runtime::Receiver<cdp::CdpEvent> e) : events(std::move(e)) {}
  std::uint64_t sent() const override { return events.sent(); }
  // Held by `next_event` across its `recv`, so of two overlapping calls the second starts
  // receiving only once the first has its event or has seen the end.
  runtime::Mutex turn;
  runtime::Receiver<cdp::CdpEvent> events;
};

// CPython allocates this struct by size and runs no C++ constructor, so the shared pointer lives
// on the heap behind a raw pointer that `page_events` sets and the deallocator deletes.
struct EventStreamObject {
  PyObject_HEAD std::shared_ptr<EventSubscription>* subscription;
};

void event_stream_dealloc(PyObject* self) {
  // Dropping the receiver ends the subscription; the page forgets it on its next event.
  auto* subscription = reinterpret_cast<EventStreamObject*>(self)->subscription;
  (*subscription)->close();  // its reader is gone: calls no longer wait for it
  // This drops only the object's own share. A `next_event` still waiting holds a copy of the
  // shared pointer, so the subscription lasts until that coroutine ends.
  delete subscription;
  free_instance(self);
}

// `(method, params, session)`; the session is None for the browser's own events.
PyObject* event_tuple(const State& st, const cdp::CdpEvent& event) {
  // Null params are sent on as an empty object, so listeners need no special case for events
  // without any. If one conversion fails, the references already made are released by their
  // `Ref`s.
  Ref method = py_text(event.method);
  Ref params = from_json(st, event.params.is_null() ? cdp::Json::object() : event.params);
  Ref session = event.session ? py_text(*event.session) : Ref::borrow(Py_None);
  if (!method || !params || !session) return nullptr;
  // `PyTuple_Pack` takes references of its own, so the three `Ref`s may release theirs on return.
  return PyTuple_Pack(3, method.get(), params.get(), session.get());
}

Task<Outcome> next_event(std::shared_ptr<EventSubscription> s) {
  runtime::Mutex::Guard turn = co_await s->turn.lock();
  // No time limit; a cancelled wait leaves the event queued for the next call.
  auto event = co_await s->events.recv();
  if (!event) {
    s->close();
    co_return none();  // the page closed
  }
  // Handed over is not yet dispatched: the event is added to the done count by the `acknowledge`
  // of a later `next`, or the wait is ended by `close`. Until then ordered calls whose target
  // includes it keep waiting.
  s->handed();
  // The event is moved into a function that builds the tuple later, when it is given the module
  // state; the coroutine itself makes no Python objects.
  co_return [e = std::move(*event)](const State& st) { return event_tuple(st, e); };
}

PyObject* event_stream_next(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            size_t nargs, PyObject* kwnames) {
  if (!bind("next", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  auto& subscription = *reinterpret_cast<EventStreamObject*>(self)->subscription;
  // Asking for the next event means the ones handed over before have been dispatched.
  subscription->acknowledge();
  // The acknowledgement above is made in the call itself and not inside the coroutine, so it takes
  // effect even if the new task first has to wait for its turn.
  return submit(module, next_event(subscription));
}

// The lease is held by reference and must outlive the coroutine. The other arguments are taken by
// value, so they stay valid across the awaits whatever the caller does with its own.
Task<Outcome> send_op(const core::PageLease& lease, std::string method, cdp::Json params,
                      std::optional<std::string> session, bool to_browser) {
  const auto timeout = lease.config().action_timeout;
  cdp::Result<cdp::Json> answer;
  // A browser command goes out with no session at all, so `session` has no effect on this branch.
  // Params that already name a `browserContextId` keep it.
  if (to_browser) {
    // Browser-wide commands act on the page's own context unless told otherwise.
    if (params.is_object() && !params.contains("browserContextId")) {
      params["browserContextId"] = lease.context_id();
    }
    answer =
        co_await lease.browser()->call(std::move(method), std::move(params), std::nullopt, timeout);
  } else {
    // Named first: a temporary in an awaited full-expression is destroyed twice (GCC 12).
    std::optional<std::string> target = std::move(session);
    // Without an explicit session the command goes to the page's own, so a caller names one only
    // to reach something else, such as a popup or a worker.
    if (!target) target = lease.page().session_id();
    answer = co_await lease.browser()->call(std::move(method), std::move(params), std::move(target),
                                            timeout);
  }
  if (!answer) co_return failure(answer.error());
  co_return [v = std::move(*answer)](const State& st) { return from_json(st, v).release(); };
}

PyObject* event_stream_detach(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                              PyObject* kwnames) {
  // Closing only marks the backlog: the receiver stays subscribed, and a later `next` can still
  // deliver events. A second `detach` changes nothing, as the flag is already set.
  if (!bind("detach", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) return nullptr;
  (*reinterpret_cast<EventStreamObject*>(self)->subscription)->close();
  Py_RETURN_NONE;
}

PyMethodDef event_stream_methods[] = {
    TAMBERLIND_METHOD("next", event_stream_next,
                      "next($self)\n--\n\nThe next event as `(method, params, session)`, or "
                      "`None` once the page closed."),
    TAMBERLIND_METHOD("detach", event_stream_detach,
                      "detach($self)\n--\n\nThe page's calls stop waiting for this stream's "
                      "reader (an `ordered`\nstream whose reader's loop no longer runs)."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Raw browser events of a page, its popups and its frames.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_stream_dealloc)},
    {Py_tp_methods, event_stream_methods},
    {0, nullptr},
};

}  // namespace

// The page's lease for a synchronous method, or "page closed" raised. Never waits: a `close`
// that holds or awaits the lock means closed.
const core::PageLease* open_lease(const std::shared_ptr<PageSlot>& slot,
                                  std::optional<runtime::RwLock::ReadGuard>& guard) {
  // The guard is stored in the caller's variable because the returned pointer leads into the slot.
  // It may be used only while that guard is held, so callers finish with the lease before they
  // reset the guard or return.
  guard = slot->lock.try_read();
  if (!guard || !slot->lease) {
    Ref exc = make_error("Error", "page closed");
    // `PyErr_SetObject` takes its own references, so `exc` can be released here. If `make_error`
    // gave nothing, there is no object to raise and this step is skipped.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  }
  return &*slot->lease;
}

PyObject* page_events(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"methods", "ordered"};
  PyObject* a[2];
  if (!bind("_events", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  bool ordered = false;
  // Arguments left out arrive as null entries, which is why each optional one is tested before it
  // is converted. Here a missing `ordered` keeps the default, false.
  if (a[1] != nullptr) {
    auto flag = as_bool(a[1], "_events", "ordered");
    if (!flag) return nullptr;
    ordered = *flag;
  }
  // The loop below uses `PyList_Size` and `PyList_GetItem`, which accept lists only, so other
  // sequences such as tuples are refused here with a clear message.
  if (!PyList_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "_events() argument 'methods' must be list, not %s",
                 type_name(a[0]).c_str());
    return nullptr;
  }
  std::vector<std::string> methods;
  for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) {
    // `PyList_GetItem` lends its reference, so there is nothing to release; the text is copied
    // into a C++ string at once.
    auto method = as_str(PyList_GetItem(a[0], i), "_events", "methods");
    if (!method) return nullptr;
    methods.push_back(std::move(*method));
  }
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  std::optional<runtime::RwLock::ReadGuard> guard;
  const auto& slot = page_slot_of(self);
  const core::PageLease* lease = open_lease(slot, guard);
  if (lease == nullptr) return nullptr;
  auto subscription = std::make_shared<EventSubscription>(lease->subscribe_events(methods));
  // The lock is needed only while the lease is in use. Letting it go here means that registering
  // the stream and allocating the object do not hold up a `close`.
  guard.reset();
  // The order keeps a weak pointer only. The Python object made below becomes the owner, so once
  // it is gone the entry expires; if the allocation fails, the subscription ends with this
  // function.
  if (ordered) slot->events.add(subscription);
  auto* o = alloc_instance<EventStreamObject>(state_of(module).type(Class::EventStream));
  if (o == nullptr) return nullptr;
  o->subscription = new std::shared_ptr<EventSubscription>(std::move(subscription));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* page_send(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                    PyObject* kwnames) {
  static constexpr const char* kNames[] = {"method", "params", "session", "browser"};
  PyObject* a[4];
  if (!bind("_send", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 1, a)) {
    return nullptr;
  }
  auto method = as_str(a[0], "_send", "method");
  if (!method) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  const State& st = state_of(module);
  cdp::Json params = cdp::Json::object();
  if (a[1] != nullptr) {
    auto converted = to_json(st, a[1]);
    if (!converted) return nullptr;
    params = std::move(*converted);
  }
  std::optional<std::string> session;
  if (a[2] != nullptr) {
    session = as_str(a[2], "_send", "session");
    if (!session) return nullptr;
  }
  bool to_browser = false;
  if (a[3] != nullptr) {
    auto flag = as_bool(a[3], "_send", "browser");
    if (!flag) return nullptr;
    to_browser = *flag;
  }
  // The lambda's captures are const, so `send_op` receives copies and owns them for the length of
  // its run, without relying on the lambda staying alive.
  auto op = [m = std::move(*method), p = std::move(params), s = std::move(session), to_browser](
                const core::PageLease& lease) { return send_op(lease, m, p, s, to_browser); };
  // Unordered: the listeners' own reader sends commands while it dispatches an event.
  return submit(module, run_unordered(page_slot_of(self), std::move(op)));
}

PyObject* page_take_dialogs(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                            PyObject* kwnames) {
  static constexpr const char* kNames[] = {"take"};
  PyObject* a[1];
  if (!bind("_take_dialogs", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 1, 1, a)) {
    return nullptr;
  }
  // Leaving `take` out means false, so a bare call hands dialogs back from the caller.
  auto take = as_bool(a[0] == nullptr ? Py_False : a[0], "_take_dialogs", "take");
  if (!take) return nullptr;
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  // The setting is keyed by the lease's browser context, not by this one page.
  lease->browser()->set_dialogs_to_caller(lease->context_id(), *take);
  Py_RETURN_NONE;
}

PyObject* page_session_id(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                          PyObject* kwnames) {
  if (!bind("_session_id", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  // The string is built while `guard` is still held, since the session id is read through the
  // lease.
  return py_text(lease->page().session_id()).release();
}

PyObject* page_target_id(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                         PyObject* kwnames) {
  if (!bind("_target_id", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  return py_text(lease->page().target_id()).release();
}

PyObject* page_workers(PyObject* self, PyTypeObject*, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
  if (!bind("_workers", args, static_cast<Py_ssize_t>(nargs), kwnames, {}, 0, 0, {})) {
    return nullptr;
  }
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  const cdp::CdpPage& page = lease->page();
  // The lookup is by browser context, so workers started by other pages of the same context are
  // listed too. The result is kept in a local, and the loop walks that fixed list.
  const auto workers = page.browser()->workers_in_context(page.context_id());
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& worker : workers) {
    Ref id = py_text(worker.target_id);
    Ref url = py_text(worker.url);
    Ref session = py_text(worker.session);
    if (!id || !url || !session) return nullptr;
    Ref item(PyTuple_Pack(3, id.get(), url.get(), session.get()));
    // `PyList_Append` adds a reference of its own, so `item` may release its one each round. On
    // failure the half-filled list is dropped and the exception stays set.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* page_popup(PyObject* self, PyTypeObject* defining, PyObject* const* args, size_t nargs,
                     PyObject* kwnames) {
  static constexpr const char* kNames[] = {"target_id", "session_id"};
  PyObject* a[2];
  if (!bind("_popup", args, static_cast<Py_ssize_t>(nargs), kwnames, kNames, 2, 2, a)) {
    return nullptr;
  }
  auto target = as_str(a[0], "_popup", "target_id");
  if (!target) return nullptr;
  auto session = as_str(a[1], "_popup", "session_id");
  if (!session) return nullptr;
  PyObject* module = PyType_GetModule(defining);
  if (module == nullptr) return nullptr;
  std::optional<runtime::RwLock::ReadGuard> guard;
  const core::PageLease* lease = open_lease(page_slot_of(self), guard);
  if (lease == nullptr) return nullptr;
  // The popup gets a lease of its own, separate from the one in this page's slot, so the lock can
  // be released before the new Python object is made.
  core::PageLease popup = lease->adopt_popup(std::move(*target), std::move(*session));
  guard.reset();
  return new_lease(state_of(module), std::move(popup));
}

// Python code cannot create an `EventStream` itself; `page_events` makes them. The methods and the
// deallocator rely on this, as they follow the subscription pointer without a check.
PyType_Spec event_stream_spec = {"tamberlind._native.EventStream", sizeof(EventStreamObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 event_stream_slots};

}  // namespace tamberlind::python
