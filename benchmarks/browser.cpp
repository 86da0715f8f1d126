// Our browser layer against a minimal raw CDP client, both driving the same Chromium binary with
// the same command line, in one run, taking turns within every repetition so that load elsewhere
// on the machine falls on both alike. Two figures: launch to ready, and the cycle of a new
// context, a page in it, its prepared session and disposing the context. Prints one JSON line;
// exits non-zero when a step fails or a browser process or profile is left behind.
//
// The raw client is single-threaded blocking I/O: it writes a command, then reads and parses
// messages until the answer with that id (or the event it waits for) has arrived. That is the
// least any client can do over the pipe, so the ratio is what our layer adds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cdp/browser.hpp"
#include "cdp/launch.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;
using tamberlind::cdp::CdpBrowser;
using tamberlind::cdp::Json;
using tamberlind::cdp::LaunchOptions;
using tamberlind::cdp::TempDir;
using tamberlind::cdp::UniqueFd;
using tamberlind::runtime::Clock;
using tamberlind::runtime::Duration;
using tamberlind::runtime::Task;
namespace cdp = tamberlind::cdp;
namespace runtime = tamberlind::runtime;
namespace fs = std::filesystem;
// Figures print in the order they are measured.
using Figures = nlohmann::ordered_json;

constexpr const char* kDefaultChromium = "/usr/lib/chromium/chromium-headless-shell";
constexpr int kLaunches = 7;
constexpr int kWarmupCycles = 3;
constexpr int kCycles = 30;
constexpr double kTargetRatio = 1.10;
// What a caller would pass for one step; only reached when the browser misbehaves.
constexpr Duration kStepTimeout = 10s;
constexpr int kRawReadTimeoutMs = 10'000;
// How long processes of a closed browser may take to go away before they count as left behind.
constexpr auto kExitGrace = 5s;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

// Every browser and profile the benchmark made, checked at the end for leftovers.
struct Made {
  std::set<pid_t> groups;  // each browser is the leader of its own process group
  std::vector<fs::path> profiles;
};

// --- the raw client

class RawBrowser {
 public:
  struct Attached {
    std::string session;
    std::string context;
    bool waiting = false;
  };

  // Starts the browser the way ours does: a fresh profile, the same arguments, the pipe pair on
  // descriptors 3 and 4, /dev/null on 0-2, a process group of its own.
  RawBrowser(const std::string& executable, const LaunchOptions& options) {
    const std::string pattern_text =
        (fs::temp_directory_path() / ("tamberlind-" + std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(os_error("mkdtemp"));
    profile_ = TempDir(fs::path(pattern.data()));

    // Everything the child needs is built before the fork: the runtime's threads are running.
    const std::vector<std::string> args = cdp::chrome_arguments(profile_.path(), options);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int commands[2];
    int responses[2];
    if (!devnull || ::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error(os_error("pipe"));
    UniqueFd command_read(commands[0]);
    command_write_ = UniqueFd(commands[1]);
    if (::pipe2(responses, O_CLOEXEC) != 0) throw std::runtime_error(os_error("pipe"));
    response_read_ = UniqueFd(responses[0]);
    UniqueFd response_write(responses[1]);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(os_error("fork"));
    if (pid_ == 0) {
      exec_child(argv.data(), devnull.get(), command_read.get(), response_write.get());
    }
    ::setpgid(pid_, pid_);
  }

  ~RawBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // in case the child had not made its group yet
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    profile_.remove();  // after the process, so nothing writes into it meanwhile
  }

  RawBrowser(const RawBrowser&) = delete;
  RawBrowser& operator=(const RawBrowser&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& profile() const { return profile_.path(); }

  // The same three commands our launch sends, one after the other.
  void make_ready() {
    call("Browser.getVersion", Json::object());
    call("Target.setDiscoverTargets", Json{{"discover", true}});
    call("Target.setAutoAttach",
         Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}});
  }

  // One context, one page in it, the page's session prepared as our engine prepares it, and the
  // context disposed. Returns the session and context the page was attached with.
  std::pair<Attached, std::string> cycle() {
    const Json context_answer =
        call("Target.createBrowserContext", Json{{"disposeOnDetach", true}});
    const std::string context = text(context_answer, "browserContextId");
    const Json target_answer =
        call("Target.createTarget", Json{{"browserContextId", context}, {"url", "about:blank"}});
    const std::string target = text(target_answer, "targetId");
    Attached attached = wait_attached(target);

    std::vector<std::pair<std::string, Json>> prepare = {
        {"Target.setAutoAttach",
         Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}},
        {"Page.enable", Json::object()},
        {"Runtime.enable", Json::object()},
        {"Network.enable", Json::object()},
        {"Page.setLifecycleEventsEnabled", Json{{"enabled", true}}},
    };
    if (attached.waiting) prepare.emplace_back("Runtime.runIfWaitingForDebugger", Json::object());
    std::string batch;
    std::vector<std::uint64_t> ids;
    for (const auto& [method, params] : prepare) {
      ids.push_back(next_id_);
      batch += render(method, params, attached.session);
    }
    write_all(batch);
    for (std::size_t i = 0; i < ids.size(); ++i) answer(ids[i], prepare[i].first);

    call("Target.disposeBrowserContext", Json{{"browserContextId", context}});
    return {std::move(attached), context};
  }

