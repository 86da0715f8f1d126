#include "cdp/launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "runtime/log.hpp"

namespace tamberlind::cdp {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamberlind_cdp::launch";
constexpr std::string_view kProfilePrefix = "tamberlind-";
constexpr const char* kShellName = "chrome-headless-shell";

// Serializes pipe creation, fork and closing the child's ends, so that no launch's child inherits
// another launch's pipe ends between their creation and the fork.
std::mutex g_spawn_mutex;
std::once_flag g_sweep_once;
std::once_flag g_root_notice_once;
std::once_flag g_short_tmp_notice_once;

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The numbers of a cache entry's version, such as {131, 0, 6778, 85} for "linux-131.0.6778.85".
// Pieces that are empty or do not fit 64 bits are dropped.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (j > i && ec == std::errc() && ptr == text.data() + j) numbers.push_back(value);
    i = j + 1;
  }
  return numbers;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The engine pid in a profile directory name "tamberlind-<pid>[-...]", if the name is one.
std::optional<std::uint32_t> profile_owner(std::string_view name) {
  if (!valid_utf8(name) || name.size() < kProfilePrefix.size() || !name.starts_with(kProfilePrefix))
    return std::nullopt;
  std::string_view digits = name.substr(kProfilePrefix.size());
  digits = digits.substr(0, digits.find('-'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// Writes errno to the parent and ends the child. Only async-signal-safe calls from here.
[[noreturn]] void child_fail(int error_fd) {
  const int err = errno;
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: puts /dev/null on 0 and 1, `output` on 2 and the two pipe ends on 3
// and 4, then execs.
// Every descriptor is first copied to 5 or above, so that a source that happens to be one of 0-4
// is never overwritten before it has been copied; dup2 onto 0-4 then clears close-on-exec there.
[[noreturn]] void exec_child(const char* path, char* const argv[], char* const envp[], int devnull,
                             int output, int command_read, int response_write, int error_write) {
  const int error_fd = ::fcntl(error_write, F_DUPFD_CLOEXEC, 5);
  if (error_fd < 0) child_fail(error_write);

  ::setpgid(0, 0);
  // A blocked or ignored SIGPIPE survives exec; the browser expects the defaults.
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(error_fd);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGPIPE, &dfl, nullptr) != 0) child_fail(error_fd);

  const int null_copy = ::fcntl(devnull, F_DUPFD_CLOEXEC, 5);
  const int output_copy = ::fcntl(output, F_DUPFD_CLOEXEC, 5);
  const int commands = ::fcntl(command_read, F_DUPFD_CLOEXEC, 5);
  const int responses = ::fcntl(response_write, F_DUPFD_CLOEXEC, 5);
  if (null_copy < 0 || output_copy < 0 || commands < 0 || responses < 0) child_fail(error_fd);
  if (::dup2(null_copy, 0) < 0 || ::dup2(null_copy, 1) < 0 || ::dup2(output_copy, 2) < 0)
    child_fail(error_fd);
  if (::dup2(commands, 3) < 0 || ::dup2(responses, 4) < 0) child_fail(error_fd);
    // The browser gets 0-4 and nothing else, even descriptors the embedding process left
    // inheritable. Best effort: kernels before 5.11 lack the flag, and then only those leak.
#ifdef __linux__
  (void)::close_range(5, ~0U, CLOSE_RANGE_CLOEXEC);
#endif

  ::execve(path, argv, envp);
  child_fail(error_fd);
}

// This process's environment, with TMPDIR pointing at `tmp` when given.
std::vector<std::string> child_environment(const std::optional<fs::path>& tmp) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!tmp || !text.starts_with("TMPDIR=")) env.emplace_back(text);
  }
  if (tmp) env.push_back("TMPDIR=" + tmp->string());
  return env;
}

// Whether the socket full Chromium makes in its temporary directory `tmp`
// ("<tmp>/org.chromium.Chromium.XXXXXX/SingletonSocket") fits a Unix socket address.
bool fits_socket_path(const fs::path& tmp) {
  constexpr std::size_t kSocketSuffix =
      std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size();
  return tmp.native().size() + kSocketSuffix < sizeof(sockaddr_un::sun_path);
}

// The folder short enough for a profile when the temporary directory is not.
constexpr std::string_view kShortTmp = "/tmp";

