// Repository discovery over a home folder of about 100,000 folders, more
// than its 60,000-folder bound, with a few repositories and a Claude Code
// history; and the clone search over the same tree, which stops at its
// 20,000 folders. Each reports the folders it looked at.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/git/discover.h"
#include "internal/git/discover_clones.h"

namespace varnel::git {
namespace {

void repoAt(const std::string& dir, const std::string& url) {
  std::filesystem::create_directories(dir + "/.git/logs");
  std::ofstream(dir + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(dir + "/.git/config") << "[remote \"origin\"]\n\turl = " << url << "\n";
  std::ofstream(dir + "/.git/logs/HEAD") << "0 1 T <t@x> 1700000000 +0000\tcommit: x\n";
}

// The home folder, made once.
const std::string& home() {
  static const std::string dir = [] {
    Result<std::string> root = MakePrivateTempDir("discover-bench-");
    if (!root) std::exit(1);
    const std::string h = *root + "/home";
    for (int i = 0; i < 300; ++i) {
      for (int j = 0; j < 340; ++j) std::filesystem::create_directories(fmt::format("{}/d{}/e{}", h, i, j));
    }
    for (int i = 0; i < 20; ++i)
      repoAt(fmt::format("{}/code/r{}", h, i), fmt::format("git@host:o/r{}.git", i));
    const std::string project = h + "/.claude/projects/-x";
    std::filesystem::create_directories(project);
    std::ofstream(project + "/s.jsonl") << "{\"cwd\":\"" << h << "/code/r3\"}\n";
    return h;
  }();
  return dir;
}

void BM_Find(benchmark::State& state) {
  const std::string& h = home();
  int64_t folders = 0;
  for (auto _ : state) {
    findrepos::FoundRepos f = findrepos::Find(Context::Background(), h);
    folders = f.folders;
    benchmark::DoNotOptimize(f);
  }
  state.counters["folders"] = static_cast<double>(folders);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

void BM_Suggest(benchmark::State& state) {
  const std::string& h = home();
  std::vector<suggest::Repository> repos = {{"id", "r7", {"https://host/o/r7"}}};
  size_t found = 0;
  for (auto _ : state) {
    std::vector<suggest::Suggestion> s = suggest::Find({h}, repos, {});
    found = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Suggest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::git

BENCHMARK_MAIN();
