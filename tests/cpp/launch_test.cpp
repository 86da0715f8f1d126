// Finding the browser executable, the command line, starting a browser (with a stand-in that
// records how it was started) and the sweep of stale profiles.
#include "cdp/launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "proc_stat.hpp"
#include "runtime/log.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's own variable, whose entries run_helper copies for the process it starts.
extern char** environ;

namespace tamberlind::cdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kFake = TAMBERLIND_FAKE_CHROME;
constexpr auto kPatience = 10s;  // bound on waits for another process; never a speed target

// A private scratch directory, removed with the test.
TempDir scratch_dir() {
  // mkdtemp writes the name it chose over the six X's, so the pattern must be a writable string;
  // afterwards it holds the path of the new directory.
  std::string pattern = (fs::temp_directory_path() / "launch-test-XXXXXX").string();
  // A failure gives an empty TempDir instead of an error, so a test that relies on the directory
  // checks path().empty() before it uses it.
  if (::mkdtemp(pattern.data()) == nullptr) return TempDir();
  return TempDir(fs::path(pattern));
}

// Creates `path` with its parent directories: a directory when it ends in "/", else a file.
void create(const fs::path& path) {
  // A path that ends in "/" has an empty filename: "empty/" gives "", while "fixed/chrome" gives
  // "chrome".
  if (path.filename().empty()) {
    fs::create_directories(path);
    return;
  }
  // Directories that exist already are no error, so entries that share parents can be created in
  // any order.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  // A file made by ofstream has no execute bit, and the browser search passes over files that may
  // not be run. This sets the mode to 0744, whatever the umask.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A file that is missing or cannot be opened gives an empty list, so callers that index the result
// check its size first.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes behind the text just put in, so a replacement that itself contains `from` is
// not expanded again. With "/t" for "{root}", "{root}/a:{root}/b" first becomes "/t/a:{root}/b";
// the search goes on from 2 and finds the next match at 5. `from` must not be empty, since an
// empty text matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A pipe may take fewer bytes than offered, so the rest is offered again until nothing is left.
// Messages end in NUL, and callers pass "..."s literals because their length counts a NUL written
// inside the quotes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One NUL-terminated message from `fd`, or nothing on end of file or after kPatience.
std::optional<std::string> read_message(int fd) {
  std::string text;
  // One deadline covers the whole message: each pass waits only for the time that is left, so a
  // sender that trickles single bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is checked before it goes to poll, because poll takes a negative timeout
    // as "wait for ever". The cast drops fractions, so less than one millisecond counts as none. A
    // partial message is discarded on timeout.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char c;
    // Reading one byte at a time leaves whatever follows the NUL in the pipe for the next call. A
    // closed far end wakes poll as well, and read then returns 0, which ends the wait early.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\0') return text;
    text.push_back(c);
  }
}

// The child's exit text once it ends, or nothing if it is still running after kPatience.
std::optional<std::string> wait_exit(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // The result has two layers: the outer one fails when waiting itself went wrong, and the inner
    // one is empty while the child is still running.
    auto status = child.try_wait();
    // The error becomes text so that a caller's comparison with an expected exit text fails and
    // shows the cause.
    if (!status) return "error: " + status.error().to_string();
    if (*status) return *status;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

int count_open_pipes() {
  int pipes = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // stat follows the link in /proc to the open object itself. The descriptor that this very
    // iteration holds is a directory, so it does not disturb the count.
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ++pipes;
  }
  return pipes;
}

// Pipes this process would pass to any child: none of ours, but a host may have leaked some to us.
std::set<int> inheritable_pipes() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // The entries are named after the descriptor numbers, and directory_iterator leaves out "."
    // and "..", so the conversion always gets digits.
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor without FD_CLOEXEC stays open across exec, which is how a child comes to hold
    // it.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
      fds.insert(fd);
  }
  return fds;
}

