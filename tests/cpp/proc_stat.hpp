// The machine's processes as /proc/<pid>/stat describes them, for tests that check what a
// browser left running.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlind::testing {

struct ProcStat {
  long pid = 0;
  char state = 0;  // 'Z' for a zombie
  long ppid = 0;
  long pgrp = 0;
};

// Every process at one moment; processes that vanish while reading are skipped.
inline std::vector<ProcStat> proc_stats() {
  std::vector<ProcStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name may hold spaces and parentheses; the fields after the last ')' are fixed.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcStat p;
    std::istringstream(stat.substr(0, stat.find(' '))) >> p.pid;
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    all.push_back(p);
  }
  return all;
}

}  // namespace tamberlind::testing
