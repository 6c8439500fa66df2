/*
 * Feeds inputs to one target's check, counts what comes back and prints a summary at the end.
 * Replay executes the corpus files and nothing else; Run executes them first as seeds, then
 * mutates entries of a queue that grows with inputs that reach new coverage. Both go through
 * Execute, which notes the input in a global before the check so that a sanitizer's death callback
 * can still print it. Within Run the order matters: clear the coverage map, execute, merge, and
 * only then decide whether to keep the input.
 */
#include "testing/fuzz/driver.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VARNEL_FUZZ_DEATH_CALLBACK 1
#endif

namespace varnel::fuzz {
namespace {

// The input being checked, printed when a sanitizer ends the process.
std::string current_input;
std::string current_target;

#ifdef VARNEL_FUZZ_DEATH_CALLBACK
void OnDeath() {
  std::fprintf(stderr, "fuzz: the sanitizer stopped target %s on the input %s\n", current_target.c_str(),
               Quote(current_input).c_str());
}
#endif

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists the regular files directly inside each folder, without descending into subfolders. A
// folder that cannot be opened gives an empty loop and a message, and the others are still read.
std::vector<std::filesystem::path> CorpusFiles(const std::vector<std::string>& dirs) {
  std::vector<std::filesystem::path> files;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (ec) std::fprintf(stderr, "fuzz: cannot read the corpus %s: %s\n", dir.c_str(), ec.message().c_str());
  }
  // Directory order is unspecified, so sorting the paths makes each pass run the same corpus in
  // the same order.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs one input and reports a finding. Answers 1 for a fault, 0 otherwise,
// and counts a known finding in `known` once per kind.
int Execute(const Target& target, const std::string& input, std::set<std::string>& known_seen,
            Summary& summary, bool quiet_known) {
  // Must come before the check: a sanitizer that ends the process inside it never returns here.
  current_input = input;
  std::optional<Finding> f = target.check(input);
  ++summary.executed;
  if (!f) return 0;
  if (!f->known.empty()) {
    // Each known finding is counted; `known_seen` limits only the printing. With `quiet_known` a
    // pair of property and reason is printed the first time, without it every time. The insert
    // stands first in the test so that the pair is recorded in both modes.
    ++summary.known;
    if (known_seen.insert(f->property + "|" + f->known).second || !quiet_known) {
      std::fprintf(stderr, "fuzz: %s: known, %s: %s: %s\n  input: %s\n", std::string(target.name).c_str(),
                   f->known.c_str(), f->property.c_str(), f->detail.c_str(), Quote(input).c_str());
    }
    return 0;
  }
  ++summary.faults;
  std::fprintf(stderr, "fuzz: %s: FAULT: %s: %s\n  input: %s\n", std::string(target.name).c_str(),
               f->property.c_str(), f->detail.c_str(), Quote(input).c_str());
  return 1;
}

class Mutator {
 public:
  Mutator(uint64_t seed, const Target& target, size_t max_len)
      : rng_(seed), words_(target.words), max_len_(max_len) {}

