// The live sessions the git request tests need: which threads run, which
// work on a turn, and which were stopped.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"

namespace varnel::runner {

struct GitTestThreads : Threads {
  std::set<std::string> live, busy, stopped;
  std::vector<std::string> alive() override { return {live.begin(), live.end()}; }
  bool isAlive(const std::string& id) override { return live.contains(id); }
  void stopAll() override {}
  bool isBusy(const std::string& id) override { return busy.contains(id); }
  void stop(const std::string& id) override {
    stopped.insert(id);
    live.erase(id);
  }
};

}  // namespace varnel::runner
