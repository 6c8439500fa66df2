// A push and a clone of a repository of about 200 MB (incompressible
// files) to and from the fake hub's git server, through the core's
// gateway (git holds no credential; the gateway adds the machine's) beside
// git straight to the hub with the credential in its environment, taking
// turns, in the same run. It prints the medians of each and the ratio of
// their speeds (straight's time over the gateway's), which should be at
// least 0.95.
//
//   build/release/bench/hub_git_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_root.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/git/run.h"
#include "testing/fakehub/fakehub.h"

namespace varnel {
namespace {

constexpr char kToken[] = "bench-machine-token";
constexpr size_t kFiles = 50;
constexpr size_t kFileBytes = 4 << 20;

void sh(const std::string& dir, const std::string& line) {
  Result<RunOutput> r =
      Run(Context::Background(), ProcessOptions{.argv = {"/bin/sh", "-c", line}, .dir = dir});
  if (!r || !r->status.Ok()) {
    fmt::print(stderr, "hub_git_bench: {} failed: {}\n", line, r ? r->err : r.error().message());
    std::exit(1);
  }
}

// Runs git with `env` (the process's own, or with the credential added),
// exiting on failure; the seconds it took.
double timed(const std::string& dir, const EnvList& env, std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  git::Output o = git::gitInput(Context::Background(), dir, env, {}, args);
  if (!o.ok()) {
    fmt::print(stderr, "hub_git_bench: {}\n", o.err->text());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  using namespace varnel;
  bench::TestRoot root;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing::FakeHub::Options ho;
  ho.token = kToken;
  ho.max_body = size_t{1} << 30;  // the pushes are whole packs
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start(std::move(ho));
  if (!hub) return 1;

  const std::string work =
      std::filesystem::temp_directory_path().string() + "/varnel-hub-git-bench-" + RandomHex(6);
  std::filesystem::create_directories(work + "/repo");
  for (size_t i = 0; i < kFiles; ++i)
    std::ofstream(fmt::format("{}/repo/blob{:02}", work, i), std::ios::binary) << RandomBytes(kFileBytes);
  sh(work + "/repo",
     "git init -q -b main && git config user.name Bench && git config user.email bench@example.invalid && "
     "git add . && git commit -q -m data");
  // The straight way: git as the person would run it, the credential in
  // its environment for the hub's address.
  const EnvList straight = git::withGitAuth(git::kNetVars, hub->GitURL(), kToken);
  const EnvList none = git::kNetVars;

  std::vector<double> push_straight, push_gateway, clone_straight, clone_gateway;
  for (int run = 0; run < runs; ++run) {
    for (const bool through : {false, true}) {
      const std::string name = fmt::format("r{}{}", run, through ? "g" : "s");
      hub->Git().MakeBare(name);
      const std::string url = hub->GitURL() + name + ".git";
      // The gateway serves commands while the hub's credentials are set.
      git::useHubGit(through ? hub->URL() : "", through ? kToken : "");
      const EnvList& env = through ? none : straight;
      (through ? push_gateway : push_straight)
          .push_back(timed(work + "/repo", env, {"push", "--quiet", url, "main"}));
      const std::string into = fmt::format("{}/clone-{}", work, name);
      (through ? clone_gateway : clone_straight)
          .push_back(timed(work, env, {"clone", "--quiet", "--", url, into}));
      std::filesystem::remove_all(into);
      std::filesystem::remove_all(hub->Git().Root() + "/" + name + ".git");  // 200 MiB each
    }
  }
  git::useHubGit("", "");
  std::filesystem::remove_all(work);

  const double mb = static_cast<double>(kFiles * kFileBytes) / (1 << 20);
  fmt::print("hub_git_bench: a push and a clone of {:.0f} MiB, {} runs (medians)\n", mb, runs);
  for (const auto& [what, s, g] : {std::tuple{"push", median(push_straight), median(push_gateway)},
                                   std::tuple{"clone", median(clone_straight), median(clone_gateway)}}) {
    fmt::print(
        "  {:<6} straight {:6.2f} s ({:5.0f} MiB/s)   gateway {:6.2f} s ({:5.0f} MiB/s)   ratio {:.2f}\n",
        what, s, mb / s, g, mb / g, s / g);
  }
  return 0;
}
