// What the benchmarks read of their own process and the machine on Linux.
#pragma once

#include <fstream>
#include <string>

namespace varnel::bench {

// A field of /proc/self/status ("VmRSS" in KiB, "Threads"), as its number;
// -1 when it is not there.
inline long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The machine's load as /proc/loadavg gives it (the 1, 5 and 15 minute
// averages, the running and all tasks, the last pid), printed beside a
// benchmark's figures.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line.empty() ? "unknown" : line;
}

}  // namespace varnel::bench