// Names in the temporary directory of this process's profiles.
std::set<std::string> own_profiles() {
  // The closing dash keeps other processes out: for pid 12 the prefix is "tamberlind-12-", which
  // does not match "tamberlind-123-abcdef".
  const std::string prefix = "tamberlind-" + std::to_string(::getpid()) + "-";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

// This process's children, zombies included (other tests may have children of their own).
std::set<long> own_children() {
  std::set<long> children;
  for (const auto& p : testing::proc_stats()) {
    if (p.ppid == ::getpid()) children.insert(p.pid);
  }
  return children;
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of buffers that the child copied from this
  // program, so no test output appears twice. The wait that follows matters too: an unreaped child
  // would still hold its pid as a zombie.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Runs this program again for `test` alone, with the entries of `env` ("NAME=value") replacing
// or adding to this process's environment, and gives its exit text. The helper has that
// environment from its start, before any of its threads runs, so no test changes the
// environment of a process whose threads may be reading it. What the helper printed is added to
// a failure when it does not pass.
std::string run_helper(const std::string& test, const std::vector<std::string>& env) {
  // An entry without "=" counts as all name, because substr then runs to the end of the text.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Entries that `env` also names are left out, not just followed by the new ones: with a name
    // present twice, it would be up to the reader which value counts.
    const bool replaced = std::ranges::any_of(
        env, [&](const std::string& o) { return name_of(o) == name_of(entry); });
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so they are taken only after its last
  // insertion; a later one could move the strings and leave the pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link gives the running program's real path, so the helper is the same binary whatever
  // argv[0] or the working directory is.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};

  const TempDir out_dir = scratch_dir();
  const fs::path out = out_dir.path() / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file, which is where GoogleTest prints its results; standard
  // error stays that of this process.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the message below is made
  // from its result.
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "spawn failed: " + std::string(std::strerror(spawned));
  ChildProcess helper(pid);
  const std::string exit = wait_exit(helper).value_or("still running");
  // The text of a normal exit with status 0 is the only one taken as a pass; a signal, another
  // status, a wait error or a helper still running all add the output to the failure. out_dir is
  // declared earlier in this function, so the file still exists here.
  if (exit != "exit status: 0") {
    std::ifstream in(out);
    ADD_FAILURE() << test << " printed:\n" << std::string(std::istreambuf_iterator<char>(in), {});
  }
  return exit;
}

// ---- finding the executable ------------------------------------------------------------------

class SearchTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own copy of this tree
  // and may add to it. If the directory could not be made, the assertion ends SetUp and the test
  // body is not run.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* rel : {
             "bin/chrome-headless-shell",
             "dirbin/chrome-headless-shell/",  // a directory by the right name is not a program
             "empty/",
             "home/.cache/puppeteer/chrome-headless-shell/linux-131.0.6778.85/"
             "chrome-headless-shell-linux64/chrome-headless-shell",
             "home2/Library/Caches/ms-playwright/chromium_headless_shell-1169/chrome-linux/"
             "chrome-headless-shell",
             // Playwright's Linux cache: its shell is called headless_shell there, and a full
             // Chromium sits beside it.
             "linux-home/.cache/ms-playwright/chromium_headless_shell-1181/chrome-linux/"
             "headless_shell",
             "linux-home/.cache/ms-playwright/chromium-1181/chrome-linux/chrome",
             "full-home/.cache/ms-playwright/chromium-1181/chrome-linux/chrome",
             "system-shell/chromium-headless-shell",
             "pw/chromium_headless_shell-1200/chrome-linux/chrome-headless-shell",
             "bare-home/",
             "fixed/chrome",
             "fixed/chrome-stable",
             "env/chrome",
         }) {
      create(dir_.path() / rel);
    }
  }

  // "{root}" in a value or place stands for the scratch directory.
  std::string expand(std::string_view text) const {
    return replace_all(std::string(text), "{root}", dir_.path().string());
  }

  // Makes a search that sees nothing of the real machine: its variables come from `env` and its
  // places from the two lists, all with "{root}" expanded. The outcome then depends only on the
  // tree that SetUp built.
  BrowserSearch search(const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& fixed,
                       const std::vector<std::string>& shells = {}) const {
    BrowserSearch s;
    std::map<std::string, std::string> expanded;
    for (const auto& [name, value] : env) expanded[name] = expand(value);
    // The map is captured by copy because the search outlives this function; a reference would
    // dangle as soon as it returns.
    s.getenv = [expanded](const char* name) -> std::optional<std::string> {
      auto it = expanded.find(name);
      // A variable that is not in the map is unset, which differs from one set to an empty text,
      // as in the GOOGLE_CHROME case below.
      if (it == expanded.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& place : fixed) s.fixed_places.push_back(expand(place));
    for (const auto& place : shells) s.shell_places.push_back(expand(place));
    return s;
  }

  TempDir dir_ = scratch_dir();
};

// A case about order offers several usable browsers at once, so that only the order of the sources
// decides. In the case with a headless shell on PATH, for example, the first three entries are a
// missing directory, an empty one, and one where a directory has the shell's name; the fourth
// holds the real file, and it wins over the cache under HOME and the fixed place.
TEST_F(SearchTest, FindsTheBrowserInPriorityOrder) {
  const std::string kPuppeteer =
      "{root}/home/.cache/puppeteer/chrome-headless-shell/linux-131.0.6778.85/"
      "chrome-headless-shell-linux64/chrome-headless-shell";
  struct Case {
    const char* name;
    bool headless;
    std::map<std::string, std::string> env;
    std::vector<std::string> fixed;
    std::string expected;
    // The default lets cases without a system headless shell leave this field out; it stands last
    // because the others are given by position.
    std::vector<std::string> shells = {};
  };
  const std::vector<Case> cases = {
      {"a variable wins over the path, the caches and the fixed places",
       true,
       {{"CHROMIUM", "{root}/env/chrome"}, {"PATH", "{root}/bin"}, {"HOME", "{root}/home"}},
       {"{root}/fixed/chrome"},
       "{root}/env/chrome"},
      {"a generic variable naming a missing path is passed over",
       false,
       {{"CHROME", "{root}/missing"}, {"CHROMIUM", "{root}/env/chrome"}},
       {},
       "{root}/env/chrome"},
      {"the first variable wins",
       false,
       {{"TAMBERLIND_CHROMIUM", "{root}/fixed/chrome"}, {"CHROME", "{root}/env/chrome"}},
       {},
       "{root}/fixed/chrome"},
      {"GOOGLE_CHROME is read last",
       false,
       {{"TAMBERLIND_CHROMIUM", ""},
        {"CHROME", ""},
        {"CHROMIUM", "{root}/missing"},
        {"GOOGLE_CHROME", "{root}/env/chrome"}},
       {"{root}/fixed/chrome"},
       "{root}/env/chrome"},
      {"a headless shell on PATH wins over the caches and the fixed places",
       true,
       {{"PATH", "{root}/missing:{root}/empty:{root}/dirbin:{root}/bin"}, {"HOME", "{root}/home"}},
       {"{root}/fixed/chrome"},
       "{root}/bin/chrome-headless-shell"},
      {"PATH and the caches are not searched when not headless",
       false,
       {{"PATH", "{root}/bin"}, {"HOME", "{root}/home"}},
       {"{root}/fixed/chrome"},
       "{root}/fixed/chrome",
       {"{root}/system-shell/chromium-headless-shell"}},
      {"the system's headless shell comes after PATH",
       true,
       {{"PATH", "{root}/bin"}},
       {"{root}/fixed/chrome"},
       "{root}/bin/chrome-headless-shell",
       {"{root}/system-shell/chromium-headless-shell"}},
      {"the system's headless shell comes before the caches and full browsers",
       true,
       {{"PATH", "{root}/empty"}, {"HOME", "{root}/home"}},
       {"{root}/fixed/chrome"},
       "{root}/system-shell/chromium-headless-shell",
       {"{root}/missing", "{root}/system-shell/chromium-headless-shell"}},
      {"Playwright's Linux cache: its headless_shell before any full browser",
       true,
       {{"HOME", "{root}/linux-home"}},
       {"{root}/fixed/chrome"},
       "{root}/linux-home/.cache/ms-playwright/chromium_headless_shell-1181/chrome-linux/"
       "headless_shell"},
      {"a full Chromium from Playwright's cache when nothing else is there",
       false,
       {{"HOME", "{root}/full-home"}},
       {"{root}/missing"},
       "{root}/full-home/.cache/ms-playwright/chromium-1181/chrome-linux/chrome"},
      {"a system browser before Playwright's full Chromium",
       false,
       {{"HOME", "{root}/full-home"}},
       {"{root}/fixed/chrome"},
       "{root}/fixed/chrome"},
      {"the first cache comes before the second",
       true,
       {{"HOME", "{root}/home"}, {"PLAYWRIGHT_BROWSERS_PATH", "{root}/pw"}},
       {},
       kPuppeteer},
      {"PLAYWRIGHT_BROWSERS_PATH replaces the second cache root",
       true,
       {{"HOME", "{root}/bare-home"}, {"PLAYWRIGHT_BROWSERS_PATH", "{root}/pw"}},
       {},
       "{root}/pw/chromium_headless_shell-1200/chrome-linux/chrome-headless-shell"},
      {"the default second cache root is under HOME",
       true,
       {{"HOME", "{root}/home2"}},
       {},
       "{root}/home2/Library/Caches/ms-playwright/chromium_headless_shell-1169/chrome-linux/"
       "chrome-headless-shell"},
      {"PLAYWRIGHT_BROWSERS_PATH is ignored without HOME",
       true,
       {{"PLAYWRIGHT_BROWSERS_PATH", "{root}/pw"}},
       {"{root}/fixed/chrome"},
       "{root}/fixed/chrome"},
      {"the first fixed place that can run wins: nothing there, or a directory, is passed over",
       true,
       {},
       {"{root}/missing", "{root}/dirbin/chrome-headless-shell", "{root}/fixed/chrome"},
       "{root}/fixed/chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_browser(c.headless, search(c.env, c.fixed, c.shells));
    // The value is read on the next line, so a search that finds nothing ends the whole test here;
    // a wrong path only fails its own case and the loop goes on.
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, expand(c.expected));
  }
}

