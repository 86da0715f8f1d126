#include "core/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <unordered_set>

namespace tamberlind::core {
namespace {

// pid, ppid and rss (in pages) from /proc/<pid>/stat; the command name may hold anything, so the
// fields are counted from the last ')'.
bool read_stat(std::uint32_t pid, ProcessInfo& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  std::size_t pos = close + 2;
  std::uint64_t ppid = 0, rss_pages = 0;
  for (int field = 0; field <= 21 && pos < line.size(); ++field) {
    const auto end = line.find(' ', pos);
    const std::string_view token(line.data() + pos,
                                 (end == std::string::npos ? line.size() : end) - pos);
    if (field == 1) std::from_chars(token.data(), token.data() + token.size(), ppid);
    if (field == 21) std::from_chars(token.data(), token.data() + token.size(), rss_pages);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  out.pid = pid;
  out.ppid = static_cast<std::uint32_t>(ppid);
  out.rss_bytes = rss_pages * page;
  return true;
}

std::uint64_t walk_from(const ProcessSnapshot& s, std::uint32_t pid,
                        std::unordered_set<std::uint32_t>& seen) {
  if (!seen.insert(pid).second) return 0;  // a parent link that loops (pid 0) counts once
  std::uint64_t total = 0;
  if (auto it = s.by_pid.find(pid); it != s.by_pid.end()) total = it->second.rss_bytes;
  if (auto kids = s.children.find(pid); kids != s.children.end()) {
    for (auto child : kids->second) total += walk_from(s, child, seen);
  }
  return total;
}

}  // namespace

void ProcessSnapshot::add(const ProcessInfo& p) {
  by_pid[p.pid] = p;
  children[p.ppid].push_back(p.pid);
}

ProcessSnapshot ProcessSnapshot::take() {
  ProcessSnapshot snapshot;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return snapshot;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end) continue;
    ProcessInfo info;
    if (read_stat(pid, info)) snapshot.add(info);
  }
  ::closedir(dir);
  return snapshot;
}

std::uint64_t walk(const ProcessSnapshot& snapshot, std::uint32_t pid) {
  std::unordered_set<std::uint32_t> seen;
  return walk_from(snapshot, pid, seen);
}

std::map<std::uint32_t, std::uint64_t> process_tree_memory_map(
    const std::vector<std::uint32_t>& pids) {
  std::map<std::uint32_t, std::uint64_t> out;
  if (pids.empty()) return out;
  const ProcessSnapshot snapshot = ProcessSnapshot::take();
  for (auto pid : pids) out[pid] = walk(snapshot, pid);
  return out;
}

}  // namespace tamberlind::core
