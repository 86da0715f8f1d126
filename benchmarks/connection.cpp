// The pipe connection against an echo peer in a child process, over real pipes: call rate with
// one and with many calls in flight, and throughput for single large messages each way. Prints
// one JSON line of figures; exits non-zero when any call fails or an answer is wrong.
//
// The peer answers {"id":N,"result":{}} to every command, except "Bench.inbound", which it
// answers with a result of params.bytes bytes. It only looks at the head of each command, so it
// costs next to nothing and the figures are ours.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/use_future.hpp>

#include "cdp/connection.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace {

using tamberlind::cdp::Connection;
using tamberlind::cdp::Json;
// Figures print in the order they are measured.
using Figures = nlohmann::ordered_json;
using tamberlind::runtime::Clock;
using tamberlind::runtime::Duration;
using tamberlind::runtime::Task;
namespace runtime = tamberlind::runtime;

// What a real caller passes, so the timer race every call pays for is in the figures.
constexpr Duration kCallTimeout = std::chrono::seconds(30);
// A limit past the clock's range: the call skips the timer race, which shows what the race costs.
constexpr Duration kNoTimeout = Duration::max();

constexpr std::size_t kSequentialCalls = 20'000;
constexpr std::size_t kConcurrentCalls = 200'000;
constexpr std::size_t kInFlight = 64;
constexpr double kTargetCallsPerSecond = 50'000;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kMessageMiB[] = {1, 5, 20};
constexpr int kRepetitions = 7;
constexpr double kTargetRatio20To5 = 4.5;

constexpr std::string_view kEcho = "Bench.echo";
constexpr std::string_view kInbound = "Bench.inbound";

// --- the peer (child process: plain blocking I/O, no runtime)

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The number at the start of `text`, which must be followed by `end`.
std::optional<std::uint64_t> leading_number(std::string_view text, char end) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data() + text.size() || *ptr != end) return std::nullopt;
  return value;
}

class EchoPeer {
 public:
  EchoPeer(int in, int out) : in_(in), out_(out) {}

  [[noreturn]] void run() {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(in_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);  // the parent closed its end: we are done
      std::string_view data(chunk.data(), static_cast<std::size_t>(n));
      while (!data.empty()) {
        const auto nul = data.find('\0');
        take(data.substr(0, nul));
        if (nul == std::string_view::npos) break;
        answer();
        data.remove_prefix(nul + 1);
      }
      // Everything answerable from this read goes out in one write.
      write_all(out_, replies_);
      replies_.clear();
    }
  }

 private:
  // Keeps only the head of a message: the id, method and a small params are all we read.
  void take(std::string_view part) {
    if (head_.size() < kHead) head_.append(part.substr(0, kHead - head_.size()));
  }

  void answer() {
    std::string_view head = head_;
    constexpr std::string_view kIdKey = "{\"id\":";
    constexpr std::string_view kMethodKey = "\"method\":\"";
    if (!head.starts_with(kIdKey)) fail("command without a leading id");
    head.remove_prefix(kIdKey.size());
    const auto id = leading_number(head, ',');
    if (!id) fail("command id is not a number");
    head.remove_prefix(head.find(',') + 1);
    if (!head.starts_with(kMethodKey)) fail("command without a method after its id");
    head.remove_prefix(kMethodKey.size());

    std::string prefix = "{\"id\":" + std::to_string(*id) + ",\"result\":";
    if (head.starts_with(kInbound) && head.substr(kInbound.size()).starts_with('"')) {
      constexpr std::string_view kBytesKey = "\",\"params\":{\"bytes\":";
      head.remove_prefix(kInbound.size());
      if (!head.starts_with(kBytesKey)) fail("inbound command without params.bytes");
      const auto bytes = leading_number(head.substr(kBytesKey.size()), '}');
      if (!bytes) fail("params.bytes is not a number");
      // Large bodies skip the reply buffer: no 20 MB copy on the peer's side.
      write_all(out_, replies_);
      replies_.clear();
      write_all(out_, prefix + "{\"data\":\"");
      write_all(out_, body(*bytes));
      write_all(out_, std::string_view("\"}}\0", 4));
    } else {
      replies_ += prefix;
      replies_ += "{}}";
      replies_.push_back('\0');
    }
    head_.clear();
  }

  const std::string& body(std::uint64_t bytes) {
    auto [it, fresh] = bodies_.try_emplace(bytes);
    if (fresh) it->second.assign(bytes, 'a');
    return it->second;
  }

  [[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "echo peer: %s: %.80s\n", why, head_.c_str());
    ::_exit(2);
  }

  static constexpr std::size_t kHead = 256;
  int in_;
  int out_;
  std::string head_;
  std::string replies_;
  std::map<std::uint64_t, std::string> bodies_;
};

