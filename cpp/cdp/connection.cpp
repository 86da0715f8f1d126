/*
 * Carries commands to a browser and brings back answers and events, through two tasks that share
 * an Inbound. A call registers a Pending entry under a fresh id, queues its text for run_writer
 * and waits on a oneshot; run_reader passes valid UTF-8 texts to dispatch, which settles the entry
 * with that id or hands an event to fanout. pending_mutex guards calls and crashed sessions,
 * subscribers_mutex the queues, observers and ended flag; replies are sent with pending_mutex
 * released. When reading ends, the order is fixed: mark dead, fail the waiting calls, then deliver
 * the final event.
 */
#include "cdp/connection.hpp"

#include <cstring>

#include "runtime/log.hpp"
#include "runtime/result.hpp"

namespace tamberlind::cdp {
namespace {

using runtime::Level;
using runtime::Task;
using runtime::Unit;

constexpr std::string_view kLogTarget = "tamberlind_cdp::connection";

// Texts queued together go out in one write; past this size a batch is written as it stands.
constexpr std::size_t kWriteBatchBytes = 1 << 20;

Error connection_closed() {
  return Error::devtools("connection closed");
}

// Every event for this browser has been delivered: the observers and then each subscriber get
// the final event, and the subscribers close after it.
void end_subscribers(Inbound& in) {
  CdpEvent last{std::string(kDisconnected), Json::object(), std::nullopt};
  // Both vectors are declared outside the locked block, so the swapped-out senders and weak
  // pointers are destroyed only after subscribers_mutex is released.
  std::vector<Inbound::Subscriber> closing;
  std::vector<std::weak_ptr<EventObserver>> observers;
  {
    std::lock_guard lock(in.subscribers_mutex);
    for (const auto& weak : in.observers) {
      // Observers run under subscribers_mutex here and in fanout. One that called subscribe or
      // observe on the same connection from its callback would deadlock, since the mutex is not
      // recursive.
      if (auto observer = weak.lock()) observer->observe(last);
    }
    for (auto& s : in.subscribers) s.sender.send(last);
    // Set under the same lock as the final sends, so a concurrent subscribe either finds its entry
    // in the list served above or sees `ended` and sends the final event itself.
    in.ended = true;
    closing.swap(in.subscribers);
    observers.swap(in.observers);
  }
}

// Swaps the whole map out under the lock and replies afterwards, so a woken caller that goes on to
// erase its own entry does not contend with this loop; that erase then finds nothing, which is
// harmless.
void fail_all(Inbound& in) {
  std::unordered_map<std::uint64_t, Pending> taken;
  {
    std::lock_guard lock(in.pending_mutex);
    taken.swap(in.pending);
  }
  for (auto& [id, pending] : taken)
    std::move(pending.reply).send(std::unexpected(connection_closed()));
}

Task<> run_writer(runtime::Receiver<std::string> outgoing, std::unique_ptr<MessageWriter> writer) {
  std::vector<std::string> batch;
  // Waits for the first text only; the inner loop takes what is already queued without waiting, so
  // a lone command is not held back to fill a batch.
  while (auto text = co_await outgoing.recv()) {
    batch.clear();
    std::size_t bytes = text->size();
    batch.push_back(std::move(*text));
    // The size is tested before a text is added, so a batch can pass the limit by its last text:
    // at 1,000,000 bytes a further text of 500,000 is still taken, and the batch goes out with
    // 1,500,000.
    while (bytes < kWriteBatchBytes) {
      auto more = outgoing.try_recv();
      if (!more) break;
      bytes += more->size();
      batch.push_back(std::move(*more));
    }
    // On failure the queue's reading end goes with this task, so later calls see "writer gone".
    if (!co_await writer->write(batch)) co_return;
  }
  // Every connection handle is gone: dropping the writer closes the command pipe.
}

Task<> run_reader(std::shared_ptr<Inbound> inbound, std::unique_ptr<MessageReader> reader) {
  while (auto message = co_await reader->read()) {
    // A text with broken UTF-8 is logged and skipped, and so is one that dispatch rejects below;
    // neither ends the connection.
    if (auto fault = utf8_error(*message)) {
      runtime::log(Level::Warn, kLogTarget, "cdp pipe: invalid utf-8", {{"error", *fault}});
      continue;
    }
    if (auto done = dispatch(*inbound, *message); !done) {
      runtime::log(Level::Warn, kLogTarget, "cdp dispatch", {{"error", done.error().to_string()}});
    }
  }
  reader.reset();
  // Marked before the waiting calls are failed, so that a caller retrying as soon as its call
  // fails is turned away at once. The final event comes last, when those calls have their error
  // already.
  inbound->dead.store(true);
  fail_all(*inbound);
  end_subscribers(*inbound);
}

Error crashed_call(std::string_view method) {
  return Error::target_crashed("no answer to " + std::string(method));
}

// Removes the calls in flight on `session`; `in.pending_mutex` is held.
std::vector<Pending> take_pending(Inbound& in, const std::string& session) {
  std::vector<Pending> taken;
  for (auto it = in.pending.begin(); it != in.pending.end();) {
    // A call sent without a session holds an empty optional, which never equals a string, so calls
    // to the browser itself are left in place.
    if (it->second.session == session) {
      taken.push_back(std::move(it->second));
      it = in.pending.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Registers a call for its answer; refused when its session's target has crashed.
std::optional<Error> register_call(Inbound& in, std::uint64_t id, const std::string& method,
                                   const std::optional<std::string>& session, std::size_t bytes,
                                   runtime::OneshotSender<Result<Json>> reply) {
  {
    // The crash check and the insertion share one lock with fail_session. Split in two, a call
    // could pass the check, miss the sweep and then wait out its whole timeout.
    std::lock_guard lock(in.pending_mutex);
    if (session && !in.crashed.empty() && in.crashed.contains(*session)) {
      return crashed_call(method);
    }
    in.pending.emplace(id, Pending{method, session, std::move(reply)});
  }
  // Every round trip, for anyone tracing what an operation costs.
  if (runtime::log_enabled(Level::Debug)) {
    runtime::log(Level::Debug, kLogTarget, "cdp command",
                 {{"method", method},
                  {"session", session ? std::string_view(*session) : ""},
                  {"bytes", std::to_string(bytes)}});
  }
  return std::nullopt;
}

// An optional string member: absent and null both read as nothing.
Result<std::optional<std::string>> member_string(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        Error::json(std::string("incoming member `") + key + "` is not a string"));
  }
  // Moves the string out of the parsed message, so a given member can be read this way only once.
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

// Shared by the copies of a Connection and by its running calls. The tasks do not hold it: once
// the last owner goes, the outgoing sender goes too, run_writer's queue ends and the writer is
// dropped.
struct Connection::State {
  runtime::Sender<std::string> outgoing;
  std::shared_ptr<Inbound> inbound;
  // Starts at 1, which leaves 0 as the id of batch entries not yet reached; ForgetAll relies on no
  // real call having it.
  std::atomic<std::uint64_t> next_id{1};

  State(runtime::Sender<std::string> out, std::shared_ptr<Inbound> in)
      : outgoing(std::move(out)), inbound(std::move(in)) {}
};

// Builds the shared state and hands out the far ends, so that the caller decides what drains the
// queue and feeds dispatch; from_transport gives them to the two tasks.
Connection::Opened Connection::open() {
  auto [tx, rx] = runtime::channel<std::string>();
  auto inbound = std::make_shared<Inbound>();
  return Opened{Connection(std::make_shared<State>(std::move(tx), inbound)), std::move(rx),
                inbound};
}

Connection Connection::from_transport(Transport transport) {
  auto opened = open();
  runtime::spawn("cdp writer", run_writer(std::move(opened.outgoing), std::move(transport.writer)));
  runtime::spawn("cdp reader", run_reader(opened.inbound, std::move(transport.reader)));
  return std::move(opened.connection);
}

Result<Connection> Connection::from_pipes(int write_fd, int read_fd) {
  auto transport = pipe_transport(write_fd, read_fd);
  if (!transport) return std::unexpected(std::move(transport).error());
  return from_transport(std::move(*transport));
}

Task<Result<Json>> Connection::call(std::string method, Json params,
                                    std::optional<std::string> session, Duration timeout) const {
  // The task holds the state itself, so it does not depend on this handle outliving it.
  return call_on(state_, std::move(method), std::move(params), std::move(session), timeout);
}

Task<Result<Json>> Connection::call_on(std::shared_ptr<State> state, std::string method,
                                       Json params, std::optional<std::string> session,
                                       Duration timeout) {
  // The reference stays valid across the waits because the coroutine owns `state` as a parameter,
  // and the state keeps the Inbound alive.
  Inbound& in = *state->inbound;
  if (in.dead.load()) co_return std::unexpected(connection_closed());

  const std::uint64_t id = state->next_id.fetch_add(1);
  auto text = render_command(id, method, params, session);
  if (!text) co_return std::unexpected(std::move(text).error());

  auto [reply, answer] = runtime::oneshot<Result<Json>>();
  // The entry has to exist before the text is queued. The reader runs independently, and an answer
  // arriving before the registration would find no entry and be discarded.
  if (auto refused = register_call(in, id, method, session, text->size(), std::move(reply))) {
    co_return std::unexpected(std::move(*refused));
  }
  // However this call ends (timeout, cancellation, failure), its entry must not outlive it.
  struct Forget {
    Inbound& in;
    std::uint64_t id;
    // Runs on each way out of the coroutine. After a normal answer dispatch has removed the entry
    // already and the erase does nothing; after a timeout it is what makes a late answer find no
    // entry.
    ~Forget() {
      std::lock_guard lock(in.pending_mutex);
      in.pending.erase(id);
    }
  } forget{in, id};

  if (!state->outgoing.send(std::move(*text))) {
    co_return std::unexpected(Error::devtools("writer gone"));
  }
  // The outcome has three layers: an empty outer optional is the timeout, an empty inner one means
  // the wait ended without a reply, and the innermost Result is the browser's answer or error.
  auto outcome = co_await runtime::with_timeout(answer.wait(), timeout);
  if (!outcome) co_return std::unexpected(cdp::timeout(method, runtime::duration_ms(timeout)));
  if (!*outcome) co_return std::unexpected(Error::devtools("cancelled"));
  co_return std::move(**outcome);
}

Task<std::vector<Result<Json>>> Connection::call_batch(std::vector<Command> commands,
                                                       std::optional<std::string> session,
                                                       Duration timeout) const {
  return call_batch_on(state_, std::move(commands), std::move(session), timeout);
}

Task<std::vector<Result<Json>>> Connection::call_batch_on(std::shared_ptr<State> state,
                                                          std::vector<Command> commands,
                                                          std::optional<std::string> session,
                                                          Duration timeout) {
  Inbound& in = *state->inbound;
  std::vector<Result<Json>> results;
  results.reserve(commands.size());
  if (in.dead.load()) {
    // Keeps the promise of one result per command even when nothing is sent.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      results.emplace_back(std::unexpected(connection_closed()));
    }
    co_return results;
  }

  // Register and queue every command before waiting for any, so they go out back to back.
  struct Sent {
    std::uint64_t id = 0;
    std::optional<runtime::OneshotReceiver<Result<Json>>> answer;
    std::optional<Error> failure;
  };
  // Sized up front, so the entries stay put while they are filled, and entry i belongs to command
  // i throughout.
  std::vector<Sent> sent(commands.size());
  struct ForgetAll {
    Inbound& in;
    std::vector<Sent>& sent;
    // Declared after `sent`, so it runs while the ids still exist. If the batch stops partway,
    // untouched entries have id 0 and erase nothing.
    ~ForgetAll() {
      std::lock_guard lock(in.pending_mutex);
      for (const auto& s : sent) in.pending.erase(s.id);
    }
  } forget{in, sent};

  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto& cmd = commands[i];
    Sent& s = sent[i];
    s.id = state->next_id.fetch_add(1);
    auto text = render_command(s.id, cmd.method, cmd.params, session);
    if (!text) {
      // A command that cannot be sent records its failure and the loop goes on, so one bad command
      // costs the others nothing and its error appears at its own position.
      s.failure.emplace(std::move(text).error());
      continue;
    }
    auto [reply, answer] = runtime::oneshot<Result<Json>>();
    if (auto refused =
            register_call(in, s.id, cmd.method, session, text->size(), std::move(reply))) {
      s.failure.emplace(std::move(*refused));
      continue;
    }
    if (!state->outgoing.send(std::move(*text))) {
      s.failure.emplace(Error::devtools("writer gone"));
      continue;
    }
    s.answer.emplace(std::move(answer));
  }

  // One deadline is shared by the whole batch, so waiting in order does not add the timeouts up:
  // with 30 seconds and a first answer after 20, the second has at most 10 left.
  const auto deadline = runtime::deadline_after(timeout);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Sent& s = sent[i];
    if (s.failure) {
      results.emplace_back(std::unexpected(std::move(*s.failure)));
      continue;
    }
    std::optional<std::optional<Result<Json>>> outcome;
    if (!deadline) {
      // With no deadline the outer layer is always filled, so the checks below serve both branches
      // and cannot report a timeout here.
      outcome.emplace(co_await s.answer->wait());
    } else {
      // Once the deadline has passed, the difference is negative and is raised to zero.
      const auto left = std::max(runtime::Duration::zero(), *deadline - runtime::Clock::now());
      outcome = co_await runtime::with_timeout(s.answer->wait(), left);
    }
    if (!outcome) {
      results.emplace_back(
          std::unexpected(cdp::timeout(commands[i].method, runtime::duration_ms(timeout))));
    } else if (!*outcome) {
      results.emplace_back(std::unexpected(Error::devtools("cancelled")));
    } else {
      results.push_back(std::move(**outcome));
    }
  }
  co_return results;
}

EventStream Connection::subscribe_unbounded() const {
  return subscribe(std::nullopt);
}

EventStream Connection::subscribe_session(std::string session) const {
  return subscribe(std::move(session));
}

EventStream Connection::subscribe(std::optional<std::string> session) const {
  auto [tx, rx] = runtime::channel<CdpEvent>();
  Inbound& in = *state_->inbound;
  std::lock_guard lock(in.subscribers_mutex);
  // When `ended` is set nothing will be sent from the list any more, so the sender is not stored.
  // It is destroyed on return, which closes the queue behind the one event.
  if (in.ended) {
    // Too late for any event but the last one; the queue ends right after it.
    tx.send(CdpEvent{std::string(kDisconnected), Json::object(), std::nullopt});
  } else {
    in.subscribers.push_back(Inbound::Subscriber{std::move(session), std::move(tx)});
  }
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(rx);
}

void Connection::observe(std::weak_ptr<EventObserver> observer) const {
  Inbound& in = *state_->inbound;
  std::lock_guard lock(in.subscribers_mutex);
  if (!in.ended) {
    in.observers.push_back(std::move(observer));
  } else if (auto late = observer.lock()) {
    // Too late for any event but the last one.
    late->observe(CdpEvent{std::string(kDisconnected), Json::object(), std::nullopt});
  }
}

bool Connection::is_dead() const {
  return state_->inbound->dead.load();
}

// Sets the flag alone. The reader keeps running, so events still reach subscribers and answers
// still reach the calls already waiting.
void Connection::mark_dead() const {
  state_->inbound->dead.store(true);
}

void Connection::fail_session(const std::string& session) const {
  Inbound& in = *state_->inbound;
  std::vector<Pending> failing;
  {
    std::lock_guard lock(in.pending_mutex);
    // A second report for the same session stops here. Its calls were swept the first time, and
    // register_call has refused new ones since.
    if (!in.crashed.insert(session).second) return;
    failing = take_pending(in, session);
  }
  runtime::log(Level::Debug, kLogTarget, "session failed",
               {{"session", session}, {"calls", std::to_string(failing.size())}});
  for (auto& p : failing) std::move(p.reply).send(std::unexpected(crashed_call(p.method)));
}

bool Connection::session_failed(const std::string& session) const {
  Inbound& in = *state_->inbound;
  std::lock_guard lock(in.pending_mutex);
  return in.crashed.contains(session);
}

// Unlike fail_session this leaves no mark in `crashed`, so later calls on the session are still
// sent and the browser answers them.
void Connection::session_detached(const std::string& session) const {
  Inbound& in = *state_->inbound;
  std::vector<Pending> failing;
  {
    std::lock_guard lock(in.pending_mutex);
    failing = take_pending(in, session);
  }
  for (auto& p : failing) {
    std::move(p.reply).send(std::unexpected(Error::cdp(p.method, "session detached")));
  }
}

Result<Unit> dispatch(Inbound& in, std::string_view text) {
  Json msg;
  try {
    // Chromium escapes a lone UTF-16 surrogate of a JavaScript string as it stands, which no
    // strict JSON reader accepts; such a message would be lost, and the call waiting for it
    // with it.
    if (auto repaired = replace_lone_surrogates(text)) {
      msg = Json::parse(*repaired);
    } else {
      msg = Json::parse(text);
    }
  } catch (const Json::exception& e) {
    return std::unexpected(Error::json(e.what()));
  }
  if (!msg.is_object())
    return std::unexpected(Error::json("incoming message is not a JSON object"));

  auto id_it = msg.find("id");
  // A non-null `id` makes the message an answer, even if it also has a `method`; an absent or null
  // one makes it an event.
  if (id_it != msg.end() && !id_it->is_null()) {
    if (!id_it->is_number_unsigned()) {
      return std::unexpected(Error::json("incoming member `id` is not an unsigned integer"));
    }
    const auto id = id_it->get<std::uint64_t>();
    std::optional<Pending> pending;
    {
      // The entry is taken out under the lock, so an answer and a concurrent fail_session, timeout
      // or shutdown cannot both settle one call. The reply itself is sent after the lock is
      // released.
      std::lock_guard lock(in.pending_mutex);
      if (auto it = in.pending.find(id); it != in.pending.end()) {
        pending.emplace(std::move(it->second));
        in.pending.erase(it);
      }
    }
    if (!pending) return Unit{};  // the call timed out or never existed
    // The presence of `error` decides. If it holds no string `message`, the call fails with the
    // generic text above.
    if (auto err = msg.find("error"); err != msg.end()) {
      std::string message = "cdp error";
      if (err->is_object()) {
        if (auto m = err->find("message"); m != err->end() && m->is_string()) {
          message = m->get<std::string>();
        }
      }
      std::move(pending->reply)
          .send(std::unexpected(Error::cdp(pending->method, std::move(message))));
    } else {
      // Stays null when the answer has no `result`, and the call still succeeds.
      Json result;
      if (auto r = msg.find("result"); r != msg.end()) result = std::move(*r);
      std::move(pending->reply).send(std::move(result));
    }
    return Unit{};
  }

  TRY(auto method, member_string(msg, "method"));
  TRY(auto session, member_string(msg, "sessionId"));
  // A message with neither an id nor a method is ignored and counts as handled.
  if (!method) return Unit{};

  if (runtime::log_enabled(Level::Debug)) {
    runtime::log(Level::Debug, kLogTarget, "cdp event",
                 {{"method", *method}, {"session", session ? std::string_view(*session) : ""}});
  }
  Json params;
  if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);
  fanout(in, CdpEvent{std::move(*method), std::move(params), std::move(session)});
  return Unit{};
}

