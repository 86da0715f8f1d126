// The engine's lease cycle against a minimal raw CDP client, both driving the same Chromium binary
// with the same command line, in one run, taking turns within every repetition so that load
// elsewhere on the machine falls on both alike. One cycle: a fresh context and page (its session
// prepared as the engine prepares it), a navigation to a page served from this process, waiting
// for its load event, reading document.title, and disposing the context. Figures: the sequential
// median, throughput at concurrency 1, 4 and 8 (one browser on each side; ours is an engine with
// max_browsers 1 and max_pages_per_browser 8) with the CPU a cycle costs on each side, the
// resident memory of this process and of the browser's process tree per open page. Prints one
// JSON line; exits non-zero when a step fails, when the server did not serve exactly one page per
// load, or when a browser process or profile is left behind.
//
// The raw client has two modes. Sequentially it is single-threaded blocking I/O: it writes a
// command, then reads and parses messages until the answer (or event) it waits for has arrived,
// the least any client can do over the pipe. Concurrently, one reader thread parses everything
// and hands answers and events to the threads waiting for them, since one pipe serves them all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cdp/browser.hpp"
#include "cdp/launch.hpp"
#include "cdp/page.hpp"
#include "core/pool.hpp"
#include "core/process.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;
using tamberlind::cdp::Json;
using tamberlind::cdp::LaunchOptions;
using tamberlind::cdp::TempDir;
using tamberlind::cdp::UniqueFd;
using tamberlind::core::Engine;
using tamberlind::core::EngineConfig;
using tamberlind::core::PageLease;
using tamberlind::runtime::Clock;
using tamberlind::runtime::Duration;
using tamberlind::runtime::Task;
namespace cdp = tamberlind::cdp;
namespace core = tamberlind::core;
namespace runtime = tamberlind::runtime;
namespace fs = std::filesystem;
// Figures print in the order they are measured.
using Figures = nlohmann::ordered_json;

constexpr const char* kDefaultChromium = "/usr/lib/chromium/chromium-headless-shell";
constexpr std::string_view kTitle = "Lease cycle page";
constexpr int kWarmupCycles = 4;
// A cycle varies by tens of milliseconds with the browser's own work, so it takes this many to
// pin the median down to a few percent.
constexpr int kCycles = 120;
// Concurrency and cycles per worker: a round lasts a few seconds at every level.
constexpr std::pair<int, int> kConcurrency[] = {{1, 20}, {4, 8}, {8, 6}};
constexpr int kThroughputRounds = 5;
constexpr int kLeasesHeld = 8;
constexpr std::size_t kPagesPerBrowser = 8;
constexpr double kTargetRatio = 1.05;
// What a caller would pass for one step; only reached when the browser misbehaves.
constexpr Duration kStepTimeout = 30s;
constexpr auto kRawWait = 30s;
// How long processes of a closed browser may take to go away before they count as left behind.
constexpr auto kExitGrace = 5s;
// Renderers of disposed contexts exit a little after the dispose is answered.
constexpr auto kSettle = 1500ms;
constexpr double kMiB = 1024.0 * 1024.0;

// Loads both clients have completed: the server must have served exactly as many pages.
std::atomic<std::uint64_t> g_loads{0};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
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

// A line of /proc/self/status such as "VmRSS:  1234 kB", in MiB.
std::optional<double> self_status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return std::nullopt;
}

double tree_mib(std::uint32_t pid) {
  const auto sizes = core::process_tree_memory_map({pid});
  auto it = sizes.find(pid);
  return it == sizes.end() ? 0.0 : static_cast<double>(it->second) / kMiB;
}