TEST_F(SearchTest, FromEnvAndFindChromeReadOnlyTheirOwnSources) {
  // The tree has a headless shell both under bin and in the cache under home, so a function that
  // looked at PATH or HOME would give another answer. CHROME names a path that does not exist.
  const auto s = search({{"PATH", "{root}/bin"}, {"HOME", "{root}/home"}, {"CHROME", "{root}/x"}},
                        {"{root}/fixed/chrome-stable"});
  auto variables = from_env(s);
  ASSERT_TRUE(variables);
  // The call succeeds with an empty value: a generic variable that names a missing path is no
  // error, it just leaves the choice to the next source.
  EXPECT_EQ(*variables, std::nullopt);
  auto chrome = find_chrome(s);
  ASSERT_TRUE(chrome) << chrome.error().to_string();
  EXPECT_EQ(*chrome, expand("{root}/fixed/chrome-stable"));
}

TEST_F(SearchTest, NothingFoundIsChromeNotFound) {
  for (bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "headed");
    // Every source is filled in, yet none leads to a program: PATH has an empty directory and one
    // where the shell's name belongs to a directory, the home has no cache, and the fixed places
    // are missing.
    auto found = find_browser(headless, search({{"CHROME", "{root}/missing"},
                                                {"PATH", "{root}/empty:{root}/dirbin"},
                                                {"HOME", "{root}/bare-home"}},
                                               {"{root}/missing", "{root}/also-missing"}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), ErrorKind::ChromeNotFound);
    EXPECT_EQ(found.error().to_string(),
              "chrome executable not found; set TAMBERLIND_CHROMIUM, CHROME, or CHROMIUM");
  }
}

// This variable is stricter than the generic ones: a bad path in CHROME is passed over, while a
// bad one here is a Launch error and the search goes no further. An empty value counts as not set,
// as the GOOGLE_CHROME case above shows.
TEST_F(SearchTest, TamberlindChromiumThatCannotRunFailsNamingThePath) {
  const fs::path plain = dir_.path() / "not-executable";
  std::ofstream(plain) << "x";
  // Mode 0600 has no execute bit at all, so the file cannot be run even when the tests run as
  // root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string value;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"{root}/missing", "does not exist"},
      {"{root}/empty", "is a directory"},
      {plain.string(), "is not executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Even with a browser on PATH and in the fixed places: the user asked for this one.
    auto found =
        find_browser(true, search({{"TAMBERLIND_CHROMIUM", c.value}, {"PATH", "{root}/bin"}},
                                  {"{root}/fixed/chrome"}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), ErrorKind::Launch);
    // The path appears expanded and in quotes, so the whole text can be compared. The value of the
    // third case has no "{root}" in it and passes through expand unchanged.
    EXPECT_EQ(found.error().to_string(), "failed to launch chrome: TAMBERLIND_CHROMIUM names \"" +
                                             expand(c.value) + "\", which " + c.why);
  }
}

