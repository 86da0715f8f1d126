// Resident memory of browser process trees, from one snapshot of the machine's processes.
// Blocking: run it on the blocking pool, never on the runtime's worker threads.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace tamberlind::core {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t rss_bytes = 0;
};

// All processes at one moment, with each process's children.
struct ProcessSnapshot {
  std::unordered_map<std::uint32_t, ProcessInfo> by_pid;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;

  void add(const ProcessInfo& p);
  // Reads every process from /proc; processes that vanish while reading are skipped.
  static ProcessSnapshot take();
};

// The resident memory of `pid` and, recursively, of all its descendants, in bytes.
std::uint64_t walk(const ProcessSnapshot& snapshot, std::uint32_t pid);

// `walk` for each id, from one fresh snapshot; no snapshot at all for an empty list.
std::map<std::uint32_t, std::uint64_t> process_tree_memory_map(
    const std::vector<std::uint32_t>& pids);

}  // namespace tamberlind::core
