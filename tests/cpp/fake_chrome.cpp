// A stand-in browser for tests, started the way a real one is: commands arrive NUL-terminated on
// descriptor 3 and answers go out on descriptor 4. It is told what to do by arguments of its own
// among the browser's, so that no test has to change its environment while threads run:
//   --fake-chrome-record=PATH  where it records
//   --fake-chrome-mode=record  (the default) writes its arguments, its PATH and TMPDIR and its
//                              open descriptors to the record, then echoes one message from 3
//                              back on 4 and exits 0;
//   --fake-chrome-mode=cdp     answers CDP commands like a minimal browser until descriptor 3
//                              ends, and appends each command to the record when there is one.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr int kCommandFd = 3;
constexpr int kResponseFd = 4;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads NUL-terminated messages from one descriptor.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}

  // The next message without its NUL; nothing at end of file.
  std::optional<std::string> next() {
    for (;;) {
      const auto nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return message;
      }
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// "pipe readable", "pipe writable", or the kind and target of any other descriptor.
std::string describe_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "unknown";
  if (S_ISFIFO(st.st_mode)) {
    switch (::fcntl(fd, F_GETFL) & O_ACCMODE) {
      case O_RDONLY:
        return "pipe readable";
      case O_WRONLY:
        return "pipe writable";
      default:
        return "pipe read-write";
    }
  }
  const char* kind = S_ISCHR(st.st_mode)    ? "char"
                     : S_ISREG(st.st_mode)  ? "file"
                     : S_ISDIR(st.st_mode)  ? "dir"
                     : S_ISSOCK(st.st_mode) ? "socket"
                                            : "other";
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return std::string(kind) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
}

// The value of the last argument `--name=value`, or nothing.
std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  std::optional<std::string> value;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(prefix)) value = std::string(arg.substr(prefix.size()));
  }
  return value;
}

int record_mode(int argc, char** argv) {
  const auto record_path = option(argc, argv, "fake-chrome-record");
  if (!record_path) return 2;
  FILE* record = std::fopen(record_path->c_str(), "we");
  if (record == nullptr) return 2;
  for (int i = 1; i < argc; ++i) std::fprintf(record, "%s\n", argv[i]);
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) std::fprintf(record, "env %s=%s\n", name, value);
  }

  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 2;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(fds) || fd == ::fileno(record)) continue;
    std::fprintf(record, "fd %d %s\n", fd, describe_fd(fd).c_str());
  }
  ::closedir(fds);
  // Complete before the echo, so a test that got its echo back can read the whole record.
  if (std::fclose(record) != 0) return 2;

  MessageReader commands(kCommandFd);
  auto message = commands.next();
  if (!message) return 3;
  return write_all(kResponseFd, *message + '\0') ? 0 : 3;
}

// Answers every command; Target.createTarget also gets the attach event that auto-attach sends.
int cdp_mode(int argc, char** argv) {
  const auto record_path = option(argc, argv, "fake-chrome-record");
  FILE* record = record_path ? std::fopen(record_path->c_str(), "ae") : nullptr;
  int contexts = 0;
  int targets = 0;
  MessageReader commands(kCommandFd);
  while (auto text = commands.next()) {
    if (record != nullptr) {
      std::fprintf(record, "%s\n", text->c_str());
      std::fflush(record);
    }
    const auto command = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!command.is_object() || !command.contains("id")) continue;
    const std::string method = command.value("method", "");
    const auto params = command.value("params", nlohmann::json::object());

    nlohmann::json result = nlohmann::json::object();
    std::optional<nlohmann::json> event;
    if (method == "Browser.getVersion") {
      result = {{"product", "Fake/1.0"}, {"userAgent", "FakeChrome"}};
    } else if (method == "Target.createBrowserContext") {
      result = {{"browserContextId", "CTX-" + std::to_string(++contexts)}};
    } else if (method == "Target.createTarget") {
      const std::string n = std::to_string(++targets);
      result = {{"targetId", "T-" + n}};
      nlohmann::json info = {{"targetId", "T-" + n}, {"type", "page"}, {"url", "about:blank"}};
      if (params.contains("browserContextId"))
        info["browserContextId"] = params["browserContextId"];
      event = nlohmann::json{
          {"method", "Target.attachedToTarget"},
          {"params",
           {{"sessionId", "S-" + n}, {"targetInfo", info}, {"waitingForDebugger", true}}}};
    }
    nlohmann::json answer = {{"id", command["id"]}, {"result", result}};
    // A browser answers a session's command on that session.
    if (command.contains("sessionId")) answer["sessionId"] = command["sessionId"];
    if (!write_all(kResponseFd, answer.dump() + '\0')) return 3;
    if (event && !write_all(kResponseFd, event->dump() + '\0')) return 3;
  }
  if (record != nullptr) std::fclose(record);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = option(argc, argv, "fake-chrome-mode").value_or("record");
  if (mode == "record") return record_mode(argc, argv);
  if (mode == "cdp") return cdp_mode(argc, argv);
  std::fprintf(stderr, "fake_chrome: unknown mode %s\n", mode.c_str());
  return 2;
}
