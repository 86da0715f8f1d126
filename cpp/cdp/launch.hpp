// Starting one Chromium process: finding the executable, a private profile directory, the fixed
// command line, and the DevTools pipe pair on the child's descriptors 3 (commands) and 4
// (responses). Also the one-time sweep of profiles left behind by engine processes that died.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/error.hpp"
#include "runtime/result.hpp"

namespace tamberlind::cdp {

// ---- owned operating-system resources -------------------------------------------------------

// A file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A child process. Dropping the handle kills the child's whole process group and reaps the child,
// unless it has already been reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Without blocking: the exit status text ("exit status: N" or "signal: N") once the child has
  // exited (it is reaped then), nothing while it runs, or an `Io` error when asking fails.
  Result<std::optional<std::string>> try_wait();

  // Kills the child (and its process group) with SIGKILL and waits for it. Idempotent.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;  // -1 once reaped or never started
};

// A directory removed with everything in it when dropped.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

// ---- finding the executable ------------------------------------------------------------------

// The window every page starts in, and so the default viewport, in CSS pixels.
inline constexpr std::uint32_t kDefaultWindowWidth = 1280;
inline constexpr std::uint32_t kDefaultWindowHeight = 720;

// Where the search looks: the environment and the fixed install places. Tests substitute all.
struct BrowserSearch {
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Headless shells installed by the system (Debian's), tried for headless launches only.
  std::vector<std::string> shell_places;
  // Full Chrome and Chromium.
  std::vector<std::string> fixed_places;

  // The process environment and the usual install places of Chrome and Chromium.
  static BrowserSearch system();
};

// A regular file (after symbolic links) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// Why `path` cannot be launched ("does not exist", "is a directory", "is not executable"), or
// nothing when it can be.
std::optional<std::string> unusable_executable(const std::filesystem::path& path);

// TAMBERLIND_CHROMIUM when set (a path that cannot be launched is an error naming it: the user
// asked for that browser), else the first of CHROME, CHROMIUM, GOOGLE_CHROME that can be.
Result<std::optional<std::string>> from_env(const BrowserSearch& search = BrowserSearch::system());

// from_env, else the first fixed install place that exists, else ChromeNotFound.
Result<std::string> find_chrome(const BrowserSearch& search = BrowserSearch::system());

// The executable to launch when none was given: the environment first; then, for headless
// launches, a headless shell (on PATH, the system's, the download caches under HOME); then
// find_chrome; then full Chromium from the download caches.
Result<std::string> find_browser(bool headless,
                                 const BrowserSearch& search = BrowserSearch::system());

// The newest root/<prefix><version>/<any subdirectory>/<one of names>, by numeric version.
std::optional<std::string> newest_shell(const std::filesystem::path& root, std::string_view prefix,
                                        const std::vector<std::string_view>& names = {
                                            "chrome-headless-shell"});

// ---- launching -------------------------------------------------------------------------------

struct LaunchOptions {
  std::vector<std::string> args;          // appended after every fixed argument
  std::optional<std::string> executable;  // searched for when absent
  bool headless = true;
  // Without Chromium's sandbox. Empty: decided by the process, off when running as root (where
  // Chromium refuses to start with it).
  std::optional<bool> no_sandbox;
};

// Whether a launch with these options runs without the sandbox.
bool sandbox_off(const LaunchOptions& options);

// A started browser, before its connection exists.
// Members are destroyed in reverse order: the child is killed and reaped before its profile is
// removed, so a still-running browser cannot write into the directory while it is deleted.
struct LaunchedChrome {
  TempDir profile;
  ChildProcess child;
  std::uint32_t pid = 0;
  UniqueFd command_write;   // our end of the pipe the browser reads as descriptor 3
  UniqueFd response_read;   // our end of the pipe the browser writes as descriptor 4
  bool no_sandbox = false;  // as decided for this launch
};

// Where the browser's standard error goes: a file in its profile, read when it fails to start
// (and removed with the profile).
std::filesystem::path browser_output(const std::filesystem::path& profile);

// The error for a browser that did not answer on its connection: `status` is its exit status
// when it has exited, `output` what it wrote to standard error. Names the likely cause (the
// sandbox, a missing shared library, a flag it refused) and quotes the last lines.
Error start_failure(std::string_view detail, const std::optional<std::string>& status,
                    std::string_view output, bool no_sandbox);

// The exact command line (without the executable) for a profile directory and options.
std::vector<std::string> chrome_arguments(const std::filesystem::path& profile,
                                          const LaunchOptions& options);

// Starts a browser. Synchronous; never waits on the browser itself.
Result<LaunchedChrome> launch_chrome(const LaunchOptions& options);

// A pipe as (read end, write end), both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> cloexec_pipe();

// Removes the profile directories in `dir` (default: the system temporary directory) whose
// creating engine process no longer runs. Reports nothing.
void sweep_stale_profiles(const std::filesystem::path& dir);
void sweep_stale_profiles();

// The ids of every running process.
std::vector<std::uint32_t> running_pids();

}  // namespace tamberlind::cdp
