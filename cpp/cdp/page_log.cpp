// The log collector: console messages, uncaught exceptions and downloads of one page, its popups
// and its frames.
#include "cdp/page_log.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cdp/json_fields.hpp"
#include "cdp/page.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {
namespace {

using runtime::Level;
constexpr std::string_view kLogTarget = "tamberlind_cdp::page_log";

template <class T>
void keep(std::deque<T>& queue, T item) {
  if (queue.size() >= PageLog::kKept) queue.pop_front();
  queue.push_back(std::move(item));
}

// The console arguments without their previews, which only a viewer of the page's console needs.
Json described(const Json& args) {
  Json out = Json::array();
  if (!args.is_array()) return out;
  for (const Json& arg : args) {
    Json kept = Json::object();
    for (const char* key :
         {"type", "subtype", "value", "unserializableValue", "description", "objectId"}) {
      if (auto it = arg.find(key); it != arg.end()) kept[key] = *it;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// What the collector follows, and what it has seen so far.
struct Watch {
  std::set<std::string> sessions;  // the page's, its popups' and its frames'
  std::set<std::string> frames;    // frame and target ids whose downloads are the page's
  std::string context;
  std::filesystem::path folder;
  std::map<std::string, std::pair<std::string, std::string>> in_progress;  // guid: url, name
};

void on_download(Watch& watch, Downloads& out, const CdpEvent& ev) {
  if (ev.method == "Browser.downloadWillBegin") {
    if (!watch.frames.contains(text_of(ev.params, "frameId"))) return;  // another page's
    watch.in_progress.insert_or_assign(
        text_of(ev.params, "guid"),
        std::pair(text_of(ev.params, "url"), text_of(ev.params, "suggestedFilename")));
    return;
  }
  const std::string state = text_of(ev.params, "state");
  if (state != "completed" && state != "canceled") return;  // still running
  auto it = watch.in_progress.find(text_of(ev.params, "guid"));
  if (it == watch.in_progress.end()) return;
  auto [url, name] = std::move(it->second);
  const std::string guid = it->first;
  watch.in_progress.erase(it);
  if (state == "completed") {
    out.publish(Download(std::move(url), std::move(name), watch.folder / guid));
  } else {
    out.publish(std::unexpected("the download of " + url + " was canceled"));
  }
}

}  // namespace

// Runs on the connection's reader, before any call's answer that follows the event: what the
// page logged before a call returned is kept by the time its caller looks.
class LogWatcher final : public EventObserver {
 public:
  LogWatcher(Watch watch, std::shared_ptr<PageLog> log, std::shared_ptr<Downloads> downloads)
      : watch_(std::move(watch)), log_(std::move(log)), downloads_(std::move(downloads)) {}
  ~LogWatcher() override { downloads_->close(); }

  void observe(const CdpEvent& ev) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (ev.method == kDisconnected) {
      end();
    } else {
      step(ev);
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    end();
  }

 private:
  void end() {
    ended_ = true;
    downloads_->close();
  }

  void step(const CdpEvent& ev) {
    const bool ours = ev.session && watch_.sessions.contains(*ev.session);
    if (ev.method == "Target.attachedToTarget") {
      const Json& info = member(ev.params, "targetInfo");
      if (text_of(info, "browserContextId") != watch_.context) return;
      // The page's popups and out-of-process frames are followed from now on; other tabs of
      // the same context are pages of their own.
      if (!ours && !watch_.frames.contains(text_of(info, "openerId")) &&
          !watch_.frames.contains(text_of(info, "parentFrameId"))) {
        return;
      }
      if (const Json& s = member(ev.params, "sessionId"); s.is_string()) {
        watch_.sessions.insert(s.get<std::string>());
      }
      if (const Json& t = member(info, "targetId"); t.is_string()) {
        watch_.frames.insert(t.get<std::string>());
      }
      log_->publish(ev);
      return;
    }
    if (ours) log_->publish(ev);
    if (ev.method == "Page.frameAttached") {
      if (ours) watch_.frames.insert(text_of(ev.params, "frameId"));
    } else if (ev.method == "Runtime.consoleAPICalled") {
      if (ours) log_->record(console_message(ev));
    } else if (ev.method == "Runtime.exceptionThrown") {
      if (ours) log_->record(page_error(member(ev.params, "exceptionDetails")));
    } else if (ev.method == "Browser.downloadWillBegin" ||
               ev.method == "Browser.downloadProgress") {
      if (!ev.session) on_download(watch_, *downloads_, ev);
    }
  }

  static ConsoleMessage console_message(const CdpEvent& ev) {
    std::string text;
    const Json& args = member(ev.params, "args");
    if (args.is_array()) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) text += ' ';
        text += arg_text(args[i]);
      }
    }
    const Json& type = member(ev.params, "type");
    ConsoleMessage message(type.is_string() ? type.get<std::string>() : "log", std::move(text));
    message.args = described(args);
    message.session = *ev.session;
    const Json& frames = member(member(ev.params, "stackTrace"), "callFrames");
    if (frames.is_array() && !frames.empty()) {
      for (const char* key : {"url", "lineNumber", "columnNumber"}) {
        if (const Json& v = member(frames[0], key); !v.is_null()) message.location[key] = v;
      }
    }
    return message;
  }

  std::mutex mutex_;
  Watch watch_;
  std::shared_ptr<PageLog> log_;
  std::shared_ptr<Downloads> downloads_;
  bool ended_ = false;
};

void LogCollector::stop() const {
  if (watcher) watcher->stop();
}