// CPU seconds this process has used, every thread included.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// CPU seconds a browser's process tree has used: every live process's own and that of its
// children already reaped, which is how the renderers of disposed contexts stay counted.
double tree_cpu_seconds(std::uint32_t root) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::map<std::uint32_t, double> cpu;
  for (const std::uint32_t pid : cdp::running_pids()) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state ppid ... utime (12th) stime cutime cstime (15th).
    unsigned long ppid = 0;
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    if (std::sscanf(line.c_str() + paren + 1,
                    " %*c %lu %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &ppid,
                    &utime, &stime, &cutime, &cstime) != 5) {
      continue;
    }
    cpu[pid] = static_cast<double>(utime + stime + cutime + cstime) / ticks;
    children[static_cast<std::uint32_t>(ppid)].push_back(pid);
  }
  double total = 0;
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const std::uint32_t pid = todo.back();
    todo.pop_back();
    total += cpu[pid];
    for (const std::uint32_t child : children[pid]) todo.push_back(child);
  }
  return total;
}

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

void write_all(int fd, std::string_view bytes, const char* what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(os_error(what));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every browser the benchmark made, checked at the end for leftovers.
struct Made {
  std::set<pid_t> groups;  // each browser is the leader of its own process group
};

// --- the page both clients load

// A tiny HTTP/1.1 server on 127.0.0.1: GET /page answers a small HTML page, anything else 404.
// One thread polls every connection, so a connection the browser opens ahead of need and never
// uses holds nothing up.
class PageServer {
 public:
  PageServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw std::runtime_error(os_error("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 128) != 0) {
      throw std::runtime_error(os_error("bind"));
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(os_error("getsockname"));
    }
    port_ = ntohs(address.sin_port);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error(os_error("pipe"));
    stop_read_ = UniqueFd(stop[0]);
    stop_write_ = UniqueFd(stop[1]);
    thread_ = std::thread([this] { serve(); });
  }

  ~PageServer() {
    // The pipe is empty and ours: a one-byte write cannot fail or block.
    (void)::write(stop_write_.get(), "x", 1);
    thread_.join();
  }

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }
  std::uint64_t pages_served() const { return pages_served_.load(); }

 private:
  struct Client {
    UniqueFd fd;
    std::string request;
  };

  void serve() {
    std::map<int, Client> clients;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({.fd = stop_read_.get(), .events = POLLIN, .revents = 0});
      fds.push_back({.fd = listener_.get(), .events = POLLIN, .revents = 0});
      for (const auto& [fd, client] : clients) {
        fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "bench_pool: server poll: %s\n", std::strerror(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        for (;;) {
          const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          clients[fd].fd = UniqueFd(fd);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = clients.find(fds[i].fd);
        if (!answer(it->second)) clients.erase(it);
      }
    }
  }

  // Reads what the client sent; false once the connection is done with.
  bool answer(Client& client) {
    char chunk[4096];
    const ssize_t n = ::recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    client.request.append(chunk, static_cast<std::size_t>(n));
    if (client.request.find("\r\n\r\n") == std::string::npos) return true;

    const bool page = client.request.starts_with("GET /page ");
    std::string body;
    std::string response;
    if (page) {
      body = "<!doctype html><html><head><title>" + std::string(kTitle) +
             "</title></head><body><p>Served for the lease cycle.</p></body></html>";
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
    } else {
      response = "HTTP/1.1 404 Not Found\r\n";
    }
    response += "Content-Length: " + std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // A few hundred bytes always fit the socket's buffer at once.
    if (::send(client.fd.get(), response.data(), response.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(response.size()) &&
        page) {
      pages_served_.fetch_add(1);
    }
    return false;
  }

  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> pages_served_{0};
  std::thread thread_;
};

// --- the raw client

class RawBrowser {
 public:
  struct Page {
    std::string context;
    std::string target;
    std::string session;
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
    }
    // The browser's end of the pipe closes with it, so the reader sees the end and returns.
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    profile_.remove();  // after the process, so nothing writes into it meanwhile
  }

  RawBrowser(const RawBrowser&) = delete;
  RawBrowser& operator=(const RawBrowser&) = delete;

  pid_t pid() const { return pid_; }

  // The same three commands our launch sends, one after the other.
  void make_ready() {
    call("Browser.getVersion", Json::object());
    call("Target.setDiscoverTargets", Json{{"discover", true}});
    call("Target.setAutoAttach",
         Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}});
  }

  // From now on a thread of its own reads the pipe, and any number of threads may run cycles.
  void start_reader() {
    std::lock_guard lock(mutex_);
    threaded_ = true;
    reader_ = std::thread([this] { read_until_end(); });
  }

  // Reads whatever has arrived without waiting, so that a sequential cycle starts on an empty
  // pipe as ours starts with its event loop caught up.
  void drain() {
    if (threaded_) return;
    while (readable(0)) read_some();
  }

  // A context, a page in it with its session prepared as our engine prepares it, loaded from
  // `url` up to its load event.
  Page open(const std::string& url) {
    Page page;
    page.context = text(call("Target.createBrowserContext", Json{{"disposeOnDetach", true}}),
                        "browserContextId");
    page.target = text(call("Target.createTarget",
                            Json{{"browserContextId", page.context}, {"url", "about:blank"}}),
                       "targetId");
    bool waiting = false;
    wait_for([&] {
      auto it = attached_.find(page.target);
      if (it == attached_.end()) return false;
      page.session = it->second.first;
      waiting = it->second.second;
      attached_.erase(it);
      return true;
    });

    std::vector<std::pair<std::string, Json>> prepare = {
        {"Target.setAutoAttach",
         Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}},
        {"Page.enable", Json::object()},
        {"Runtime.enable", Json::object()},
        {"Network.enable", Json::object()},
        {"Page.setLifecycleEventsEnabled", Json{{"enabled", true}}},
    };
    if (waiting) prepare.emplace_back("Runtime.runIfWaitingForDebugger", Json::object());
    std::string batch;
    std::vector<std::uint64_t> ids;
    for (const auto& [method, params] : prepare) {
      ids.push_back(next_id_.fetch_add(1));
      batch += render(ids.back(), method, params, page.session);
    }
    send(batch);
    for (std::size_t i = 0; i < ids.size(); ++i) answer(ids[i], prepare[i].first);

    const Json navigated = call("Page.navigate", Json{{"url", url}}, page.session);
    if (navigated.contains("errorText")) {
      throw std::runtime_error("raw: navigation failed: " + navigated.dump());
    }
    const auto key =
        std::make_tuple(page.session, text(navigated, "frameId"), text(navigated, "loaderId"));
    wait_for([&] { return loads_.erase(key) == 1; });
    g_loads.fetch_add(1);
    return page;
  }

  std::string title(const Page& page) {
    const Json evaluated = call(
        "Runtime.evaluate",
        Json{{"expression", "document.title"}, {"returnByValue", true}, {"awaitPromise", true}},
        page.session);
    const Json& value = evaluated.at("result").at("value");
    return value.is_string() ? value.get<std::string>() : std::string();
  }

  void close(const Page& page) {
    call("Target.disposeBrowserContext", Json{{"browserContextId", page.context}});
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

  static std::string render(std::uint64_t id, std::string_view method, const Json& params,
                            const std::optional<std::string>& session) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (session) message["sessionId"] = *session;
    std::string wire = message.dump();
    wire.push_back('\0');
    return wire;
  }

  // Whole messages only, one writer at a time, so that messages never interleave on the pipe.
  void send(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    write_all(command_write_.get(), bytes, "raw: write");
  }

  Json call(std::string_view method, const Json& params,
            const std::optional<std::string>& session = std::nullopt) {
    const std::uint64_t id = next_id_.fetch_add(1);
    send(render(id, method, params, session));
    return answer(id, method);
  }

  // The result of command `id`.
  Json answer(std::uint64_t id, std::string_view method) {
    Json message;
    wait_for([&] {
      auto it = answers_.find(id);
      if (it == answers_.end()) return false;
      message = std::move(it->second);
      answers_.erase(it);
      return true;
    });
    if (message.contains("error")) {
      throw std::runtime_error("raw: " + std::string(method) +
                               " failed: " + message["error"].dump());
    }
    auto result = message.find("result");
    if (result == message.end()) return Json::object();
    return std::move(*result);
  }

  // Waits until `done` (called under the lock) returns true: on the reader thread's signal when
  // there is one, else reading the pipe in this thread.
  template <class Done>
  void wait_for(Done done) {
    const auto deadline = Clock::now() + kRawWait;
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (failure_) throw std::runtime_error(*failure_);
      if (Clock::now() >= deadline) throw std::runtime_error("raw: no answer in time");
      if (threaded_) {
        arrived_.wait_until(lock, deadline);
      } else {
        lock.unlock();
        read_some();
        lock.lock();
      }
    }
  }

  bool readable(int timeout_ms) {
    pollfd p{.fd = response_read_.get(), .events = POLLIN, .revents = 0};
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms);
      if (n >= 0) return n > 0;
      if (errno != EINTR) throw std::runtime_error(os_error("raw: poll"));
    }
  }

  // One read, and every message it completes parsed and filed.
  void read_some() {
    if (!readable(static_cast<int>(std::chrono::milliseconds(kRawWait).count()))) {
      throw std::runtime_error("raw: no message from the browser");
    }
    char chunk[64 * 1024];
    ssize_t n;
    do {
      n = ::read(response_read_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(os_error("raw: read"));
    if (n == 0) throw std::runtime_error("raw: the browser closed its pipe");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::vector<Json> messages;
    std::size_t start = 0;
    for (std::size_t nul; (nul = buffer_.find('\0', start)) != std::string::npos; start = nul + 1) {
      messages.push_back(Json::parse(std::string_view(buffer_).substr(start, nul - start)));
    }
    buffer_.erase(0, start);
    if (messages.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& m : messages) file(std::move(m));
    }
    if (threaded_) arrived_.notify_all();
  }

  void read_until_end() {
    try {
      for (;;) read_some();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        failure_ = e.what();
      }
      arrived_.notify_all();
    }
  }

  // Keeps what some cycle may wait for: answers, attachments and load events; drops the rest.
  // Called under the lock.
  void file(Json message) {
    if (auto id = message.find("id"); id != message.end()) {
      answers_.emplace(id->get<std::uint64_t>(), std::move(message));
      return;
    }
    const std::string method = message.value("method", "");
    if (method == "Target.attachedToTarget") {
      const Json& params = message["params"];
      attached_[params["targetInfo"].value("targetId", "")] = {
          params.value("sessionId", ""), params.value("waitingForDebugger", false)};
    } else if (method == "Page.lifecycleEvent") {
      const Json& params = message["params"];
      if (params.value("name", "") != "load") return;
      loads_.emplace(message.value("sessionId", ""), params.value("frameId", ""),
                     params.value("loaderId", ""));
    }
  }

  TempDir profile_;
  pid_t pid_ = -1;
  UniqueFd command_write_;
  UniqueFd response_read_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex write_mutex_;
  std::string buffer_;  // only the reading thread touches it
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  bool threaded_ = false;
  std::optional<std::string> failure_;
  std::map<std::uint64_t, Json> answers_;
  std::map<std::string, std::pair<std::string, bool>> attached_;       // target: (session, waiting)
  std::set<std::tuple<std::string, std::string, std::string>> loads_;  // session, frame, loader
};

