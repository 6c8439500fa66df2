// The status and diff answers on a repository of 10,000 files with 200 of
// them edited and 50 new ones, with an origin it tracks, packed as git gc
// leaves a real one, beside two references: the bare git commands the
// answers run one after another (the same snapshot through a private index,
// the branch, HEAD's tree, the diff and, for the status, the remote facts),
// run by a shell script, and `git status --porcelain` itself, started
// straight from this process as the answers start theirs. The shell's own
// start and its mktemp, cp, mv and rmdir run as processes there, where the
// answer does the same steps in-process: BM_BareFileSteps measures what
// those processes cost in the same run, and the ratios printed at the end
// show the status answer against the script both with and without them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/git/checkout.h"
#include "internal/git/commit.h"
#include "internal/git/review.h"
#include "internal/git/run.h"

namespace varnel::git {
namespace {

constexpr int kFiles = 10'000;

void sh(const std::string& dir, const std::string& line) {
  Result<RunOutput> r =
      Run(Context::Background(), ProcessOptions{.argv = {"/bin/sh", "-c", line}, .dir = dir});
  if (!r || !r->status.Ok()) {
    fmt::print(stderr, "git_bench: {} failed\n", line);
    std::exit(1);
  }
}

// The repository, made once.
const std::string& repo() {
  static const std::string dir = [] {
    Result<std::string> root = MakePrivateTempDir("git-bench-");
    if (!root) std::exit(1);
    const std::string d = *root + "/repo";
    std::filesystem::create_directories(d);
    for (int i = 0; i < kFiles; ++i) {
      const std::string sub = fmt::format("{}/src/m{:02}", d, i % 100);
      std::filesystem::create_directories(sub);
      std::string text;
      for (int line = 0; line < 20; ++line)
        text += fmt::format("file {} line {} of some source text\n", i, line);
      std::ofstream(fmt::format("{}/f{}.txt", sub, i)) << text;
    }
    sh(d,
       "git init -q -b main && git config user.name Bench && git config user.email bench@example.invalid && "
       // A background gc after the commit would overlap the first benchmark.
       "git config gc.auto 0 && git add -A && git commit -qm base");
    // An origin the branch tracks, so the remote facts run every command.
    sh(*root,
       "git clone -q --bare repo origin.git && cd repo && git remote add origin ../origin.git && "
       "git fetch -q origin && git branch -q -u origin/main && git remote set-head origin main");
    // Packed, as git gc leaves a repository that has lived a while: 10,000
    // loose objects make every tree git reads a file of its own.
    sh(d, "git gc -q");
    for (int i = 0; i < kFiles; i += kFiles / 200) {
      sh(d, fmt::format("echo edited >> src/m{:02}/f{}.txt", i % 100, i));
    }
    for (int i = 0; i < 50; ++i) sh(d, fmt::format("echo new > src/new{}.txt", i));
    return d;
  }();
  return dir;
}

// What the answers run, as a person would type it.
constexpr const char* kBareSnapshot =
    "set -e; g=$(git rev-parse --absolute-git-dir); t=$(mktemp -d \"$g/varnel-index-XXXXXX\"); "
    "cp -p \"$g/bare-snapshot-index\" \"$t/index\" 2>/dev/null || cp -p \"$g/index\" \"$t/index\"; "
    "export GIT_INDEX_FILE=\"$t/index\"; git read-tree --reset HEAD; git add -A .; tree=$(git write-tree); "
    "mv \"$t/index\" \"$g/bare-snapshot-index\"; rmdir \"$t\"; unset GIT_INDEX_FILE; "
    "from=$(git rev-parse --verify --quiet 'HEAD^{tree}'); git symbolic-ref --quiet HEAD >/dev/null; ";
// The remote facts a status answer carries.
constexpr const char* kBareRemote =
    "git remote get-url origin >/dev/null; git symbolic-ref --quiet --short refs/remotes/origin/HEAD >/dev/null; "
    "git rev-parse --abbrev-ref --symbolic-full-name '@{u}' >/dev/null; git rev-list --count '@{u}..HEAD' "
    ">/dev/null; ";

void BM_StatusAnswer(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<StatusAnswer> a = statusOf(ctx, repo(), std::nullopt, remoteOf);
    if (!a || a->files.size() != 250 || !a->upstream) state.SkipWithError("the status answer is wrong");
  }
}
BENCHMARK(BM_StatusAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusBare(benchmark::State& state) {
  const std::string line = std::string(kBareSnapshot) + kBareRemote +
                           "git diff --name-status -z -M \"$from\" \"$tree\" >/dev/null";
  for (auto _ : state) sh(repo(), line);
}
BENCHMARK(BM_StatusBare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiffAnswer(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<Diff> d = diffOf(ctx, repo(), "", std::nullopt, std::nullopt);
    if (!d || d->diff.empty()) state.SkipWithError("the diff answer is wrong");
  }
}
BENCHMARK(BM_DiffAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiffBare(benchmark::State& state) {
  const std::string line = std::string(kBareSnapshot) +
                           "git diff --name-status -z -M \"$from\" \"$tree\" >/dev/null; "
                           "git diff --no-color --no-ext-diff -M \"$from\" \"$tree\" >/dev/null";
  for (auto _ : state) sh(repo(), line);
}
BENCHMARK(BM_DiffBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// The branch list a person sees beside a checkout: its changed count comes
// from the same snapshot as the status answer.
void BM_BranchesAnswer(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<Branches> b = branches(ctx, repo());
    if (!b || b->changed != 250) state.SkipWithError("the branch list is wrong");
  }
}
BENCHMARK(BM_BranchesAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// `git status` itself: the second reference of the status answer, started
// through the git runner as each of the answer's commands is.
void BM_GitStatus(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Output o = gitRun(ctx, repo(), {"status", "--porcelain"});
    if (!o.ok() || o.out.empty()) state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the script pays beside its git commands and the answer does not:
// its shell, and mktemp, cp, mv and rmdir started as processes. They run
// here on a file of a few bytes, since the answer copies and moves the
// index too: on this disk moving 800 KB over another file sometimes waits
// tens of milliseconds for its data to be written, which both sides pay.
void BM_BareFileSteps(benchmark::State& state) {
  const std::string g = repo() + "/.git";
  sh(repo(), fmt::format("echo seed > {}/bare-steps-seed", g));
  const std::string line = fmt::format(
      "set -e; g={}; t=$(mktemp -d \"$g/varnel-index-XXXXXX\"); cp -p \"$g/bare-steps-seed\" \"$t/index\"; "
      "mv \"$t/index\" \"$g/bare-steps-index\"; rmdir \"$t\"",
      g);
  for (auto _ : state) sh(repo(), line);
}
BENCHMARK(BM_BareFileSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    auto ratio = [&](const char* a, const char* b) {
      auto x = times_.find(a), y = times_.find(b);
      if (x == times_.end() || y == times_.end() || y->second == 0) return;
      fmt::print("{} / {}: {:.2f}x\n", a, b, x->second / y->second);
    };
    ratio("BM_StatusAnswer", "BM_StatusBare");
    ratio("BM_StatusAnswer", "BM_GitStatus");
    ratio("BM_DiffAnswer", "BM_DiffBare");
    ratio("BM_BranchesAnswer", "BM_StatusBare");
    auto a = times_.find("BM_StatusAnswer"), b = times_.find("BM_StatusBare"),
         f = times_.find("BM_BareFileSteps");
    if (a != times_.end() && b != times_.end() && f != times_.end() && b->second > f->second) {
      fmt::print("BM_StatusAnswer / (BM_StatusBare - BM_BareFileSteps): {:.2f}x\n",
                 a->second / (b->second - f->second));
    }
    Output version = gitRun(varnel::Context::Background(), repo(), {"--version"});
    fmt::print("{}\n", trimSpace(version.out));
    fmt::print(
        "terms: the repository is packed (git gc); BM_GitStatus and the answers start git straight from this "
        "process; the bare scripts run every command one after another in one shell and also pay that shell "
        "and mktemp, cp, mv and rmdir as processes (BM_BareFileSteps), which the answers do in-process\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace varnel::git

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)varnel::git::repo();  // made before the clocks run
  varnel::git::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(varnel::git::repo()).parent_path(), ec);
  benchmark::Shutdown();
  return 0;
}
