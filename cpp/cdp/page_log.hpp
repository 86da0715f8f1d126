// What a page logged, the exceptions nothing caught, and the files it downloaded. One watcher
// per page follows the browser's events for the page, its popups and its out-of-process
// frames; the last 1000 messages and errors are kept, and live subscribers get each new one.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cdp/connection.hpp"
#include "runtime/channel.hpp"

namespace tamberlind::cdp {

struct ConsoleMessage {
  ConsoleMessage(std::string t, std::string x) : type(std::move(t)), text(std::move(x)) {}
  std::string type;  // "log", "error", "warning", ...
  std::string text;
  // The arguments as the browser described them (remote objects: type, subtype, value,
  // unserializableValue, description, objectId), for a reader that wants their values: an
  // object's value costs a call on `session`, made only when asked for.
  Json args = Json::array();
  std::string session;
  // Where the call was made: {url, lineNumber, columnNumber}, 0-based; empty when unknown.
  Json location = Json::object();
};

// An exception no page script caught.
struct PageError {
  PageError(std::string n, std::string m, std::string s)
      : name(std::move(n)), message(std::move(m)), stack(std::move(s)) {}
  std::string name;     // "TypeError"; empty when the thrown value was no error object
  std::string message;  // the whole text when the thrown value was no error object
  std::string stack;    // the browser's whole description
};

using LogEntry = std::variant<ConsoleMessage, PageError>;

class PageLog {
 public:
  static constexpr std::size_t kKept = 1000;

  // A stream of every entry recorded from now on.
  runtime::Receiver<LogEntry> subscribe();
  // Copies of what is kept, oldest first.
  std::vector<ConsoleMessage> console_messages() const;
  std::vector<PageError> page_errors() const;
  // Tells the subscribers (dropping those that stopped listening), then keeps the entry.
  void record(const LogEntry& entry);

  // A stream of the raw events of the page, its popups and its frames whose method is one of
  // `methods`, from now on; also the attachment of every new target of the page's context.
  runtime::Receiver<CdpEvent> subscribe_events(std::vector<std::string> methods);
  // Hands `event` to the event subscribers that asked for its method.
  void publish(const CdpEvent& event);

 private:
  struct EventSubscriber {
    std::vector<std::string> methods;
    runtime::Sender<CdpEvent> sender;
  };
  mutable std::mutex mutex_;
  std::mutex events_mutex_;
  std::vector<EventSubscriber> event_subscribers_;
  std::deque<ConsoleMessage> console_;
  std::deque<PageError> errors_;
  std::vector<runtime::Sender<LogEntry>> subscribers_;
};

// A finished download: the browser wrote it into the page's downloads folder under its guid.
struct Download {
  Download(std::string u, std::string s, std::filesystem::path p)
      : url(std::move(u)), suggested_filename(std::move(s)), path(std::move(p)) {}
  std::string url;
  std::string suggested_filename;  // from Content-Disposition or the URL
  std::filesystem::path path;
};

// A finished download, or the text of one that was cancelled.
using DownloadOutcome = std::expected<Download, std::string>;

// A page's downloads as they end, for two kinds of reader that never take one from the other:
// `next` waits for one (every caller waiting when it ends gets it; when nobody waits it is kept
// for the next caller), and each subscriber gets every one from its subscription on.
class Downloads {
 public:
  void publish(const DownloadOutcome& outcome);
  // No more downloads: waits and subscriptions end once what is kept for them is taken.
  void close();

  // The next download within `timeout`: nothing when the time ran out, an empty inner value
  // once the page's collector has ended.
  runtime::Task<std::optional<std::optional<DownloadOutcome>>> next(Duration timeout);
  runtime::Receiver<DownloadOutcome> subscribe();

 private:
  std::mutex mutex_;  // held only to add, take or hand out entries
  std::deque<DownloadOutcome> unclaimed_;
  std::vector<runtime::Sender<DownloadOutcome>> waiters_;  // one per pending `next`
  std::vector<runtime::Sender<DownloadOutcome>> subscribers_;
  bool closed_ = false;
};

// The text of one console argument (a remote-object description).
std::string arg_text(const Json& argument);
// An uncaught exception from its `exceptionDetails`.
PageError page_error(const Json& details);

class LogWatcher;

// What `collect_logs` starts: the page's log, its downloads in finishing order, and the watcher
// that fills them until it is stopped (when the page's lease ends) or the connection ends; either
// closes `downloads`.
struct LogCollector {
  LogCollector(std::shared_ptr<PageLog> l, std::shared_ptr<Downloads> d,
               std::shared_ptr<LogWatcher> w)
      : log(std::move(l)), downloads(std::move(d)), watcher(std::move(w)) {}
  // Stops following the page. Safe from any thread, and more than once.
  void stop() const;

  std::shared_ptr<PageLog> log;
  std::shared_ptr<Downloads> downloads;
  std::shared_ptr<LogWatcher> watcher;
};

}  // namespace tamberlind::cdp