// Each case builds a small cache and names the entry that must win. Versions are compared number
// by number: 131.0.10 beats 131.0.9 because 10 is more than 9, although "1" sorts before "9" as
// text. In the same way 1100 beats 999 behind the prefix.
TEST_F(SearchTest, NewestShellComparesVersionsNumerically) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // under the cache root; "/" at the end makes a directory
    std::string prefix;
    std::optional<std::string> expected;
  };
  const std::string shell = "/chrome-headless-shell";
  // Depth counts as well as version. In the case about the executable's place, 200.0.0 has the
  // shell directly in the entry and 100 has it two directories down; only 90 has it exactly one
  // down, so the lowest number wins.
  const std::vector<Case> cases = {
      {"major numbers", {"120.0.1/a" + shell, "131.0.0/a" + shell}, "", "131.0.0/a" + shell},
      {"a number, not text", {"131.0.9/a" + shell, "131.0.10/a" + shell}, "", "131.0.10/a" + shell},
      {"a version with no executable is skipped",
       {"131.0.0/a" + shell, "200.0.0/a/", "300.0.0/a/chrome-headless-shell/"},
       "",
       "131.0.0/a" + shell},
      {"the executable sits one directory below the entry",
       {"200.0.0" + shell, "100/linux/b" + shell, "90/linux" + shell},
       "",
       "90/linux" + shell},
      {"a version that is a prefix of another is older",
       {"1.2.0/a" + shell, "1.2/a" + shell},
       "",
       "1.2.0/a" + shell},
      {"a name without digits is oldest",
       {"latest/a" + shell, "linux-1/a" + shell},
       "",
       "linux-1/a" + shell},
      {"only names with the prefix count, and the prefix is not part of the version",
       {"chromium_headless_shell-1100/l" + shell, "chromium-1200/l" + shell,
        "chromium_headless_shell-999/l" + shell},
       "chromium_headless_shell-",
       "chromium_headless_shell-1100/l" + shell},
      {"no candidate at all", {"1/a/", "2.txt"}, "", std::nullopt},
  };
  // Each case gets a root of its own (cache0, cache1 and so on), since entries left by one case
  // would be candidates in the next.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("cache" + std::to_string(index++));
    fs::create_directories(root);
    for (const auto& entry : c.entries) create(root / entry);
    // The table holds paths relative to the root, while newest_shell gives the full path; an empty
    // expectation stays empty.
    auto expected = c.expected ? std::optional((root / *c.expected).string()) : std::nullopt;
    EXPECT_EQ(newest_shell(root, c.prefix), expected);
  }
  // A cache root that does not exist is an ordinary "nothing found", as on a machine where that
  // cache was never filled.
  EXPECT_EQ(newest_shell(dir_.path() / "missing", ""), std::nullopt);
  // A file by the right name that may not be run is no candidate.
  const fs::path root = dir_.path() / "cache-modes";
  create(root / "1/a/chrome-headless-shell");
  create(root / "2/a/chrome-headless-shell");
  // Version 2 would win by number, but it loses its execute bits here, so the older version 1 has
  // to be chosen.
  fs::permissions(root / "2/a/chrome-headless-shell", fs::perms::owner_read);
  EXPECT_EQ(newest_shell(root, ""), (root / "1/a/chrome-headless-shell").string());
}

TEST(SearchSystemTest, UsesTheProcessEnvironmentAndTheUsualPlacesInOrder) {
  const auto s = BrowserSearch::system();
  const char* path = std::getenv("PATH");
  // This must stop the test, because building a std::string from a null pointer is undefined.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(s.getenv("PATH"), std::optional<std::string>(path));
  EXPECT_EQ(s.getenv("TAMBERLIND_TEST_SURELY_UNSET_VARIABLE"), std::nullopt);
  EXPECT_EQ(s.shell_places,
            (std::vector<std::string>{"/usr/lib/chromium/chromium-headless-shell"}));
  // Comparing vectors checks the order too, and the order is the priority. The list holds Windows,
  // Linux and macOS paths together; those that are absent on a machine are passed over by the
  // search.
  EXPECT_EQ(s.fixed_places, (std::vector<std::string>{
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
                            }));
}

// ---- the command line ------------------------------------------------------------------------

TEST(LaunchArgumentsTest, FixedFlagsThenModeFlagsThenThePipeThenExtras) {
  // The order of these flags is part of the check, since whole vectors are compared. The first and
  // the last one contain the profile path, "/tmp/p", which is passed to chrome_arguments below.
  const std::vector<std::string> always = {
      "--user-data-dir=/tmp/p",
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
      "--window-size=1280,720",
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
      "--crash-dumps-dir=/tmp/p/Crashpad",
  };
  const std::vector<std::string> headless = {"--headless=new", "--hide-scrollbars", "--mute-audio"};
  const std::vector<std::string> no_sandbox = {"--no-sandbox", "--disable-setuid-sandbox"};
  const std::vector<std::string> pipe = {"--remote-debugging-pipe"};
  // Two of these repeat flags that are in the command line already. They must come through
  // unchanged, after the pipe flag: the caller's arguments are neither filtered nor merged.
  const std::vector<std::string> extras = {"--remote-debugging-pipe", "--no-first-run",
                                           "--lang=de"};

  // Expected command lines are put together from the groups in the order given, so each case below
  // shows at a glance which groups apply and where they stand.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    LaunchOptions options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{.args = {}, .executable = {}, .headless = false, .no_sandbox = false},
       join({always, pipe})},
      {{.args = {}, .executable = {}, .headless = true, .no_sandbox = false},
       join({always, headless, pipe})},
      {{.args = {}, .executable = {}, .headless = false, .no_sandbox = true},
       join({always, no_sandbox, pipe})},
      {{.args = extras, .executable = {}, .headless = true, .no_sandbox = true},
       join({always, headless, no_sandbox, pipe, extras})},
      // Undecided: off exactly when running as root.
      {{.args = {}, .executable = {}, .headless = true, .no_sandbox = std::nullopt},
       ::geteuid() == 0 ? join({always, headless, no_sandbox, pipe})
                        : join({always, headless, pipe})},
  };
  for (const auto& c : cases) {
    // no_sandbox has three states, and the trace tells them apart: "1", "0", or "unset" when the
    // choice is left to the launch.
    SCOPED_TRACE(::testing::Message()
                 << "headless=" << c.options.headless << " no_sandbox="
                 << (c.options.no_sandbox ? *c.options.no_sandbox ? "1" : "0" : "unset")
                 << " extras=" << c.options.args.size());
    EXPECT_EQ(chrome_arguments("/tmp/p", c.options), c.expected);
  }
}