void fanout(Inbound& in, CdpEvent event) {
  // Held through the whole delivery, so subscribers joining meanwhile wait for the next event and
  // queues receive events in the order they were read.
  std::lock_guard lock(in.subscribers_mutex);
  std::erase_if(in.observers, [&](const std::weak_ptr<EventObserver>& weak) {
    auto observer = weak.lock();
    if (observer) observer->observe(event);
    return !observer;
  });
  auto& subs = in.subscribers;
  const std::size_t n = subs.size();
  const auto wants = [&](const Inbound::Subscriber& s) {
    // A filter excludes an event only if both sides name a session and the names differ. A
    // subscriber for "A" gets events of "A" and those without a session, but none of "B".
    return !s.session || !event.session || *s.session == *event.session;
  };
  // The last subscriber that takes the event gets it moved, the others a copy.
  std::size_t last = n;
  // Searched from the back, and found before anything is sent, because the event cannot be
  // examined once moved. If nobody wants it, `last` stays n and nothing is sent.
  for (std::size_t i = n; i-- > 0;) {
    if (wants(subs[i])) {
      last = i;
      break;
    }
  }
  std::vector<bool> gone(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == last) {
      gone[i] = !subs[i].sender.send(std::move(event));
    } else if (i < last && wants(subs[i])) {
      // The `i < last` test comes first on purpose: past `last` the event has been moved from, and
      // `wants` must not read its session. A closed queue is noticed only when an event it wants
      // is sent.
      gone[i] = !subs[i].sender.send(event);
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!gone[i]) {
      // Closes the gaps in place and keeps the order: with entry 1 of three gone, entry 2 moves to
      // slot 1, `kept` ends at 2 and the tail is erased. The test avoids moving an entry onto
      // itself.
      if (kept != i) subs[kept] = std::move(subs[i]);
      ++kept;
    }
  }
  subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(kept), subs.end());
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: skip eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // The mask picks the top bit of each of the eight bytes, which ASCII leaves clear, so byte
      // order does not matter. The memcpy makes the read valid at any alignment.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      // Reached by bytes that cannot start a sequence: stray continuation bytes 80 to BF, C0 and
      // C1, which could only begin overlong forms, and F5 upwards.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t good = 1;  // bytes of this sequence that are valid so far
    for (; good < width; ++good) {
      if (i + good >= n) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      const unsigned char b = s[i + good];
      // Only the second byte has a narrowed range. E0 80 fails here with `good` at 1, because E0
      // needs at least A0; E2 82 41 fails on its third byte and reports 2.
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

namespace {

// The value of four hex digits at `p`, or -1.
int hex4(const char* p) {
  // Reads four characters without a bound of its own, so the caller must have checked the length.
  // For "d83d" the value goes 13, 216, 3459, 55357, which is 0xD83D.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The code unit of a `\uXXXX` escape starting at `i`, or -1 when there is none there.
int escaped_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  return hex4(text.data() + i + 2);
}

// The -1 from escaped_unit lies outside this range and the one of is_low, so its result can be
// passed in unchecked.
bool is_high(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  // Backslashes only occur inside JSON strings, so escapes can be found without tracking them.
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this index is in `out` already
  std::size_t i = 0;
  while (i < text.size()) {
    const void* found = std::memchr(text.data() + i, '\\', text.size() - i);
    if (!found) break;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, `\\` included
      continue;
    }
    if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
      i += 12;  // a proper pair
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      // The copy is made only at the first lone surrogate, so a text without one costs a scan and
      // no allocation. The replacement is six characters like the escape it replaces, so the
      // reserved size is exact.
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 6;
  }
  if (!out) return std::nullopt;
  out->append(text.substr(copied));
  return out;
}

Result<std::string> render_command(std::uint64_t id, std::string_view method, const Json& params,
                                   const std::optional<std::string>& session) {
  // Written by hand rather than through a JSON object, to avoid building a map per command; the
  // keys are in ascending byte order like every object we write.
  try {
    // With id 7, method "Page.enable", an empty params object and no session this gives
    // {"id":7,"method":"Page.enable","params":{}}. dump() quotes and escapes the strings, and
    // throws on invalid UTF-8, which the handler turns into an error result.
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + Json(method).dump() +
                       ",\"params\":" + params.dump();
    if (session) {
      text += ",\"sessionId\":";
      text += Json(*session).dump();
    }
    text += '}';
    return text;
  } catch (const Json::exception& e) {
    return std::unexpected(Error::json(e.what()));
  }
}

}  // namespace tamberlind::cdp
