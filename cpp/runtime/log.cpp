/*
 * Holds one process-wide sink together with the threshold that filters events for it. Installing
 * or removing a sink changes both under one mutex, while the level test in `log` reads just the
 * atomic threshold. An event that passes goes to `emit`, which calls the sink with that mutex
 * released. The capturing sink is an ordinary sink that copies events into state shared with its
 * owner.
 */
#include "runtime/log.hpp"

namespace tamberlind::runtime {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;

std::shared_ptr<const Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

// Warn is 2, so this is 3 and `log_enabled` is false for all three levels.
constexpr int kOff = static_cast<int>(Level::Warn) + 1;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
  }
  return "unknown";
}

namespace detail {
// The sink can be gone by now if it was removed after the level test; the event is then dropped.
// The copied pointer keeps a replaced sink alive until its running calls return.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  // The sink is copied out so that a sink swap never waits on a slow sink.
  if (auto sink = current_sink()) (*sink)(level, target, message, fields);
}
}  // namespace detail

void set_sink(Sink sink, Level threshold) {
  std::lock_guard lock(g_sink_mutex);
  if (sink) {
    g_sink = std::make_shared<const Sink>(std::move(sink));
    detail::g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
  } else {
    g_sink.reset();
    detail::g_threshold.store(kOff, std::memory_order_relaxed);
  }
}

void set_threshold(Level threshold) {
  std::lock_guard lock(g_sink_mutex);
  // Without a sink the threshold stays at kOff, so events keep failing the cheap test.
  if (g_sink) detail::g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

std::string CaptureSink::Record::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

CaptureSink::CaptureSink(Level threshold) : state_(std::make_shared<State>()) {
  // The lambda shares ownership of the state, so a call still running after the destructor writes
  // to live memory.
  set_sink(
      [state = state_](Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) {
        // The views are borrowed for this call, so they are copied, before the lock is taken to
        // keep it short.
        Record record{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) record.fields.emplace_back(f.name, f.value);
        std::lock_guard lock(state->mutex);
        state->records.push_back(std::move(record));
      },
      threshold);
}

CaptureSink::~CaptureSink() {
  set_sink(nullptr, Level::Warn);
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<CaptureSink::Record> CaptureSink::with_message(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

}  // namespace tamberlind::runtime