// The message is built from up to three parts: how the browser ended, a likely cause read from its
// output, and that output quoted. The cases check that a cause is named only on a real sign of it,
// and that the quote stays even when no cause is found.
TEST(StartFailureTest, NamesTheCauseAndQuotesWhatTheBrowserWrote) {
  // This line mentions the sandbox and could come from a browser that runs well. It must not bring
  // up the sandbox explanation.
  const std::string noise =
      "[1:WARNING:sandbox/policy/linux/sandbox_linux.cc:405] InitializeSandbox() called with "
      "multiple threads in process gpu-process.\n";
  const std::string root =
      "[1:ERROR:zygote_host_impl_linux.cc:127] Running as root without --no-sandbox is not "
      "supported. See https://crbug.com/638180.\n";
  const std::string library =
      "chrome: error while loading shared libraries: libnss3.so: cannot open shared object file\n";
  const std::string port =
      "[1:ERROR:headless/lib/browser/command_line_handler.cc:65] Invalid devtools server port\n";
  const std::string pipe = "[1:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe\n";
  struct Case {
    const char* name;
    std::string output;
    bool no_sandbox;
    std::string expected;
  };
  const std::string exited = "failed to launch chrome: chromium exited at start (exit status: 1)";
  // This cause can apply only while the sandbox is on. The same output with no_sandbox set to true
  // has to give the plain exit message and the quote.
  const std::string sandbox_cause =
      "; its sandbox could not start (as root, or where user namespaces are off): "
      "Engine.launch(no_sandbox=True) or TAMBERLIND_NO_SANDBOX=1 runs it without";
  // In the quote every line is indented by two spaces and the last newline is dropped, hence the
  // substr calls that cut one character. The order is that of the output: with one port line and
  // four pipe lines, all five appear and the telling one stays first.
  const std::vector<Case> cases = {
      {"the sandbox as root", root + pipe, false,
       exited + sandbox_cause + "; it wrote:\n  " + root.substr(0, root.size() - 1) + "\n  " +
           pipe.substr(0, pipe.size() - 1)},
      {"a healthy browser's mention of the sandbox is no sign", noise, false,
       exited + "; it wrote:\n  " + noise.substr(0, noise.size() - 1)},
      {"no sandbox to blame when it was off", root, true,
       exited + "; it wrote:\n  " + root.substr(0, root.size() - 1)},
      {"a missing library", library, false,
       exited +
           "; a shared library it needs is missing (install the browser's package with its "
           "dependencies, e.g. apt-get install chromium-headless-shell); it wrote:\n  " +
           library.substr(0, library.size() - 1)},
      {"a refused flag, quoted before the noise after it", port + pipe + pipe + pipe + pipe, true,
       exited +
           "; it refused its command line (check the args given to Engine.launch); it "
           "wrote:\n  " +
           port.substr(0, port.size() - 1) + "\n  " + pipe.substr(0, pipe.size() - 1) + "\n  " +
           pipe.substr(0, pipe.size() - 1) + "\n  " + pipe.substr(0, pipe.size() - 1) + "\n  " +
           pipe.substr(0, pipe.size() - 1)},
      {"nothing written", "", false, exited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument, "closed", is not in any of the expected texts: once an exit status is
    // known, it takes the place of the connection's own word.
    const Error error = start_failure("closed", "exit status: 1", c.output, c.no_sandbox);
    EXPECT_EQ(error.kind(), ErrorKind::Launch);
    EXPECT_EQ(error.to_string(), c.expected);
  }
  // Still running (it did not answer in time): the connection's word, not an exit status.
  EXPECT_EQ(start_failure("timeout after 60000ms", std::nullopt, "", false).to_string(),
            "failed to launch chrome: chromium did not answer on its DevTools connection: "
            "timeout after 60000ms");
}

// ---- launching, with the stand-in browser ----------------------------------------------------

// Every launch of the stand-in records into one file of the suite's scratch directory.
class LaunchTest : public ::testing::Test {
 protected:
  // The directory is made when the suite starts and deleted when it ends. A plain static object
  // would be made at program start instead, in every run of this program, the helper runs of other
  // tests included.
  static void SetUpTestSuite() { dir_ = new TempDir(scratch_dir()); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path record_path() { return dir_->path() / "record.txt"; }

  // no_sandbox is always decided here, so the command line does not depend on whether the tests
  // run as root.
  static LaunchOptions fake_options(bool headless = false, bool no_sandbox = false) {
    return LaunchOptions{.args = {"--fake-chrome-record=" + record_path().string()},
                         .executable = kFake,
                         .headless = headless,
                         .no_sandbox = no_sandbox};
  }

  static inline TempDir* dir_ = nullptr;
};

TEST_F(LaunchTest, ChildGetsTheExactArgumentsAndOnlyThePipesOn3And4) {
  auto options = fake_options(/*headless=*/true, /*no_sandbox=*/true);
  options.args.insert(options.args.end(), {"--remote-debugging-pipe", "--lang=de"});
  // Taken before the launch, so it cannot contain the pipes that the launch itself makes. Pipes
  // listed here were open to children already and are not held against the launch.
  const std::set<int> foreign = inheritable_pipes();
  auto launched = launch_chrome(options);
  ASSERT_TRUE(launched) << launched.error().to_string();

  // The echo proves 3 and 4 are the two ends of our pipes, and that the record is complete.
  ASSERT_TRUE(write_all(launched->command_write.get(), "ping from the engine\0"s));
  EXPECT_EQ(read_message(launched->response_read.get()), "ping from the engine");

  std::vector<std::string> argv;
  std::vector<std::string> pipes;
  std::map<int, std::string> others;
  std::vector<std::string> env;
  // The record mixes three kinds of lines: those that start with "env " or "fd " are sorted out by
  // their prefix, and anything else is an argument.
  for (const auto& line : read_lines(record_path())) {
    if (line.starts_with("env ")) {
      env.push_back(line.substr(4));
      continue;
    }
    if (!line.starts_with("fd ")) {
      argv.push_back(line);
      continue;
    }
    // The search starts at 3, behind "fd ". For "fd 3 pipe readable" it finds the space at 4, so
    // the number is the one character at 3 and the description starts at 5.
    const auto space = line.find(' ', 3);
    const int fd = std::stoi(line.substr(3, space - 3));
    // Descriptors that are not pipes are kept by number for the checks of 0, 1 and 2 below. A pipe
    // numbered 4 or lower is listed even if its number is in `foreign`: 3 and 4 must be the
    // launch's own, and a pipe on 0 to 2 has to show up as a mismatch.
    if (line.find(" pipe ") == std::string::npos) {
      others[fd] = line.substr(space + 1);
    } else if (fd <= 4 || !foreign.contains(fd)) {
      pipes.push_back(line);
    }
  }
  EXPECT_EQ(argv, chrome_arguments(launched->profile.path(), options));
  // front() on an empty vector is undefined, so an empty record must end the test here.
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.front(), "--user-data-dir=" + launched->profile.path().string());
  EXPECT_EQ(pipes, (std::vector<std::string>{"fd 3 pipe readable", "fd 4 pipe writable"}));
  // operator[] adds an empty text for a number that was not recorded, so a descriptor that is
  // closed in the child fails the comparison with a readable message.
  for (int fd : {0, 1}) EXPECT_EQ(others[fd], "char /dev/null") << "fd " << fd;
  // Its standard error is kept in its profile, to be quoted when it fails to start.
  EXPECT_EQ(others[2], "file " + browser_output(launched->profile.path()).string());
  // Its temporary files go inside the profile; the rest of its environment is this process's.
  const fs::path tmp = launched->profile.path() / "tmp";
  EXPECT_EQ(env,
            (std::vector<std::string>{"PATH="s + std::getenv("PATH"), "TMPDIR=" + tmp.string()}));
  EXPECT_TRUE(fs::is_directory(tmp));
}

TEST_F(LaunchTest, UnderATemporaryPathTooLongForTheBrowsersSocketTheProfileGoesToTmp) {
  // Under a long TMPDIR the browser's own directory inside a profile there could not hold the
  // socket full Chromium makes, and given the TMPDIR itself it would leave its files there: the
  // profile goes to /tmp, with the browser's directory inside it as usual.
  // The launch reads TMPDIR, so it runs in a helper process that has the long one from its start.
  const fs::path long_tmp = dir_->path() / std::string(60, 'd');
  // The length is what matters. With /tmp as the temporary directory, this path has 23 + 1 + 60 =
  // 84 characters; a profile name such as "/tamberlind-12345-abcdef" adds 24 and makes 108. That
  // is the full size of a socket address's path on Linux, before any file name inside the profile
  // is added.
  ASSERT_TRUE(fs::create_directory(long_tmp));
  // The record is kept beside the long directory, not in it, because that directory must still be
  // empty at the end.
  const fs::path record = dir_->path() / "long-tmp-record.txt";
  EXPECT_EQ(
      run_helper("LaunchHelperTest.LaunchesWithAProfileUnderTmp",
                 {"TMPDIR=" + long_tmp.string(), "TAMBERLIND_TEST_RECORD=" + record.string()}),
      "exit status: 0");
  std::vector<fs::path> given;
  for (const auto& line : read_lines(record)) {
    // "env TMPDIR=" has 11 characters, so the rest of the line is the value that the browser was
    // given.
    if (line.starts_with("env TMPDIR=")) given.emplace_back(line.substr(11));
  }
  // The next lines use given[0], and exactly one entry also shows that the launch replaced the
  // long TMPDIR instead of adding a second one.
  ASSERT_EQ(given.size(), 1u);
  // The browser's TMPDIR is the directory "tmp" inside its profile, so the parent is the profile
  // itself. This is how the test learns a name that was chosen in another process.
  const fs::path profile = given[0].parent_path();
  EXPECT_EQ(given[0].filename(), "tmp");
  EXPECT_EQ(profile.parent_path(), "/tmp");
  EXPECT_TRUE(profile.filename().string().starts_with("tamberlind-"));
  EXPECT_FALSE(fs::exists(profile));  // removed with the helper's browser
  EXPECT_TRUE(fs::is_empty(long_tmp));
}

// Runs only when started by UnderATemporaryPathTooLongForTheBrowsersSocketTheProfileGoesToTmp.
TEST(LaunchHelperTest, LaunchesWithAProfileUnderTmp) {
  const char* record = std::getenv("TAMBERLIND_TEST_RECORD");
  // An ordinary run of all tests comes through here as well, without the variable, and must not
  // launch anything.
  if (record == nullptr) GTEST_SKIP() << "runs only as the helper process of another test";
  auto launched = launch_chrome(LaunchOptions{.args = {"--fake-chrome-record="s + record},
                                              .executable = kFake,
                                              .no_sandbox = std::nullopt});
  ASSERT_TRUE(launched) << launched.error().to_string();
  ASSERT_TRUE(write_all(launched->command_write.get(), "ping\0"s));
  EXPECT_EQ(read_message(launched->response_read.get()), "ping");  // the record is complete
  // Checked from inside the helper while the browser lives. The handle is dropped when this test
  // ends, and the parent process then checks that the profile is gone.
  EXPECT_EQ(launched->profile.path().parent_path(), "/tmp");
  EXPECT_TRUE(fs::is_directory(launched->profile.path() / "tmp"));
}

// Covers the two ways a browser can end, by itself and by a signal, and the difference between
// "still running" and a failed wait.
TEST_F(LaunchTest, TryWaitReportsTheExitOnceAndForgetsThePid) {
  auto exits = launch_chrome(fake_options());
  ASSERT_TRUE(exits) << exits.error().to_string();
  ASSERT_TRUE(write_all(exits->command_write.get(), "bye\0"s));
  EXPECT_EQ(wait_exit(exits->child), "exit status: 0");
  EXPECT_EQ(exits->child.pid(), -1);  // reaped: dropping the handle signals nobody

  auto killed = launch_chrome(fake_options());
  ASSERT_TRUE(killed) << killed.error().to_string();
  // A failed wait becomes the text "error", which differs from the empty value that stands for
  // "still running"; the two cannot be confused.
  EXPECT_EQ(killed->child.try_wait().value_or("error"), std::nullopt);  // still running
  ASSERT_EQ(::kill(static_cast<pid_t>(killed->pid), SIGTERM), 0);
  EXPECT_EQ(wait_exit(killed->child), "signal: 15");
}

// Two browsers run at the same time, so that their profiles can be compared and the removal of one
// can be seen to leave the other alone.
TEST_F(LaunchTest, ProfilesArePrivateDistinctAndRemovedWithTheBrowser) {
  // Profiles go in the temporary directory when its path leaves room for the browser's socket
  // (a long one is tested above): a short one here, whatever this program was started with.
  std::string pattern = "/tmp/launch-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const TempDir short_tmp{fs::path(pattern)};
  // Read before TMPDIR is changed below; afterwards the same call would give the new directory.
  const std::string given = fs::temp_directory_path().string();
  ASSERT_EQ(::setenv("TMPDIR", pattern.c_str(), 1), 0);
  // Puts TMPDIR back on every way out, also when an assertion returns early. Destruction runs in
  // reverse order: the browsers declared later go first, then TMPDIR is restored, and only then is
  // the short directory removed.
  struct Restore {
    std::string tmpdir;
    ~Restore() { ::setenv("TMPDIR", tmpdir.c_str(), 1); }
  } restore{given};

  // Held in an optional so that reset() can drop this browser in mid-test while the second one
  // keeps running.
  std::optional<LaunchedChrome> first;
  if (auto launched = launch_chrome(fake_options())) first = std::move(*launched);
  auto second = launch_chrome(fake_options(/*headless=*/true));
  ASSERT_TRUE(first && second);

  const std::string prefix = "tamberlind-" + std::to_string(::getpid()) + "-";
  for (const LaunchedChrome* launched : {&*first, &*second}) {
    const fs::path& profile = launched->profile.path();
    EXPECT_EQ(profile.parent_path(), fs::temp_directory_path());
    const std::string name = profile.filename().string();
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    const std::string suffix = name.substr(prefix.size());
    EXPECT_EQ(suffix.size(), 6u) << name;
    // The characters are taken as unsigned char because isalnum is undefined for negative values,
    // which a plain char may have.
    EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) {
      return std::isalnum(c);
    })) << name;
    struct stat st;
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type bits. What remains must be 0700: no other user may look into
    // a browser's profile.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    // Its own process group, so that dropping the handle also ends the browser's helpers.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(launched->pid)), static_cast<pid_t>(launched->pid));
  }
  EXPECT_NE(first->profile.path(), second->profile.path());

  // The path and the pid are copied out, because reset() destroys the object that holds them.
  const fs::path profile = first->profile.path();
  const auto pid = static_cast<pid_t>(first->pid);
  first.reset();
  EXPECT_FALSE(fs::exists(profile));
  // Signal 0 sends nothing and only asks whether the pid exists. It would still succeed for a
  // zombie, so ESRCH shows that the process was reaped as well. errno is cleared first so that an
  // old value cannot pass for the answer.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // killed and reaped, not left as a zombie
  EXPECT_TRUE(fs::exists(second->profile.path()));
}

