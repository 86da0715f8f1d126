/*
 * Swaps a file for new content by way of a temporary sibling. The path is first resolved through a
 * link and its folders are made; then the sibling is created, filled, flushed, closed and renamed
 * over the target, and the folder is flushed last. One error number runs through the middle steps:
 * the first failure is kept, later steps are skipped, and the sibling is removed. The overload
 * that takes a string only supplies the write loop.
 */
#include "python/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace tamberlind::python {
namespace fs = std::filesystem;

namespace {

using Failure = std::optional<std::pair<int, std::string>>;

Failure make_parents(const fs::path& dir, FileAccess access) {
  if (dir.empty()) return std::nullopt;
  if (access == FileAccess::Shared) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::pair(ec.value(), dir.string());
    return std::nullopt;
  }
  fs::path partial;
  // For `a/b` this tries `a` and then `a/b`. Folders that already exist are passed over and keep
  // their mode; only new ones get 0700.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::pair(errno, partial.string());
    }
  }
  return std::nullopt;
}

// A new file beside `target`, named after it so that a leftover is recognisable; its path.
std::pair<int, fs::path> create_beside(const fs::path& target, mode_t mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::minstd_rand random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = ".tmp-";
    for (int i = 0; i < 8; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    fs::path candidate = target;
    // `out/state.json` gives `out/.state.json.tmp-` and eight random characters. Staying in the
    // same folder keeps the rename within one filesystem, which `rename` requires.
    candidate.replace_filename("." + target.filename().string() + suffix);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already in use leads to another try; any other error is returned at once, with
    // `errno` telling the cause.
    if (fd >= 0 || errno != EEXIST) return {fd, candidate};
  }
  return {-1, {}};
}

void sync_folder(const fs::path& dir) {
  // Makes the rename itself durable. Best effort: some filesystems refuse fsync on a folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Failure replace_file(const std::string& path, FileAccess access,
                     const std::function<int(int)>& fill) {
  fs::path target(path);
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    // Write where the link points, and keep the link.
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return std::pair(ec.value(), path);
    target = std::move(resolved);
  }
  if (auto failed = make_parents(target.parent_path(), access)) return failed;

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  auto [fd, temporary] = create_beside(target, mode);
  if (fd < 0) return std::pair(errno, path);

  int err = 0;
  if (access == FileAccess::Shared && existed) {
    // The mode given to `open` is cut down by the umask, while `fchmod` sets the old bits exactly.
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = fill(fd);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure. An error from `close` counts too, but does not
  // replace an earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::pair(err, path);
  }
  sync_folder(target.parent_path());
  return std::nullopt;
}

Failure replace_file(const std::string& path, FileAccess access, const std::string& data) {
  return replace_file(path, access, [&data](int fd) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // `write` may take only part of the data, so the next round goes on from where it stopped.
      done += static_cast<std::size_t>(n);
    }
    return 0;
  });
}

}  // namespace tamberlind::python