  // One to eight stacked changes of `base`, sometimes spliced with `other`.
  std::string Mutate(const std::string& base, const std::string& other) {
    std::string s = base;
    // Below(4) gives 0 to 3, so the shift gives 1, 2, 4 or 8 changes. The cut to the limit comes
    // after the last change, so the text may grow past `max_len_` in between.
    const int n = 1 << Below(4);
    for (int i = 0; i < n; ++i) Once(s, other);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

  // A uniform draw from 0 to n - 1, with 0 for an empty range, where n - 1 would wrap around. All
  // the mutator's randomness comes through here, so an added or reordered call shifts the later
  // choices of the same seed.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // Makes one random change in place. An empty text draws from the first three cases only, which
  // insert; the others index into the text and need at least one byte. Cases 1 and 2 change
  // nothing when there are no words or `other` is empty.
  void Once(std::string& s, const std::string& other) {
    // clang-format off
    static constexpr std::string_view kTokens[] = {
        "{",      "}",      "[",         "]",      "\"",          ":",   ",",     " ",       "\\",
        "null",   "true",   "false",     "0",      "-1",          "1e3", "1.5",   "\\u0000", "\\ud83d",
        "\\ude00", "\\u00e9", "\xff",     "\xc3",   "\xed\xa0\x80", "1e309", "-0",  "0e309",
        "9007199254740993", "0.30000000000000004", "18446744073709551615", "-9223372036854775809",
        "\"2025-01-02T03:04:05Z\"", "\"1678-01-01T00:00:00+23:59\"", "\"9999-12-31T23:59:59-23:59\"",
        "[]",     "{}",     "\"\"",
    };
    // clang-format on
    switch (Below(s.empty() ? 3 : 10)) {
      case 0: {  // insert a JSON token
        std::string_view t = kTokens[Below(std::size(kTokens))];
        s.insert(Below(s.size() + 1), t);
        return;
      }
      case 1: {  // insert one of the target's words, quoted or bare
        if (words_.empty()) return;
        std::string w(words_[Below(words_.size())]);
        if (Below(2)) w = "\"" + w + "\"";
        s.insert(Below(s.size() + 1), w);
        return;
      }
      case 2: {  // splice a piece of another input
        if (other.empty()) return;
        const size_t from = Below(other.size());
        // The length runs from 1 to what is left, at most 64: starting at 7 in a text of 10 bytes
        // gives 1 to 3.
        const size_t len = 1 + Below(std::min<size_t>(other.size() - from, 64));
        s.insert(Below(s.size() + 1), other.substr(from, len));
        return;
      }
      case 3: {  // flip a bit
        const size_t i = Below(s.size());
        s[i] = static_cast<char>(s[i] ^ (1 << Below(8)));
        return;
      }
      case 4: {  // set a byte
        s[Below(s.size())] = static_cast<char>(Below(256));
        return;
      }
      case 5:
      case 6: {  // erase a range
        const size_t i = Below(s.size());
        s.erase(i, 1 + Below(std::min<size_t>(s.size() - i, 16)));
        return;
      }
      case 7: {  // repeat a range
        const size_t i = Below(s.size());
        const size_t len = 1 + Below(std::min<size_t>(s.size() - i, 32));
        s.insert(i, s.substr(i, len));
        return;
      }
      case 8: {  // replace a token with another
        const size_t i = Below(s.size());
        const size_t len = 1 + Below(std::min<size_t>(s.size() - i, 8));
        s.replace(i, len, kTokens[Below(std::size(kTokens))]);
        return;
      }
      default: {  // change a digit
        const size_t i = Below(s.size());
        s[i] = static_cast<char>('0' + Below(10));
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string_view>& words_;
  size_t max_len_;
};

void PrintSummary(const Target& target, const Summary& s, double seconds) {
  std::printf("fuzz: %s: %llu inputs in %.1f s, corpus %zu, edges %zu, faults %zu, known %zu\n",
              std::string(target.name).c_str(), static_cast<unsigned long long>(s.executed), seconds,
              s.corpus, s.edges, s.faults, s.known);
}

}  // namespace

// The results are views into `spaced`, so its characters must outlive them. Neighbouring spaces
// give an empty piece, which is skipped. The last word has no space after it, so the failed find
// is clamped to the size, which also keeps `end + 1` from wrapping.
std::vector<std::string_view> Words(std::string_view spaced) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < spaced.size()) {
    const size_t end = std::min(spaced.find(' ', i), spaced.size());
    if (end > i) words.push_back(spaced.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

std::string Quote(std::string_view input) {
  std::string out = "\"";
  for (unsigned char c : input) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

Summary Replay(const Target& target, const std::vector<std::string>& dirs) {
#ifdef VARNEL_FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(OnDeath);
#endif
  current_target = target.name;
  const auto start = std::chrono::steady_clock::now();
  Summary summary;
  std::set<std::string> known_seen;
  for (const auto& path : CorpusFiles(dirs)) {
    Execute(target, ReadWhole(path), known_seen, summary, /*quiet_known=*/false);
    ++summary.corpus;
  }
  PrintSummary(target, summary,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return summary;
}

Summary Run(const Target& target, const std::vector<std::string>& dirs, const RunOptions& options) {
#ifdef VARNEL_FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(OnDeath);
#endif
  current_target = target.name;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Summary summary;
  std::set<std::string> known_seen;
  std::vector<std::string> queue;
  // The file number is the queue size after the push, seeds included: with three seeds the first
  // kept input is new-000004. The push may move the queue's strings, so references into it end
  // here.
  const auto keep = [&](const std::string& input) {
    queue.push_back(input);
    if (options.out_dir.empty()) return;
    std::filesystem::create_directories(options.out_dir);
    char name[32];
    std::snprintf(name, sizeof name, "new-%06zu", queue.size());
    std::ofstream(std::filesystem::path(options.out_dir) / name, std::ios::binary) << input;
  };
  for (const auto& path : CorpusFiles(dirs)) {
    std::string input = ReadWhole(path);
    // The merge below drops its answer but still matters: it records the seeds' edges, so that
    // mutations are kept only for edges beyond them.
    coverage::Reset();
    Execute(target, input, known_seen, summary, /*quiet_known=*/true);
    (void)coverage::Merge();  // every seed stays, new edges or not
    queue.push_back(std::move(input));
  }
  if (queue.empty()) queue.emplace_back("{}");
  const bool guided = coverage::Instrumented();
  Mutator mutator(options.seed, target, options.max_len);
  // The clock started before the seeds, so their time counts against the limit, which is checked
  // only between mutated inputs.
  for (uint64_t i = 0; i < options.runs && elapsed() < options.max_seconds; ++i) {
    const std::string& base = queue[mutator.Below(queue.size())];
    const std::string& other = queue[mutator.Below(queue.size())];
    std::string input = mutator.Mutate(base, other);
    coverage::Reset();
    const int fault = Execute(target, input, known_seen, summary, /*quiet_known=*/true);
    // Merging comes before the fault test, so a faulty input's edges count as seen though it is
    // not kept. A known finding answers 0 and can be kept.
    if (guided && coverage::Merge() && fault == 0) keep(input);
  }
  summary.corpus = queue.size();
  summary.edges = coverage::Seen();
  if (!guided)
    std::printf("fuzz: %s: not instrumented, so the mutations were blind\n", current_target.c_str());
  PrintSummary(target, summary, elapsed());
  return summary;
}

}  // namespace varnel::fuzz
