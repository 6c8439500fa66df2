// What the benchmarks read of their own process on Linux.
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

}  // namespace varnel::bench
