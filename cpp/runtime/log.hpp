// Structured logging facade. Each event has a level, a target (the module path, such as
// "tamberlind_cdp::connection"), a fixed message and named fields. Nothing is installed by
// default, so an event costs one relaxed atomic load when nobody listens.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlind::runtime {

enum class Level : int { Debug = 0, Info = 1, Warn = 2 };

std::string_view level_name(Level level);

// A named field. The value is borrowed for the duration of the `log` call only.
struct Field {
  std::string_view name;
  std::string_view value;
};

using Sink = std::function<void(Level, std::string_view target, std::string_view message,
                                std::span<const Field> fields)>;

namespace detail {
// Lowest level a sink wants; above Warn when there is no sink.
inline std::atomic<int> g_threshold{static_cast<int>(Level::Warn) + 1};
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);
}  // namespace detail

// Whether an event at `level` would reach a sink. Hot paths test this before building fields.
inline bool log_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

inline void log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
  if (log_enabled(level)) detail::emit(level, target, message, {fields.begin(), fields.size()});
}

// Installs `sink` for events at `threshold` and above, replacing any earlier sink. An empty sink
// removes it. The sink may be called from any thread, concurrently.
void set_sink(Sink sink, Level threshold);

// Changes the threshold of the installed sink (the Python side follows its logger's level).
void set_threshold(Level threshold);

// A sink that records every event, for tests. Installs itself on construction and removes
// itself on destruction; only one may be alive at a time.
class CaptureSink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of field `name`, or "" when the record has no such field.
    std::string field(std::string_view name) const;
  };

  explicit CaptureSink(Level threshold = Level::Debug);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records with this message, in the order they were logged.
  std::vector<Record> with_message(std::string_view message) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tamberlind::runtime
