// The one channel between the engine and one running browser: CDP commands out, responses
// matched to their calls by id, events fanned out to every subscriber, and the end of the peer
// noticed and announced. Targets, pages and contexts are not its business: session ids are
// opaque strings that callers pass in and events carry out.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cdp/error.hpp"
#include "cdp/transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {

using Json = nlohmann::json;
using runtime::Duration;

// One browser event as handed to subscribers (each gets its own copy).
struct CdpEvent {
  CdpEvent() = default;  // not an aggregate: see the GCC 12 caveat in runtime/executor.hpp
  CdpEvent(std::string m, Json p, std::optional<std::string> s)
      : method(std::move(m)), params(std::move(p)), session(std::move(s)) {}

  std::string method;
  Json params;  // null when the message had none
  std::optional<std::string> session;
};

// The event every subscriber receives last, when the connection ends.
inline constexpr std::string_view kDisconnected = "Tamberlind.disconnected";

using EventStream = runtime::Receiver<CdpEvent>;

// Sees every event on the reader, before any subscriber gets it, so that state it keeps is
// current by the time a later answer or event reaches anyone. `observe` must only take a mutex
// of its own for an update: it holds up every other message meanwhile.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void observe(const CdpEvent& event) = 0;
};

// One call in flight.
struct Pending {
  std::string method;
  std::optional<std::string> session;  // where it was sent; none: the browser itself
  runtime::OneshotSender<Result<Json>> reply;
};

// What the reader task shares with the callers.
struct Inbound {
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, Pending> pending;
  // Sessions whose target crashed. Guarded by `pending_mutex` too, so that a call is either
  // registered before its session is marked (and failed with the others) or sees the mark.
  std::unordered_set<std::string> crashed;

  struct Subscriber {
    // None: every event. Else that session's and the browser's own (those with no session).
    std::optional<std::string> session;
    runtime::Sender<CdpEvent> sender;
  };
  std::mutex subscribers_mutex;
  std::vector<Subscriber> subscribers;
  std::vector<std::weak_ptr<EventObserver>> observers;  // dropped once gone
  bool ended = false;  // the final event went out; guarded by subscribers_mutex

  std::atomic<bool> dead{false};
};

class Connection {
 public:
  // Adopts the pipe ends (see `pipe_transport`) and starts the writer and reader tasks.
  static Result<Connection> from_pipes(int write_fd, int read_fd);

  // Starts the writer and reader tasks over any transport.
  static Connection from_transport(Transport transport);

  struct Opened;
  // The empty state, without tasks: the connection, the reading end of its outgoing queue (for
  // the writer task) and its inbound share (for the reader task).
  static Opened open();

  // Sends `method` with `params` (to `session` when given) and waits at most `timeout` for the
  // answer's `result`. A timeout past the clock's range means no limit.
  runtime::Task<Result<Json>> call(std::string method, Json params,
                                   std::optional<std::string> session, Duration timeout) const;

  // Sends every command in `commands` to `session` at once, in order, and waits for all of their
  // answers, each no longer than `timeout` from the moment they were sent. One result per command.
  struct Command {
    Command(std::string m, Json p) : method(std::move(m)), params(std::move(p)) {}
    std::string method;
    Json params;
  };
  runtime::Task<std::vector<Result<Json>>> call_batch(std::vector<Command> commands,
                                                      std::optional<std::string> session,
                                                      Duration timeout) const;

  // A new event queue that receives every event read from now on, ending with
  // "Tamberlind.disconnected". Drop it to unsubscribe.
  EventStream subscribe_unbounded() const;
  // The same for the events of `session` and of the browser itself (those with no session):
  // a page's waits need no copy of, and no wake-up for, every other page's events.
  EventStream subscribe_session(std::string session) const;
  // Hands every event read from now on to `observer` until it is destroyed, ending with
  // "Tamberlind.disconnected".
  void observe(std::weak_ptr<EventObserver> observer) const;

  bool is_dead() const;
  // Treat the browser as gone: later calls fail at once. Pipes and waiting calls are untouched.
  void mark_dead() const;

  // The target behind `session` crashed: its calls in flight fail now, and its later calls at
  // once, with `TargetCrashed`. A crashed renderer never answers, so waiting would only run out
  // the calls' limits.
  void fail_session(const std::string& session) const;
  // Whether `fail_session` was called for `session`.
  bool session_failed(const std::string& session) const;
  // The browser dropped `session`, and with it the answers to the calls in flight there: they
  // fail now, as the browser itself refuses calls sent there later.
  void session_detached(const std::string& session) const;

 private:
  struct State;
  EventStream subscribe(std::optional<std::string> session) const;
  static runtime::Task<std::vector<Result<Json>>> call_batch_on(std::shared_ptr<State> state,
                                                                std::vector<Command> commands,
                                                                std::optional<std::string> session,
                                                                Duration timeout);
  static runtime::Task<Result<Json>> call_on(std::shared_ptr<State> state, std::string method,
                                             Json params, std::optional<std::string> session,
                                             Duration timeout);
  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Connection::Opened {
  Connection connection;
  runtime::Receiver<std::string> outgoing;
  std::shared_ptr<Inbound> inbound;
};

// Handles one incoming text: a response goes to its waiting call, an event to every subscriber.
// Fails (with the `Json` kind) when the text is not a valid incoming message.
Result<runtime::Unit> dispatch(Inbound& inbound, std::string_view text);

// Sends a copy of `event` to every subscriber, dropping those whose receiver is gone.
void fanout(Inbound& inbound, CdpEvent event);

// `text` with every lone UTF-16 surrogate escape (`\ud83d` not followed by its pair, or a pair's
// second half alone) replaced by `\ufffd`, or nothing when it has none.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// The text of the first UTF-8 fault in `bytes`, or nothing when they are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// The command text as it goes on the wire (without the terminator).
Result<std::string> render_command(std::uint64_t id, std::string_view method, const Json& params,
                                   const std::optional<std::string>& session);

}  // namespace tamberlind::cdp