// Kills and reaps the peer however the benchmark ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

// --- the measurements (parent)

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

// The p-th quantile (0..1) of `values`, which it sorts.
template <class T>
T quantile(std::vector<T>& values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

Json expect_ok(tamberlind::cdp::Result<Json> result, std::string_view what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + " failed: " + result.error().to_string());
  }
  return std::move(*result);
}

void expect_empty_result(const Json& result) {
  if (!result.is_object() || !result.empty()) {
    throw std::runtime_error("unexpected echo result: " + result.dump().substr(0, 80));
  }
}

Task<Json> echo(const Connection& conn, Json params = Json::object(),
                Duration timeout = kCallTimeout) {
  co_return expect_ok(
      co_await conn.call(std::string(kEcho), std::move(params), std::nullopt, timeout), kEcho);
}

// Latency of each of `calls` calls made one after the other.
Task<std::vector<Clock::duration>> sequential(const Connection& conn, std::size_t calls) {
  std::vector<Clock::duration> latencies;
  latencies.reserve(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    expect_empty_result(co_await echo(conn));
    latencies.push_back(Clock::now() - start);
  }
  co_return latencies;
}

Task<void> drain(const Connection& conn, std::atomic<std::int64_t>& left, Duration timeout) {
  while (left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    expect_empty_result(co_await echo(conn, Json::object(), timeout));
  }
}

// Wall time for `calls` calls with `in_flight` callers, each on its own strand.
Clock::duration concurrent(const Connection& conn, std::size_t calls, std::size_t in_flight,
                           Duration timeout = kCallTimeout) {
  std::atomic<std::int64_t> left{static_cast<std::int64_t>(calls)};
  std::vector<std::future<void>> callers;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < in_flight; ++i) {
    callers.push_back(
        asio::co_spawn(runtime::new_strand(), drain(conn, left, timeout), asio::use_future));
  }
  // Every caller must end before `left` goes: wait for all, then report the first failure.
  for (auto& c : callers) c.wait();
  const auto elapsed = Clock::now() - start;
  for (auto& c : callers) c.get();
  return elapsed;
}

// One call carrying `bytes` of params out, answered small.
Task<Clock::duration> outbound(const Connection& conn, std::size_t bytes) {
  Json params = Json::object();
  params["data"] = std::string(bytes, 'a');
  const auto start = Clock::now();
  const Json result = co_await echo(conn, std::move(params));
  const auto elapsed = Clock::now() - start;
  expect_empty_result(result);
  co_return elapsed;
}

// One small call answered with `bytes` of result.
Task<Clock::duration> inbound(const Connection& conn, std::size_t bytes) {
  Json params = Json::object();
  params["bytes"] = bytes;
  const auto start = Clock::now();
  auto answer =
      co_await conn.call(std::string(kInbound), std::move(params), std::nullopt, kCallTimeout);
  const Json result = expect_ok(std::move(answer), kInbound);
  const auto elapsed = Clock::now() - start;
  const auto data = result.find("data");
  if (data == result.end() || !data->is_string() ||
      data->get_ref<const std::string&>().size() != bytes) {
    throw std::runtime_error("inbound result of the wrong size");
  }
  co_return elapsed;
}