// The length of a profile's own temporary directory below the profile's parent:
// "/tamberlind-<pid>-XXXXXX/tmp".
std::size_t profile_tmp_length() {
  return 1 + kProfilePrefix.size() + std::to_string(::getpid()).size() +
         std::string_view("-XXXXXX/tmp").size();
}

// Where profiles go: the temporary directory, unless its path is too long for the socket full
// Chromium keeps in the profile's own temporary directory (a per-job TMPDIR nested deep, say).
// Then a browser given that directory would keep its files in it after it ends, so the profile
// goes to the short system folder instead, where the profile's removal takes them too.
Result<fs::path> profile_parent() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(Error::io(ec));
  const auto fits = [](const fs::path& dir) {
    return fits_socket_path(dir.native() + std::string(profile_tmp_length(), 'x'));
  };
  if (fits(tmp) || !fits(fs::path(kShortTmp)) || ::access(kShortTmp.data(), W_OK | X_OK) != 0) {
    return tmp;
  }
  std::call_once(g_short_tmp_notice_once, [&tmp] {
    runtime::log(runtime::Level::Info, kTarget,
                 "temporary directory path too long for the browser's socket: profiles go under "
                 "/tmp",
                 {{"tmpdir", tmp.string()}});
  });
  return fs::path(kShortTmp);
}

// Reads the child's report through the error pipe: an errno if setup or exec failed, end of file
// once exec succeeded (the write end closes on exec).
std::optional<int> read_spawn_error(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

void start_sweep_once() {
  std::call_once(g_sweep_once, [] {
    try {
      std::thread([] { sweep_stale_profiles(); }).detach();
    } catch (const std::system_error&) {
      // No thread for the sweep: stale profiles stay until a later engine process sweeps.
    }
  });
}

}  // namespace

