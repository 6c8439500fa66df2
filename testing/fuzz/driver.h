// A small seeded mutation fuzzer for the decoders that take outside bytes.
// Debian's clang cannot compile the tree, so there is no libFuzzer here:
// g++'s -fsanitize-coverage=trace-pc calls our own collector (coverage.cc)
// on every block of the instrumented code, and the driver keeps an input
// that reaches an edge no earlier input reached. The same binary replays a
// checked-in corpus without coverage, which is how ctest runs it.
//
// A target decodes one input and checks the properties the decoder must
// hold; a broken property is a Finding. A finding the tree already knows of
// (reported, not yet mended) is named Known: it is printed but does not
// fail the run, and its property stays as strict as the mended code will be.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::fuzz {

struct Finding {
  // The property that broke ("decode is stable").
  std::string property;
  // What was seen.
  std::string detail;
  // Empty for a new fault; otherwise why the fault is already known.
  std::string known;
};

// A target checks one input and returns the first broken property, if any.
using Check = std::function<std::optional<Finding>(std::string_view input)>;

struct Target {
  std::string_view name;
  Check check;
  // Texts the mutator splices in: the target's keys and literals.
  std::vector<std::string_view> words;
};

// The words of a text that separates them with spaces.
std::vector<std::string_view> Words(std::string_view spaced);

// Every target of the binary, by name.
std::span<const Target> Targets();
const Target* FindTarget(std::string_view name);

struct RunOptions {
  uint64_t seed = 1;
  // Mutated inputs to try after the corpus.
  uint64_t runs = 100000;
  // A bound on the whole pass, whatever `runs` says.
  double max_seconds = 60;
  size_t max_len = 4096;
  // Where inputs that reach new edges are written; none when empty.
  std::string out_dir;
};

// Counts of one pass, printed at its end.
struct Summary {
  uint64_t executed = 0;
  size_t corpus = 0;
  size_t edges = 0;
  size_t faults = 0;
  size_t known = 0;
};

// Checks every file of the corpus folders.
Summary Replay(const Target& target, const std::vector<std::string>& dirs);

// The corpus, then mutations of it, guided by coverage when the code is
// instrumented and blind otherwise.
Summary Run(const Target& target, const std::vector<std::string>& dirs, const RunOptions& options);

// The input as a C string literal, for reports.
std::string Quote(std::string_view input);

namespace coverage {
// Clears the map of the input about to run.
void Reset();
// Folds the map of the input just run into the edges seen so far; true when
// it reached one that was not seen before.
bool Merge();
// Edges (with hit-count buckets) seen so far.
size_t Seen();
// Whether any instrumented code has run at all.
bool Instrumented();
}  // namespace coverage

}  // namespace varnel::fuzz