  // Reads whatever has arrived without waiting, so that a cycle starts on an empty pipe as ours
  // starts with its event loop caught up.
  void drain() {
    while (readable(0)) read_some();
    attached_.clear();
  }

 private:
  [[noreturn]] static void exec_child(char* const argv[], int devnull, int command_read,
                                      int response_write) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Copies above 4 first, so that no source is overwritten before it is copied.
    const int null_copy = ::fcntl(devnull, F_DUPFD_CLOEXEC, 5);
    const int commands = ::fcntl(command_read, F_DUPFD_CLOEXEC, 5);
    const int responses = ::fcntl(response_write, F_DUPFD_CLOEXEC, 5);
    if (null_copy < 0 || commands < 0 || responses < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null_copy, fd) < 0) ::_exit(127);
    }
    if (::dup2(commands, 3) < 0 || ::dup2(responses, 4) < 0) ::_exit(127);
    ::execv(argv[0], argv);
    ::_exit(127);
  }

  static std::string text(const Json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_string()) {
      throw std::runtime_error(std::string("raw: answer without ") + key + ": " + result.dump());
    }
    return it->get<std::string>();
  }

  std::string render(std::string_view method, const Json& params,
                     const std::optional<std::string>& session = std::nullopt) {
    Json message = Json::object();
    message["id"] = next_id_++;
    message["method"] = method;
    message["params"] = params;
    if (session) message["sessionId"] = *session;
    std::string wire = message.dump();
    wire.push_back('\0');
    return wire;
  }

  Json call(std::string_view method, const Json& params) {
    const std::uint64_t id = next_id_;
    write_all(render(method, params));
    return answer(id, method);
  }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(command_write_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(os_error("raw: write"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The result of command `id`, reading until its answer arrives.
  Json answer(std::uint64_t id, std::string_view method) {
    auto it = answers_.find(id);
    while (it == answers_.end()) {
      read_some();
      it = answers_.find(id);
    }
    Json message = std::move(it->second);
    answers_.erase(it);
    if (message.contains("error")) {
      throw std::runtime_error("raw: " + std::string(method) +
                               " failed: " + message["error"].dump());
    }
    auto result = message.find("result");
    if (result == message.end()) return Json::object();
    return std::move(*result);
  }

  Attached wait_attached(const std::string& target) {
    auto it = attached_.find(target);
    while (it == attached_.end()) {
      read_some();
      it = attached_.find(target);
    }
    Attached found = std::move(it->second);
    attached_.erase(it);
    return found;
  }

  bool readable(int timeout_ms) {
    pollfd p{.fd = response_read_.get(), .events = POLLIN, .revents = 0};
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms);
      if (n >= 0) return n > 0;
      if (errno != EINTR) throw std::runtime_error(os_error("raw: poll"));
    }
  }

  // One read, and every message it completes handled.
  void read_some() {
    if (!readable(kRawReadTimeoutMs)) throw std::runtime_error("raw: no message from the browser");
    char chunk[64 * 1024];
    ssize_t n;
    do {
      n = ::read(response_read_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(os_error("raw: read"));
    if (n == 0) throw std::runtime_error("raw: the browser closed its pipe");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nul; (nul = buffer_.find('\0', start)) != std::string::npos; start = nul + 1) {
      handle(std::string_view(buffer_).substr(start, nul - start));
    }
    buffer_.erase(0, start);
  }

  void handle(std::string_view text) {
    Json message = Json::parse(text);
    if (auto id = message.find("id"); id != message.end()) {
      answers_.emplace(id->get<std::uint64_t>(), std::move(message));
      return;
    }
    if (message.value("method", "") != "Target.attachedToTarget") return;
    const Json& params = message["params"];
    const Json& info = params["targetInfo"];
    Attached attached;
    attached.session = params.value("sessionId", "");
    attached.context = info.value("browserContextId", "");
    attached.waiting = params.value("waitingForDebugger", false);
    attached_[info.value("targetId", "")] = std::move(attached);
  }

  TempDir profile_;
  pid_t pid_ = -1;
  UniqueFd command_write_;
  UniqueFd response_read_;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
  std::map<std::uint64_t, Json> answers_;
  std::map<std::string, Attached> attached_;  // by target id
};

// --- our side

std::shared_ptr<CdpBrowser> launch_ours(const LaunchOptions& options) {
  auto browser = runtime::block_on(CdpBrowser::launch(options));
  if (!browser) throw std::runtime_error("launch: " + browser.error().to_string());
  return std::move(*browser);
}

struct OurCycle {
  OurCycle() = default;  // not an aggregate: it travels through a coroutine
  Clock::duration elapsed{};
  std::string context;
  std::string session;
};

template <class T>
T expect_ok(cdp::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

Task<OurCycle> our_cycle(std::shared_ptr<CdpBrowser> browser) {
  OurCycle out;
  const auto start = Clock::now();
  out.context = expect_ok(co_await browser->create_context(std::nullopt), "create_context");
  const std::string target =
      expect_ok(co_await browser->create_page(out.context, kStepTimeout), "create_page");
  out.session =
      expect_ok(co_await browser->wait_for_session(target, kStepTimeout), "wait_for_session");
  // A table lookup, a fraction of a microsecond: the session must belong to the new context.
  if (browser->context_of_session(out.session) != out.context) {
    throw std::runtime_error("ours: the session is not in the new context");
  }
  (void)expect_ok(co_await browser->dispose_context(out.context), "dispose_context");
  out.elapsed = Clock::now() - start;
  co_return out;
}

// --- the measurements

struct Pair {
  std::vector<double> ours_ms;
  std::vector<double> raw_ms;
};

Figures compare(const Pair& p) {
  const double ours = median(p.ours_ms);
  const double raw = median(p.raw_ms);
  const double ratio = ours / raw;
  return {
      {"repetitions", p.ours_ms.size()},
      {"ours_median_ms", round_to(ours, 2)},
      {"raw_median_ms", round_to(raw, 2)},
      {"ours_min_ms", round_to(*std::min_element(p.ours_ms.begin(), p.ours_ms.end()), 2)},
      {"raw_min_ms", round_to(*std::min_element(p.raw_ms.begin(), p.raw_ms.end()), 2)},
      {"ratio", round_to(ratio, 3)},
      {"ratio_target_max", kTargetRatio},
      {"target_met", ratio <= kTargetRatio},
  };
}

// Runs `first` and `second` in turn, swapping which goes first on every other repetition.
template <class A, class B>
void take_turns(int repetition, A&& ours, B&& raw) {
  if (repetition % 2 == 0) {
    ours();
    raw();
  } else {
    raw();
    ours();
  }
}

Figures launches(const std::string& executable, const LaunchOptions& options, Made& made) {
  Pair times;
  for (int i = 0; i < kLaunches; ++i) {
    const auto ours = [&] {
      const auto start = Clock::now();
      auto browser = launch_ours(options);
      times.ours_ms.push_back(ms(Clock::now() - start));
      made.groups.insert(static_cast<pid_t>(browser->pid()));
      made.profiles.push_back(browser->profile_dir());
      runtime::block_on(browser->close());
    };
    const auto raw = [&] {
      const auto start = Clock::now();
      RawBrowser browser(executable, options);
      browser.make_ready();
      times.raw_ms.push_back(ms(Clock::now() - start));
      made.groups.insert(browser.pid());
      made.profiles.push_back(browser.profile());
    };
    take_turns(i, ours, raw);
  }
  return compare(times);
}

Figures cycles(const std::string& executable, const LaunchOptions& options, Made& made) {
  auto ours = launch_ours(options);
  made.groups.insert(static_cast<pid_t>(ours->pid()));
  made.profiles.push_back(ours->profile_dir());
  RawBrowser raw(executable, options);
  made.groups.insert(raw.pid());
  made.profiles.push_back(raw.profile());
  raw.make_ready();

  Pair times;
  for (int i = 0; i < kWarmupCycles + kCycles; ++i) {
    const bool timed = i >= kWarmupCycles;
    const auto run_ours = [&] {
      const OurCycle c = runtime::block_on(our_cycle(ours));
      if (timed) times.ours_ms.push_back(ms(c.elapsed));
    };
    const auto run_raw = [&] {
      raw.drain();
      const auto start = Clock::now();
      const auto [attached, context] = raw.cycle();
      const auto elapsed = Clock::now() - start;
      if (attached.session.empty() || attached.context != context) {
        throw std::runtime_error("raw: page attached without a session or in another context");
      }
      if (timed) times.raw_ms.push_back(ms(elapsed));
    };
    take_turns(i, run_ours, run_raw);
  }
  runtime::block_on(ours->close());
  return compare(times);
}

// The pid and process group of a process, from /proc; nothing for a zombie or a vanished one.
std::optional<pid_t> live_group(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  if (std::sscanf(line.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) {
    return std::nullopt;
  }
  if (state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

// Processes still running in any group we made, after giving them `kExitGrace` to go.
std::vector<std::uint32_t> leftover_processes(const Made& made) {
  const auto deadline = Clock::now() + kExitGrace;
  for (;;) {
    std::vector<std::uint32_t> left;
    for (const std::uint32_t pid : cdp::running_pids()) {
      auto group = live_group(pid);
      if (group && made.groups.contains(*group)) left.push_back(pid);
    }
    if (left.empty() || Clock::now() >= deadline) return left;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

int main() {
  // A browser that dies mid-write must show up as a failed write, not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("TAMBERLIND_CHROMIUM");
  const std::string executable = env != nullptr && *env != '\0' ? env : kDefaultChromium;
  LaunchOptions options;
  options.executable = executable;
  options.no_sandbox = true;

  Figures figures = Figures::object();
  figures["bench"] = "browser";
  figures["executable"] = executable;
  figures["cores"] = std::thread::hardware_concurrency();
  if (auto load = load_average()) figures["load_average_1m"] = *load;

  Made made;
  int status = 0;
  try {
    figures["launch_to_ready"] = launches(executable, options, made);
    figures["context_page_session_dispose"] = cycles(executable, options, made);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_browser: %s\n", e.what());
    status = 1;
  }

  const auto left = leftover_processes(made);
  std::size_t profiles_left = 0;
  for (const auto& p : made.profiles) {
    std::error_code ec;
    if (fs::exists(p, ec)) ++profiles_left;
    fs::remove_all(p, ec);
  }
  // Only groups seen alive just now: a group id that has gone may already name someone else's.
  for (const std::uint32_t pid : left) {
    if (auto group = live_group(pid)) ::kill(-*group, SIGKILL);
  }
  figures["browsers_started"] = made.groups.size();
  figures["leftover_processes"] = left.size();
  figures["leftover_profiles"] = profiles_left;
  if (!left.empty() || profiles_left != 0) status = 1;

  if (figures.contains("context_page_session_dispose")) {
    std::printf("%s\n", figures.dump().c_str());
  }
  std::fflush(stdout);
  runtime::shutdown();
  return status;
}