// Builds a small process tree by hand, a group leader and a helper that it forked, and drops a
// handle that knows only the leader's pid. The helper must die too, which works only if the signal
// goes to the whole group.
TEST_F(LaunchTest, DroppingTheHandleKillsTheWholeProcessGroup) {
  // The helper outlives its parent: as a subreaper we inherit it, so we can see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The subreaper setting belongs to the whole process and would change who inherits orphans in
  // later tests, so it is taken back on every way out.
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A browser-like child: its own group and a helper process in it.
    ::setpgid(0, 0);
    const pid_t helper = ::fork();
    if (helper == 0) {
      for (;;) ::pause();
    }
    // Only the child knows the helper's pid, so it is sent through the pipe. The group is made
    // before the fork, so the helper belongs to it from its start.
    ssize_t ignored = ::write(report[1], &helper, sizeof helper);
    (void)ignored;
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t helper = -1;
  // Besides fetching the pid, this read sets the order: once it returns a pid, the group exists
  // and the helper is in it. Dropping the handle any earlier could hit a tree that is only half
  // built.
  const auto got = ::read(report[0], &helper, sizeof helper);
  ::close(report[0]);

  { ChildProcess child(pid); }

  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Checked only after the handle is dropped, so that an early return cannot leave the child
  // running. It must come before the waits below: `helper` would still be -1 after a failed read,
  // and waitpid takes -1 as "any child".
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof helper));
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // With WNOHANG, waitpid returns 0 while the helper is alive, its pid once it has ended, and -1
  // on an error. Only the 0 keeps the loop going.
  while ((reaped = ::waitpid(helper, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (reaped == 0) {
    ADD_FAILURE() << "the helper survived its group being killed";
    ::kill(helper, SIGKILL);
    // This wait may block, since the helper has just been sent SIGKILL. It keeps a failed run from
    // leaving a process behind.
    reaped = ::waitpid(helper, &status, 0);
  }
  EXPECT_EQ(reaped, helper);
  // The way the helper ended matters: a helper that had exited by itself, or ended from another
  // signal, would not show that the group was killed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(LaunchTest, LogsTheLaunchAndTheNoSandboxOptIn) {
  for (bool no_sandbox : {false, true}) {
    SCOPED_TRACE(no_sandbox ? "no_sandbox" : "sandboxed");
    // A new sink for each pass keeps the records of the first launch out of the counts for the
    // second.
    runtime::CaptureSink sink;
    auto launched = launch_chrome(fake_options(/*headless=*/true, no_sandbox));
    ASSERT_TRUE(launched) << launched.error().to_string();

    auto info = sink.with_message("launching chromium");
    // Without the sandbox, the longer message checked below is logged too, and it begins with the
    // same words. The count of one therefore also relies on with_message comparing the whole text.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, runtime::Level::Info);
    EXPECT_EQ(info[0].target, "tamberlind_cdp::launch");
    EXPECT_EQ(info[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"executable", kFake}}));

    auto warn = sink.with_message("launching chromium with --no-sandbox (explicit opt-in)");
    // The size is asserted for both passes, 0 with the sandbox and 1 without, so warn[0] is
    // touched only when it exists.
    ASSERT_EQ(warn.size(), no_sandbox ? 1u : 0u);
    if (no_sandbox) {
      EXPECT_EQ(warn[0].level, runtime::Level::Warn);
      EXPECT_EQ(warn[0].target, "tamberlind_cdp::launch");
      EXPECT_TRUE(warn[0].fields.empty());
    }
  }
}