runtime::Receiver<LogEntry> PageLog::subscribe() {
  auto [sender, receiver] = runtime::channel<LogEntry>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(sender));
  return std::move(receiver);
}

runtime::Receiver<CdpEvent> PageLog::subscribe_events(std::vector<std::string> methods) {
  auto [sender, receiver] = runtime::channel<CdpEvent>();
  std::lock_guard lock(events_mutex_);
  event_subscribers_.push_back(EventSubscriber{std::move(methods), std::move(sender)});
  return std::move(receiver);
}

void PageLog::publish(const CdpEvent& event) {
  std::lock_guard lock(events_mutex_);
  std::erase_if(event_subscribers_, [&](const EventSubscriber& s) {
    if (std::find(s.methods.begin(), s.methods.end(), event.method) == s.methods.end()) {
      return false;
    }
    return !s.sender.send(event);
  });
}

std::vector<ConsoleMessage> PageLog::console_messages() const {
  std::lock_guard lock(mutex_);
  return {console_.begin(), console_.end()};
}

std::vector<PageError> PageLog::page_errors() const {
  std::lock_guard lock(mutex_);
  return {errors_.begin(), errors_.end()};
}

void PageLog::record(const LogEntry& entry) {
  // Told under the lock before it is kept: a subscriber registered in between cannot miss an
  // entry that a later snapshot shows.
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const runtime::Sender<LogEntry>& s) { return !s.send(entry); });
  if (const auto* message = std::get_if<ConsoleMessage>(&entry)) {
    keep(console_, *message);
  } else {
    keep(errors_, std::get<PageError>(entry));
  }
}

void Downloads::publish(const DownloadOutcome& outcome) {
  std::lock_guard lock(mutex_);
  bool taken = false;
  for (const auto& waiter : waiters_) taken = waiter.send(outcome) || taken;
  waiters_.clear();  // each `next` gets one download
  // A waiter that gave up (its receiver gone) did not take it: it waits for the next caller.
  if (!taken) unclaimed_.push_back(outcome);
  std::erase_if(subscribers_, [&](const auto& s) { return !s.send(outcome); });
}

void Downloads::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.clear();
  subscribers_.clear();
}

runtime::Task<std::optional<std::optional<DownloadOutcome>>> Downloads::next(Duration timeout) {
  std::optional<runtime::Receiver<DownloadOutcome>> receiver;
  std::optional<DownloadOutcome> kept;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    if (!unclaimed_.empty()) {
      kept.emplace(std::move(unclaimed_.front()));
      unclaimed_.pop_front();
    } else if (closed_) {
      ended = true;
    } else {
      auto [sender, r] = runtime::channel<DownloadOutcome>();
      waiters_.push_back(std::move(sender));
      receiver.emplace(std::move(r));
    }
  }
  if (kept) co_return std::optional<std::optional<DownloadOutcome>>(std::move(kept));
  // The end: an empty download inside, not an empty outer value (which means the time ran out).
  if (ended) co_return std::optional<std::optional<DownloadOutcome>>(std::in_place);
  runtime::log(Level::Debug, kLogTarget, "waiting for download");
  auto got = co_await runtime::with_timeout(receiver->recv(), timeout);
  if (got) co_return got;
  // Sent as the time ran out: taken all the same rather than lost.
  if (auto late = receiver->try_recv()) {
    co_return std::optional<std::optional<DownloadOutcome>>(std::move(late));
  }
  co_return std::nullopt;
}

runtime::Receiver<DownloadOutcome> Downloads::subscribe() {
  auto [sender, receiver] = runtime::channel<DownloadOutcome>();
  std::lock_guard lock(mutex_);
  if (!closed_) subscribers_.push_back(std::move(sender));
  return std::move(receiver);
}

std::string arg_text(const Json& argument) {
  if (argument.is_object()) {
    if (auto it = argument.find("value"); it != argument.end()) {
      if (it->is_string()) return it->get<std::string>();
      return it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    for (const char* key : {"unserializableValue", "description", "type"}) {
      if (auto it = argument.find(key); it != argument.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  }
  return std::string();
}

PageError page_error(const Json& details) {
  const Json& exception = member(details, "exception");
  std::string text;
  if (const Json& d = member(exception, "description"); d.is_string()) {
    text = d.get<std::string>();
  } else if (exception.is_object() && exception.contains("value")) {
    text = arg_text(exception);
  } else if (const Json& t = member(details, "text"); t.is_string()) {
    text = t.get<std::string>();
  } else {
    text = "Uncaught";
  }
  if (text_of(exception, "subtype") != "error") return PageError("", text, text);
  std::string first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  const auto colon = first.find(": ");
  if (colon == std::string::npos) return PageError(first, "", text);
  return PageError(first.substr(0, colon), first.substr(colon + 2), text);
}

LogCollector CdpPage::collect_logs(std::filesystem::path downloads_folder) const {
  Watch watch;
  watch.sessions.insert(session_id_);
  watch.frames.insert(target_id_);  // the page's main frame
  watch.context = context_id_;
  watch.folder = std::move(downloads_folder);
  auto log = std::make_shared<PageLog>();
  auto downloads = std::make_shared<Downloads>();
  auto watcher = std::make_shared<LogWatcher>(std::move(watch), log, downloads);
  // Observed before this returns, so nothing the page does from now on is missed.
  browser_->connection().observe(watcher);
  return LogCollector(std::move(log), std::move(downloads), std::move(watcher));
}

}  // namespace tamberlind::cdp