void check_title(const std::string& title, const char* who) {
  if (title != kTitle) {
    throw std::runtime_error(std::string(who) + ": document.title is \"" + title + "\"");
  }
}

Clock::duration raw_cycle(RawBrowser& raw, const std::string& url) {
  const auto start = Clock::now();
  const RawBrowser::Page page = raw.open(url);
  const std::string title = raw.title(page);
  raw.close(page);
  const auto elapsed = Clock::now() - start;
  check_title(title, "raw");
  return elapsed;
}

// --- our side

template <class R>
auto expect_ok(R result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

// A lease, its page loaded from `url`.
Task<PageLease> open_lease(Engine engine, std::string url) {
  auto lease = expect_ok(co_await engine.acquire_inner(std::nullopt, 0), "acquire");
  (void)expect_ok(
      co_await lease.page().goto_url(std::move(url), cdp::WaitUntil::Load, kStepTimeout), "goto");
  g_loads.fetch_add(1);
  co_return lease;
}

// Timed inside the task, as the raw cycle is timed inside its thread: handing the task to the
// runtime and its result back belongs to the caller, not to the lease.
Task<Clock::duration> our_cycle(Engine engine, std::string url) {
  const auto start = Clock::now();
  auto lease = expect_ok(co_await engine.acquire_inner(std::nullopt, 0), "acquire");
  (void)expect_ok(
      co_await lease.page().goto_url(std::move(url), cdp::WaitUntil::Load, kStepTimeout), "goto");
  g_loads.fetch_add(1);
  const Json title = expect_ok(co_await lease.evaluate("document.title"), "evaluate");
  co_await lease.release();
  const auto elapsed = Clock::now() - start;
  check_title(title.is_string() ? title.get<std::string>() : title.dump(), "ours");
  co_return elapsed;
}

Task<> our_worker(Engine engine, std::string url, int cycles) {
  for (int i = 0; i < cycles; ++i) (void)co_await our_cycle(engine, url);
}

// --- the measurements

// Runs `ours` and `raw` in turn, swapping which goes first on every other repetition.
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

Figures sequential(const Engine& engine, RawBrowser& raw, const std::string& url) {
  std::vector<double> ours_ms;
  std::vector<double> raw_ms;
  for (int i = 0; i < kWarmupCycles + kCycles; ++i) {
    const bool timed = i >= kWarmupCycles;
    take_turns(
        i,
        [&] {
          const auto elapsed = runtime::block_on(our_cycle(engine, url));
          if (timed) ours_ms.push_back(ms(elapsed));
        },
        [&] {
          raw.drain();
          const auto elapsed = raw_cycle(raw, url);
          if (timed) raw_ms.push_back(ms(elapsed));
        });
  }
  const double ours = median(ours_ms);
  const double base = median(raw_ms);
  const double ratio = ours / base;
  // Each repetition's two cycles ran back to back, under the same load.
  std::vector<double> paired;
  for (std::size_t i = 0; i < ours_ms.size(); ++i) paired.push_back(ours_ms[i] / raw_ms[i]);
  return {
      {"repetitions", ours_ms.size()},
      {"ours_median_ms", round_to(ours, 2)},
      {"raw_median_ms", round_to(base, 2)},
      {"ours_min_ms", round_to(*std::min_element(ours_ms.begin(), ours_ms.end()), 2)},
      {"raw_min_ms", round_to(*std::min_element(raw_ms.begin(), raw_ms.end()), 2)},
      {"ratio", round_to(ratio, 3)},
      {"paired_ratio_median", round_to(median(paired), 3)},
      {"ratio_target_max", kTargetRatio},
      {"target_met", ratio <= kTargetRatio},
  };
}

double ours_throughput(const Engine& engine, const std::string& url, int concurrency,
                       int cycles_per_worker) {
  const auto start = Clock::now();
  std::vector<std::future<void>> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.push_back(runtime::start_future(our_worker(engine, url, cycles_per_worker)));
  }
  // Every worker is waited for before an error is raised, so none outlives the measurement.
  std::exception_ptr failure;
  for (auto& w : workers) {
    try {
      w.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return concurrency * cycles_per_worker / seconds(Clock::now() - start);
}

double raw_throughput(RawBrowser& raw, const std::string& url, int concurrency,
                      int cycles_per_worker) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      try {
        for (int i = 0; i < cycles_per_worker; ++i) (void)raw_cycle(raw, url);
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failure) throw std::runtime_error(*failure);
  return concurrency * cycles_per_worker / seconds(Clock::now() - start);
}

// One side's rounds at one concurrency: the rates, and the CPU the rounds cost. CPU per cycle
// does not depend on what else the machine runs, so it shows what a rate drowned in noise cannot.
struct Side {
  std::vector<double> rates;
  double client_cpu = 0;   // this process, the page server (shared by both sides) included
  double browser_cpu = 0;  // the side's browser tree
  int cycles = 0;

  template <class Run>
  void round(std::uint32_t browser, int cycles_in_round, Run&& run) {
    const double client_before = process_cpu_seconds();
    const double browser_before = tree_cpu_seconds(browser);
    rates.push_back(run());
    client_cpu += process_cpu_seconds() - client_before;
    browser_cpu += tree_cpu_seconds(browser) - browser_before;
    cycles += cycles_in_round;
  }
  double client_ms_per_cycle() const { return client_cpu * 1000 / cycles; }
  double browser_ms_per_cycle() const { return browser_cpu * 1000 / cycles; }
};

Figures throughput(const Engine& engine, std::uint32_t engine_browser, RawBrowser& raw,
                   const std::string& url) {
  const auto raw_browser = static_cast<std::uint32_t>(raw.pid());
  Figures out = Figures::object();
  for (const auto& [concurrency, per_worker] : kConcurrency) {
    const int cycles = concurrency * per_worker;
    Side ours;
    Side base;
    for (int round = 0; round < kThroughputRounds; ++round) {
      take_turns(
          round,
          [&] {
            ours.round(engine_browser, cycles,
                       [&] { return ours_throughput(engine, url, concurrency, per_worker); });
          },
          [&] {
            base.round(raw_browser, cycles,
                       [&] { return raw_throughput(raw, url, concurrency, per_worker); });
          });
    }
    const double ours_median = median(ours.rates);
    const double raw_median = median(base.rates);
    out["concurrency_" + std::to_string(concurrency)] = {
        {"cycles_per_round", cycles},
        {"ours_cycles_per_s", round_to(ours_median, 2)},
        {"raw_cycles_per_s", round_to(raw_median, 2)},
        {"ours_over_raw", round_to(ours_median / raw_median, 3)},
        {"ours_client_cpu_ms_per_cycle", round_to(ours.client_ms_per_cycle(), 2)},
        {"raw_client_cpu_ms_per_cycle", round_to(base.client_ms_per_cycle(), 2)},
        {"ours_browser_cpu_ms_per_cycle", round_to(ours.browser_ms_per_cycle(), 1)},
        {"raw_browser_cpu_ms_per_cycle", round_to(base.browser_ms_per_cycle(), 1)},
    };
  }
  return out;
}

std::uint32_t engine_browser_pid(const Engine& engine, Made& made) {
  const auto slots = engine.slots();
  for (const auto& s : slots) made.groups.insert(static_cast<pid_t>(s.pid));
  if (slots.size() != 1) {
    throw std::runtime_error("ours: the engine holds " + std::to_string(slots.size()) +
                             " browsers, not 1");
  }
  return slots.front().pid;
}

// The browser trees with no page open and with `kLeasesHeld` pages open and loaded.
Figures memory(const Engine& engine, RawBrowser& raw, const std::string& url, Made& made) {
  const std::uint32_t ours_pid = engine_browser_pid(engine, made);
  const auto raw_pid = static_cast<std::uint32_t>(raw.pid());
  std::this_thread::sleep_for(kSettle);
  const double ours_idle = tree_mib(ours_pid);
  const double raw_idle = tree_mib(raw_pid);

  std::vector<PageLease> leases;
  for (int i = 0; i < kLeasesHeld; ++i)
    leases.push_back(runtime::block_on(open_lease(engine, url)));
  const double ours_open = tree_mib(ours_pid);
  const auto bench_rss = self_status_mib("VmRSS");
  for (auto& lease : leases) runtime::block_on(lease.release());
  leases.clear();

  std::vector<RawBrowser::Page> pages;
  for (int i = 0; i < kLeasesHeld; ++i) pages.push_back(raw.open(url));
  const double raw_open = tree_mib(raw_pid);
  for (const auto& page : pages) raw.close(page);

  Figures out = {
      {"pages_open", kLeasesHeld},
      {"ours_tree_idle_mib", round_to(ours_idle, 1)},
      {"ours_tree_open_mib", round_to(ours_open, 1)},
      {"ours_tree_per_lease_mib", round_to((ours_open - ours_idle) / kLeasesHeld, 1)},
      {"raw_tree_idle_mib", round_to(raw_idle, 1)},
      {"raw_tree_open_mib", round_to(raw_open, 1)},
      {"raw_tree_per_page_mib", round_to((raw_open - raw_idle) / kLeasesHeld, 1)},
  };
  if (bench_rss) out["bench_vm_rss_mib_with_leases_open"] = round_to(*bench_rss, 1);
  return out;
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

// Profile directories this process created (their names carry our pid) that still exist.
std::vector<fs::path> leftover_profiles() {
  const std::string prefix = "tamberlind-" + std::to_string(::getpid()) + "-";
  std::vector<fs::path> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
  }
  return left;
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

  EngineConfig config;
  config.launch = options;
  config.min_browsers = 1;
  config.max_browsers = 1;
  config.max_pages_per_browser = kPagesPerBrowser;
  // The raw side keeps one browser for the whole run; recycling ours mid-measurement would time
  // a relaunch, which is not part of a lease.
  config.max_jobs_per_browser = std::nullopt;

  Figures figures = Figures::object();
  figures["bench"] = "pool";
  figures["executable"] = executable;
  figures["cores"] = std::thread::hardware_concurrency();
  if (auto load = load_average()) figures["load_average_1m"] = *load;
  figures["engine"] = {{"max_browsers", config.max_browsers},
                       {"max_pages_per_browser", config.max_pages_per_browser},
                       {"max_jobs_per_browser", nullptr}};
  figures["raw_client"] =
      "one browser, one pipe; sequential: blocking in the caller; "
      "concurrent: one reader thread dispatching to N cycle threads";
  if (auto rss = self_status_mib("VmRSS")) figures["bench_vm_rss_mib_start"] = round_to(*rss, 1);

  Made made;
  int status = 0;
  std::optional<PageServer> server;
  std::optional<Engine> engine;
  try {
    server.emplace();
    const std::string url = server->url();
    engine.emplace(expect_ok(runtime::block_on(Engine::build(config)), "engine build"));
    (void)engine_browser_pid(*engine, made);
    RawBrowser raw(executable, options);
    made.groups.insert(raw.pid());
    raw.make_ready();

    figures["lease_cycle_sequential"] = sequential(*engine, raw, url);
    raw.start_reader();
    figures["throughput"] = throughput(*engine, engine_browser_pid(*engine, made), raw, url);
    figures["memory"] = memory(*engine, raw, url, made);
    (void)engine_browser_pid(*engine, made);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pool: %s\n", e.what());
    status = 1;
  }
  if (auto rss = self_status_mib("VmRSS")) figures["bench_vm_rss_mib_end"] = round_to(*rss, 1);
  if (auto hwm = self_status_mib("VmHWM")) figures["bench_vm_hwm_mib"] = round_to(*hwm, 1);
  if (engine) {
    runtime::block_on(engine->shutdown(Duration(5s)));
    engine.reset();
  }
  if (server) {
    figures["pages_loaded"] = g_loads.load();
    figures["pages_served"] = server->pages_served();
    if (server->pages_served() != g_loads.load()) {
      std::fprintf(stderr, "bench_pool: %llu pages served for %llu loads\n",
                   static_cast<unsigned long long>(server->pages_served()),
                   static_cast<unsigned long long>(g_loads.load()));
      status = 1;
    }
    server.reset();
  }

  const auto left = leftover_processes(made);
  const auto profiles_left = leftover_profiles();
  // Only groups seen alive just now: a group id that has gone may already name someone else's.
  for (const std::uint32_t pid : left) {
    if (auto group = live_group(pid)) ::kill(-*group, SIGKILL);
  }
  for (const auto& p : profiles_left) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  figures["browsers_started"] = made.groups.size();
  figures["leftover_processes"] = left.size();
  figures["leftover_profiles"] = profiles_left.size();
  if (!left.empty() || !profiles_left.empty()) status = 1;

  if (figures.contains("memory")) std::printf("%s\n", figures.dump().c_str());
  std::fflush(stdout);
  runtime::shutdown();
  return status;
}