// A launch that fails must leave no profile, no open pipe and no child. Each is recorded before
// the attempt and compared after it, because earlier tests and the host may have some of their
// own.
TEST_F(LaunchTest, SpawnFailureGivesTheOsErrorAndLeavesNothingBehind) {
  const fs::path not_executable = dir_->path() / "not-executable";
  // The content would make a valid script, so only the missing execute bit, from the mode 0644 set
  // next, can be the reason for the refusal.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string executable;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/tamberlind/chrome",
       "failed to launch chrome: executable_path \"/nonexistent/tamberlind/chrome\" does not "
       "exist"},
      {not_executable.string(), "failed to launch chrome: executable_path \"" +
                                    not_executable.string() + "\" is not executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto profiles_before = own_profiles();
    const int pipes_before = count_open_pipes();
    const auto children_before = own_children();

    auto options = fake_options();
    options.executable = c.executable;
    auto launched = launch_chrome(options);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), ErrorKind::Launch);
    EXPECT_EQ(launched.error().to_string(), c.text);

    EXPECT_EQ(own_profiles(), profiles_before);
    // None left open. (Fewer is no fault: an earlier test's pipes may close meanwhile.)
    EXPECT_LE(count_open_pipes(), pipes_before);
    EXPECT_EQ(own_children(), children_before);  // no child left, not even a zombie
  }
}

