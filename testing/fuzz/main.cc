// varnel_fuzz: the decoders' fuzzer.
//
//   varnel_fuzz replay <target> <corpus folder>...
//   varnel_fuzz run <target> [--seed N] [--runs N] [--seconds S] [--out folder] <corpus folder>...
//   varnel_fuzz list
//
// Exits 1 when a property broke on an input that is not a known finding.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fuzz/driver.h"

namespace {

// Answers 2, so that a wrong command line differs from the 1 that main returns for a fault.
int Usage() {
  std::fprintf(stderr,
               "usage: varnel_fuzz replay <target> <corpus folder>...\n"
               "       varnel_fuzz run <target> [--seed N] [--runs N] [--seconds S] [--out folder] "
               "<corpus folder>...\n"
               "       varnel_fuzz list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnel::fuzz;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "list") {
    for (const Target& t : Targets()) std::printf("%s\n", std::string(t.name).c_str());
    return 0;
  }
  // Besides `list`, a command needs at least three words: its name, the target and one folder.
  if (args.size() < 3) return Usage();
  const Target* target = FindTarget(args[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "varnel_fuzz: no target %s (varnel_fuzz list names them)\n",
                 std::string(args[1]).c_str());
    return 2;
  }
  RunOptions options;
  std::vector<std::string> dirs;
  for (size_t i = 2; i < args.size(); ++i) {
    // An option given last has no value, so it misses its own branch, falls to the `--` test below
    // and prints the usage. The `++i` in each branch steps over the value.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--seed" && has_value) {
      options.seed = std::strtoull(std::string(args[++i]).c_str(), nullptr, 10);
    } else if (args[i] == "--runs" && has_value) {
      // strtoull gives 0 for text that does not start with a number, and 0 runs means no
      // mutations.
      options.runs = std::strtoull(std::string(args[++i]).c_str(), nullptr, 10);
    } else if (args[i] == "--seconds" && has_value) {
      options.max_seconds = std::strtod(std::string(args[++i]).c_str(), nullptr);
    } else if (args[i] == "--out" && has_value) {
      options.out_dir = std::string(args[++i]);
    } else if (args[i].starts_with("--")) {
      return Usage();
    } else {
      // Whatever is not an option is a folder, so folders and options may be mixed in any order.
      dirs.emplace_back(args[i]);
    }
  }
  if (dirs.empty()) return Usage();
  Summary s;
  if (args[0] == "replay") {
    s = Replay(*target, dirs);
  } else if (args[0] == "run") {
    s = Run(*target, dirs, options);
  } else {
    return Usage();
  }
  // Known findings are counted apart from `faults`, so they leave the exit code at 0.
  return s.faults == 0 ? 0 : 1;
}