// ---- owned operating-system resources -------------------------------------------------------

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Result<std::optional<std::string>> ChildProcess::try_wait() {
  if (pid_ <= 0)
    return std::unexpected(Error::io(std::make_error_code(std::errc::no_child_process)));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    const int err = errno;
    // Someone else reaped it: the pid is no longer ours to signal.
    if (err == ECHILD) pid_ = -1;
    return std::unexpected(Error::io(std::error_code(err, std::system_category())));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status: " + std::to_string(status);
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // The child may not have made its own group yet (or failed to).
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

// ---- finding the executable ------------------------------------------------------------------

BrowserSearch BrowserSearch::system() {
  return BrowserSearch{
      .getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      // The real binary: /usr/bin/chromium-headless-shell is a script that does not exec it, so
      // the process we would start and watch would be the script's shell.
      .shell_places = {"/usr/lib/chromium/chromium-headless-shell"},
      .fixed_places =
          {
              R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
              R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
              R"(C:\Program Files\Chromium\Application\chrome.exe)",
              "/usr/bin/google-chrome",
              "/usr/bin/google-chrome-stable",
              "/usr/bin/chromium",
              "/usr/bin/chromium-browser",
              "/snap/bin/chromium",
              "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
              "/Applications/Chromium.app/Contents/MacOS/Chromium",
          },
  };
}

bool is_executable_file(const fs::path& path) {
  return regular_file_at(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> unusable_executable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return "does not exist";
  if (fs::is_directory(status)) return "is a directory";
  if (!fs::is_regular_file(status)) return "is not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "is not executable";
  return std::nullopt;
}

Result<std::optional<std::string>> from_env(const BrowserSearch& search) {
  if (auto chosen = search.getenv("TAMBERLIND_CHROMIUM"); chosen && !chosen->empty()) {
    if (auto why = unusable_executable(*chosen)) {
      return std::unexpected(
          Error::launch("TAMBERLIND_CHROMIUM names \"" + *chosen + "\", which " + *why));
    }
    return chosen;
  }
  // Names other programs use too: one that does not lead to a browser is passed over.
  for (const char* name : {"CHROME", "CHROMIUM", "GOOGLE_CHROME"}) {
    auto value = search.getenv(name);
    if (value && !value->empty() && is_executable_file(*value)) return value;
  }
  return std::optional<std::string>();
}

namespace {

std::optional<std::string> first_executable(const std::vector<std::string>& places) {
  for (const auto& place : places) {
    if (is_executable_file(place)) return place;
  }
  return std::nullopt;
}

// Playwright keeps its browsers in ~/.cache/ms-playwright on Linux and ~/Library/Caches on macOS.
std::vector<fs::path> playwright_roots(const BrowserSearch& search, const std::string& home) {
  if (auto pw = search.getenv("PLAYWRIGHT_BROWSERS_PATH"); pw && !pw->empty() && *pw != "0")
    return {fs::path(*pw)};
  return {fs::path(home) / ".cache/ms-playwright", fs::path(home) / "Library/Caches/ms-playwright"};
}

}  // namespace

Result<std::string> find_chrome(const BrowserSearch& search) {
  TRY(auto from_variables, from_env(search));
  if (from_variables) return *from_variables;
  if (auto path = first_executable(search.fixed_places)) return *path;
  return std::unexpected(Error::chrome_not_found());
}

Result<std::string> find_browser(bool headless, const BrowserSearch& search) {
  TRY(auto from_variables, from_env(search));
  if (from_variables) return *from_variables;
  const auto home = search.getenv("HOME");
  if (headless) {
    // Headless shells first: they start in a third of the time and use a third of the memory.
    if (auto path_var = search.getenv("PATH")) {
      std::string_view rest = *path_var;
      for (;;) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / kShellName;
        if (is_executable_file(candidate)) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    if (auto path = first_executable(search.shell_places)) return *path;
    if (home) {
      if (auto path = newest_shell(fs::path(*home) / ".cache/puppeteer/chrome-headless-shell", ""))
        return *path;
      for (const auto& root : playwright_roots(search, *home)) {
        if (auto path =
                newest_shell(root, "chromium_headless_shell-", {kShellName, "headless_shell"}))
          return *path;
      }
    }
  }
  auto chrome = find_chrome(search);
  if (chrome || !home || chrome.error().kind() != ErrorKind::ChromeNotFound) return chrome;
  for (const auto& root : playwright_roots(search, *home)) {
    if (auto path = newest_shell(root, "chromium-", {"chrome"})) return *path;
  }
  return chrome;
}

std::optional<std::string> newest_shell(const fs::path& root, std::string_view prefix,
                                        const std::vector<std::string_view>& names) {
  std::error_code ec;
  fs::directory_iterator entries(root, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::vector<std::uint64_t>, std::string>> best;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    // Names are compared as raw bytes: for a prefix without U+FFFD this agrees with comparing
    // the name read as lossy UTF-8, and invalid bytes are never digits of the version.
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto version = version_numbers(std::string_view(name).substr(prefix.size()));

    std::error_code sub_ec;
    fs::directory_iterator subs(entries->path(), sub_ec);
    if (sub_ec) continue;
    std::optional<std::string> found_here;
    for (; subs != fs::directory_iterator() && !found_here; subs.increment(sub_ec)) {
      if (sub_ec) break;
      for (const auto executable : names) {
        const fs::path candidate = subs->path() / executable;
        if (is_executable_file(candidate)) {
          found_here = candidate.string();
          break;
        }
      }
    }
    if (!found_here) continue;
    std::pair found{std::move(version), std::move(*found_here)};
    if (!best || *best < found) best = std::move(found);
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

// ---- launching -------------------------------------------------------------------------------

std::vector<std::string> chrome_arguments(const fs::path& profile, const LaunchOptions& options) {
  std::vector<std::string> args = {
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-default-apps",
      "--disable-popup-blocking",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--metrics-recording-only",
      "--password-store=basic",
      "--use-mock-keychain",
      "--window-size=" + std::to_string(kDefaultWindowWidth) + "," +
          std::to_string(kDefaultWindowHeight),
      "--disable-crash-reporter",
      "--disable-breakpad",
      "--disable-component-update",
      "--disable-field-trial-config",
      "--disable-extensions",
      "--disable-component-extensions-with-background-pages",
      "--disable-client-side-phishing-detection",
      "--disable-backgrounding-occluded-windows",
      "--disable-search-engine-choice-screen",
      "--no-service-autorun",
      "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
      "GlobalMediaControls,LensOverlay,PaintHolding",
      "--disable-dev-shm-usage",
      "--crash-dumps-dir=" + (profile / "Crashpad").string(),
  };
  if (options.headless) {
    args.insert(args.end(), {"--headless=new", "--hide-scrollbars", "--mute-audio"});
  }
  if (sandbox_off(options)) args.insert(args.end(), {"--no-sandbox", "--disable-setuid-sandbox"});
  args.emplace_back("--remote-debugging-pipe");
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

Result<std::pair<UniqueFd, UniqueFd>> cloexec_pipe() {
  int fds[2];
  // pipe2 marks both ends atomically, so a fork on another thread never sees them unmarked.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<LaunchedChrome> launch_chrome(const LaunchOptions& options) {
  start_sweep_once();

  std::string executable;
  if (options.executable) {
    executable = *options.executable;
    // Said before anything starts, with the path: exec's own word ("No such file or directory")
    // names nothing.
    if (auto why = unusable_executable(executable)) {
      return std::unexpected(Error::launch("executable_path \"" + executable + "\" " + *why));
    }
  } else {
    TRY(executable, find_browser(options.headless));
  }

  std::error_code ec;
  TRY(const fs::path tmp, profile_parent());
  std::string pattern =
      (tmp / (std::string(kProfilePrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(Error::last_os_error());
  TempDir profile{fs::path(pattern)};

  const bool no_sandbox = sandbox_off(options);
  if (options.no_sandbox == true) {
    runtime::log(runtime::Level::Warn, kTarget,
                 "launching chromium with --no-sandbox (explicit opt-in)");
  } else if (no_sandbox) {
    std::call_once(g_root_notice_once, [] {
      runtime::log(runtime::Level::Info, kTarget,
                   "running as root: launching chromium without its sandbox, which cannot run as "
                   "root (no_sandbox=False or TAMBERLIND_NO_SANDBOX=0 insists on it)");
    });
  }
  const std::vector<std::string> args = chrome_arguments(profile.path(), options);
  runtime::log(runtime::Level::Info, kTarget, "launching chromium", {{"executable", executable}});

  // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(executable.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The browser's own temporary files (full Chromium makes a directory there per run, and keeps
  // it even after a clean exit) go inside the profile, so removing the profile removes them too.
  // Full Chromium puts a socket in that directory and refuses to start when its path does not
  // fit a socket address; then it keeps the temporary directory it was given.
  const fs::path browser_tmp = profile.path() / "tmp";
  std::vector<std::string> env;
  if (fits_socket_path(browser_tmp)) {
    if (!fs::create_directory(browser_tmp, ec) || ec) {
      return std::unexpected(Error::io(ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
    env = child_environment(browser_tmp);
  } else {
    runtime::log(runtime::Level::Warn, kTarget,
                 "temporary directory path too long to give the browser one inside its profile",
                 {{"profile", profile.path().string()}});
    env = child_environment(std::nullopt);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return std::unexpected(Error::last_os_error());
  UniqueFd output(::open(browser_output(profile.path()).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!output) return std::unexpected(Error::last_os_error());

  UniqueFd command_write;
  UniqueFd response_read;
  UniqueFd error_read;
  pid_t pid;
  {
    std::lock_guard lock(g_spawn_mutex);
    TRY(auto commands, cloexec_pipe());
    TRY(auto responses, cloexec_pipe());
    TRY(auto errors, cloexec_pipe());
    pid = ::fork();
    if (pid == 0) {
      exec_child(argv[0], argv.data(), envp.data(), devnull.get(), output.get(),
                 commands.first.get(), responses.second.get(), errors.second.get());
    }
    if (pid < 0) return std::unexpected(Error::launch(os_error_text(errno)));
    // Also from this side, so the group exists before anyone signals it; fails harmlessly once
    // the child has exec'd.
    ::setpgid(pid, pid);
    command_write = std::move(commands.second);
    response_read = std::move(responses.first);
    error_read = std::move(errors.first);
    // The child's ends close here, as the pairs go out of scope under the lock.
  }
  ChildProcess child(pid);

  if (auto err = read_spawn_error(error_read.get())) {
    child.kill_and_reap();
    return std::unexpected(Error::launch(os_error_text(*err)));
  }
  return LaunchedChrome{
      .profile = std::move(profile),
      .child = std::move(child),
      .pid = static_cast<std::uint32_t>(pid),
      .command_write = std::move(command_write),
      .response_read = std::move(response_read),
      .no_sandbox = no_sandbox,
  };
}

bool sandbox_off(const LaunchOptions& options) {
  return options.no_sandbox.value_or(::geteuid() == 0);
}

fs::path browser_output(const fs::path& profile) {
  return profile / "chromium-stderr.log";
}

namespace {

// The non-empty lines of `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// What Chromium (or the dynamic loader before it) writes when it cannot start, by cause. The
// sandbox's own name alone is no sign: a healthy browser's log mentions it too.
struct StartCause {
  std::vector<std::string_view> signs;
  std::string_view explanation;
  bool only_with_sandbox;
};
const StartCause kStartCauses[] = {
    {{"error while loading shared libraries"},
     "a shared library it needs is missing (install the browser's package with its dependencies, "
     "e.g. apt-get install chromium-headless-shell)",
     false},
    {{"Running as root without --no-sandbox", "No usable sandbox", "setuid sandbox"},
     "its sandbox could not start (as root, or where user namespaces are off): "
     "Engine.launch(no_sandbox=True) or TAMBERLIND_NO_SANDBOX=1 runs it without",
     true},
    {{"command_line_handler"},
     "it refused its command line (check the args given to Engine.launch)",
     false},
};

}  // namespace

Error start_failure(std::string_view detail, const std::optional<std::string>& status,
                    std::string_view output, bool no_sandbox) {
  std::string text =
      status ? "chromium exited at start (" + *status + ")"
             : "chromium did not answer on its DevTools connection: " + std::string(detail);
  const auto lines = lines_of(output);
  std::optional<std::string_view> telling;
  for (const auto& cause : kStartCauses) {
    if (cause.only_with_sandbox && no_sandbox) continue;
    for (const auto line : lines) {
      const bool matches = std::any_of(cause.signs.begin(), cause.signs.end(), [&](auto sign) {
        return line.find(sign) != std::string_view::npos;
      });
      if (matches) {
        telling = line;
        break;
      }
    }
    if (telling) {
      text += "; ";
      text += cause.explanation;
      break;
    }
  }
  // The telling line, then the last few: what it said last is often an echo of its end.
  std::vector<std::string_view> quoted;
  if (telling) quoted.push_back(*telling);
  const std::size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!telling || lines[i].data() != telling->data()) quoted.push_back(lines[i]);
  }
  if (!quoted.empty()) {
    text += "; it wrote:";
    for (const auto line : quoted) {
      text += "\n  ";
      text += line.substr(0, 400);
    }
  }
  return Error::launch(std::move(text));
}

namespace {
// A process that has ended but is not yet reaped (its parent has not waited for it, or there is
// no parent that reaps, as under some init processes) still has its /proc entry.
bool is_zombie(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;  // gone since the snapshot: the snapshot's word stands
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}
}  // namespace

void sweep_stale_profiles(const fs::path& dir) {
  // The listing comes before the snapshot: every profile listed was made by a process that ran
  // before the snapshot, so one missing from the snapshot has really ended.
  std::vector<std::pair<std::string, std::uint32_t>> profiles;
  {
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      std::string name = entries->path().filename().string();
      if (auto owner = profile_owner(name)) profiles.emplace_back(std::move(name), *owner);
    }
  }
  if (profiles.empty()) return;

  std::vector<std::uint32_t> running = running_pids();
  // A snapshot without ourselves is not a snapshot (no /proc): deleting by it would delete the
  // profiles of live processes.
  if (std::find(running.begin(), running.end(), static_cast<std::uint32_t>(::getpid())) ==
      running.end())
    return;
  std::sort(running.begin(), running.end());
  for (const auto& [name, owner] : profiles) {
    if (std::binary_search(running.begin(), running.end(), owner) && !is_zombie(owner)) continue;
    std::error_code ec;
    fs::remove_all(dir / name, ec);
  }
}

void sweep_stale_profiles() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) sweep_stale_profiles(tmp);
  // Where profiles go when the temporary directory's path is too long (see `profile_parent`).
  if (ec || tmp != fs::path(kShortTmp)) sweep_stale_profiles(fs::path(kShortTmp));
}

std::vector<std::uint32_t> running_pids() {
  std::vector<std::uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && ptr == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace tamberlind::cdp