// ---- the pipe and the sweep ------------------------------------------------------------------

TEST(CloexecPipeTest, BothEndsAreCloseOnExecAndConnected) {
  auto pipe = cloexec_pipe();
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  // The names refer to the two ends inside `pipe`, which goes on owning both descriptors until the
  // test ends.
  auto& [read_end, write_end] = *pipe;
  // With this flag, a program started at any moment by this process does not inherit the end
  // unless it is handed over on purpose. An inherited write end would also keep the reader from
  // ever seeing the end of file.
  EXPECT_NE(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(write_all(write_end.get(), "through\0"s));
  EXPECT_EQ(read_message(read_end.get()), "through");
}

TEST(SweepTest, RemovesProfilesOfEndedProcessesOnly) {
  TempDir dir = scratch_dir();
  ASSERT_FALSE(dir.path().empty());
  // This pid has been reaped, while the one on the next line belongs to the running test. The
  // names below are built from the two, so that stale and live profiles differ only in the number.
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // The part behind "tamberlind-" must be a process id, alone or followed by a dash. One plus sign
  // before it is accepted, two are not, and digits that run into letters are no id. 4294967296 is
  // 2 to the power of 32, too large for a 32-bit id; cut down to 32 bits it would become 0.
  // Process 1 is always running. A plain file goes as well as a directory, but a name whose ending
  // is not valid UTF-8 stays.
  const std::vector<Case> cases = {
      {"tamberlind-" + dead + "-abcdef/", true},
      {"tamberlind-" + dead + "-nested/Default/Cookies", true},
      {"tamberlind-" + dead + "/", true},
      {"tamberlind-+" + dead + "-abcdef/", true},
      {"tamberlind-" + dead + "-a-file", true},
      {"tamberlind-" + self + "-abcdef/", false},
      {"tamberlind-1-abcdef/", false},
      {"tamberlind-notanumber-x/", false},
      {"tamberlind-downloads-x/", false},
      {"tamberlind--x/", false},
      {"tamberlind-+-x/", false},
      {"tamberlind-++" + dead + "-x/", false},
      {"tamberlind-" + dead + "abc/", false},
      {"tamberlind-4294967296-x/", false},
      {"tamberlind-" + dead + "-\xff\xfe/", false},
      {"other-" + dead + "-abcdef/", false},
  };
  // All entries exist side by side before the single sweep, so the ones that must stay are tested
  // next to the ones that must go.
  for (const auto& c : cases) create(dir.path() / c.name);

  sweep_stale_profiles(dir.path());

  for (const auto& c : cases) {
    // Only the top entry is checked: "tamberlind-<pid>-nested/Default/Cookies" is cut at the first
    // slash. A name without a slash is taken whole.
    const std::string top = c.name.substr(0, c.name.find('/'));
    EXPECT_EQ(fs::exists(dir.path() / top), !c.removed) << top;
  }
}

// A zombie still has its pid, so asking only whether the process exists would call it alive and
// keep its profile for as long as the parent does not wait. The sweep has to recognise this state.
TEST(SweepTest, AProcessEndedButNotReapedHasEnded) {
  TempDir dir = scratch_dir();
  ASSERT_FALSE(dir.path().empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not reaped until the sweep is done: a zombie, as a killed engine is under a parent that is
  // slow to wait for it.
  const std::string zombie = "tamberlind-" + std::to_string(child) + "-abcdef";
  create(dir.path() / zombie / "Default/Cookies");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  siginfo_t info{};
  while (std::chrono::steady_clock::now() < deadline) {
    // Cleared on each pass, because with WNOHANG the call also succeeds when the child has not
    // ended yet; a pid of 0 in the result then tells the two apart.
    info = {};
    // WNOWAIT leaves it a zombie.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child)
      break;
    std::this_thread::sleep_for(1ms);
  }
  // Without this, a timeout in the loop would let the sweep run against a child that may still be
  // alive, and the check after it would say nothing about zombies.
  ASSERT_EQ(info.si_pid, child);

  sweep_stale_profiles(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / zombie));
  ::waitpid(child, nullptr, 0);
}

// Runs only when started by FirstLaunchOfAProcessSweepsTheTemporaryDirectory, in a fresh process
// whose first launch has not happened yet.
TEST(SweepTest, FirstLaunchHelper) {
  const char* stale = std::getenv("TAMBERLIND_TEST_STALE_PROFILE");
  if (stale == nullptr) GTEST_SKIP() << "runs only as the helper process of the sweep test";
  auto launched = launch_chrome(LaunchOptions{
      .args = {"--fake-chrome-record=/dev/null"}, .executable = kFake, .no_sandbox = std::nullopt});
  ASSERT_TRUE(launched) << launched.error().to_string();
  // The test does not count on the sweep being finished when launch_chrome returns, so it watches
  // for the profile to vanish, for at most kPatience.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (fs::exists(stale) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(SweepTest, FirstLaunchOfAProcessSweepsTheTemporaryDirectory) {
  // The profile is placed in the real temporary directory, since that is the one a launch sweeps.
  // Its name carries the pid of a process that has ended, which makes it stale.
  const fs::path stale =
      fs::temp_directory_path() / ("tamberlind-" + std::to_string(ended_pid()) + "-sweepme");
  create(stale / "Default/Preferences");
  TempDir owner(stale);  // removes it should the sweep fail
  // A helper process is needed because the sweep belongs to a process's first launch, and earlier
  // tests may already have launched browsers from this one.
  EXPECT_EQ(run_helper("SweepTest.FirstLaunchHelper",
                       {"TAMBERLIND_TEST_STALE_PROFILE=" + stale.string()}),
            "exit status: 0");
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace tamberlind::cdp