// Median times for single messages of each size in one direction, with the ratio between sizes.
// The sizes take turns within each repetition, so a burst of load elsewhere on the machine falls
// on all of them rather than skewing the ratio.
template <class Measure>
Figures transfer(const Connection& conn, Measure measure) {
  std::map<std::size_t, std::vector<Clock::duration>> times;
  for (int i = 0; i < kRepetitions; ++i) {
    for (const std::size_t mib : kMessageMiB) {
      times[mib].push_back(runtime::block_on(measure(conn, mib * kMiB)));
    }
  }
  Figures out = Figures::object();
  std::map<std::size_t, double> median_s;
  for (const std::size_t mib : kMessageMiB) {
    const double time = seconds(quantile(times[mib], 0.5));
    median_s[mib] = time;
    out[std::to_string(mib) + "mib"] = {
        {"median_ms", round_to(time * 1e3, 2)},
        {"mib_per_s", round_to(static_cast<double>(mib) / time, 1)}};
  }
  const double ratio = median_s[20] / median_s[5];
  out["time_ratio_20mib_to_5mib"] = round_to(ratio, 2);
  out["time_ratio_target_max"] = kTargetRatio20To5;
  out["time_ratio_met"] = ratio <= kTargetRatio20To5;
  return out;
}

// The machine's 1-minute load average: the figures are only comparable on a quiet machine.
std::optional<double> load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return std::nullopt;
  double load = 0;
  const bool ok = std::fscanf(f, "%lf", &load) == 1;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return load;
}

Figures measure(const Connection& conn) {
  // Warm up allocators, the peer and the runtime's threads before anything is timed.
  runtime::block_on(sequential(conn, 2'000));
  concurrent(conn, 20'000, kInFlight);

  Figures figures = Figures::object();
  figures["bench"] = "connection";
  figures["cores"] = std::thread::hardware_concurrency();
  if (auto load = load_average()) figures["load_average_1m"] = *load;
  figures["call_timeout_s"] =
      std::chrono::duration_cast<std::chrono::seconds>(kCallTimeout).count();

  const auto seq_start = Clock::now();
  auto latencies = runtime::block_on(sequential(conn, kSequentialCalls));
  const double seq_s = seconds(Clock::now() - seq_start);
  const auto us = [](Clock::duration d) {
    return round_to(std::chrono::duration<double, std::micro>(d).count(), 1);
  };
  figures["in_flight_1"] = {
      {"calls", kSequentialCalls},
      {"calls_per_s", std::llround(static_cast<double>(kSequentialCalls) / seq_s)},
      {"median_latency_us", us(quantile(latencies, 0.5))},
      {"p99_latency_us", us(quantile(latencies, 0.99))},
  };

  const double conc_s = seconds(concurrent(conn, kConcurrentCalls, kInFlight));
  const double rate = static_cast<double>(kConcurrentCalls) / conc_s;
  const double untimed_s = seconds(concurrent(conn, kConcurrentCalls, kInFlight, kNoTimeout));
  figures["in_flight_64"] = {
      {"calls", kConcurrentCalls},
      {"calls_per_s", std::llround(rate)},
      {"calls_per_s_target_min", kTargetCallsPerSecond},
      {"target_met", rate >= kTargetCallsPerSecond},
      {"calls_per_s_without_timeout",
       std::llround(static_cast<double>(kConcurrentCalls) / untimed_s)},
  };

  figures["outbound"] = transfer(conn, outbound);
  figures["inbound"] = transfer(conn, inbound);
  return figures;
}

}  // namespace

int main() {
  int commands[2];
  int responses[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(responses, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  // The peer is forked before the runtime starts its threads (on first use), so the child is a
  // plain single-threaded copy.
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(commands[1]);
    ::close(responses[0]);
    EchoPeer(commands[0], responses[1]).run();
  }
  Child child(pid);
  ::close(commands[0]);
  ::close(responses[1]);

  int status = 0;
  {
    auto conn = Connection::from_pipes(commands[1], responses[0]);
    if (!conn) {
      std::fprintf(stderr, "from_pipes: %s\n", conn.error().to_string().c_str());
      return 1;
    }
    try {
      std::printf("%s\n", measure(*conn).dump().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_connection: %s\n", e.what());
      status = 1;
    }
  }
  std::fflush(stdout);
  runtime::shutdown();
  return status;
}
