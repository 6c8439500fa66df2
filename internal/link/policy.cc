/*
 * Answers small policy questions from the arguments alone, keeping no state between calls beyond
 * constant tables and patterns compiled once. A refused command comes back as a message, a refused
 * branch name as a failed Status, and an unusable byte range as flags in the span. LookOnly first
 * matches the command against a list of allowed names and then puts every argument through
 * refusedOption. ByteRange relies on parseCount to turn away malformed or overflowing numbers
 * before it calculates with them.
 */
#include "internal/link/policy.h"
#include "internal/base/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace varnel::link {

namespace {

// In the order of the refusal message, which lists them sorted.
constexpr std::array<std::string_view, 19> kLookOnlyCommands = {
    "cat",   "date", "df",        "du",   "free", "head",  "hostname", "id", "ls",     "md5sum",
    "nproc", "pwd",  "sha256sum", "stat", "tail", "uname", "uptime",   "wc", "whoami",
};

// Tried in this order: the first that matches is the one named.
constexpr std::array<std::string_view, 15> kRefusedOptions = {
    "-o", "--output", "--exec", "-exec",       "--files0-from",
    "-f", "--follow", "--set",  "--file",      "--compile",
    "-C", "-r",       "-R",     "--recursive", "--dereference-recursive",
};

constexpr std::string_view kLookPrefix = "This link only allows looking: ";

// Built from the table, so the message names exactly the commands that LookOnly accepts.
std::string lookOnlyList() {
  std::string out(kLookPrefix);
  out += "one of ";
  for (size_t i = 0; i < kLookOnlyCommands.size(); ++i) {
    if (i > 0) out += ", ";
    out += kLookOnlyCommands[i];
  }
  out += ", with no shell (no pipes, redirects or ;).";
  return out;
}

// The refused option an argument stands for, if any: the option itself,
// the option with "=value", or an abbreviation of a long option of at
// least four characters (as getopt_long accepts).
std::optional<std::string_view> refusedOption(std::string_view arg) {
  // Without "=", find gives npos and substr keeps the whole argument; "--follow=name" is cut to
  // "--follow".
  std::string_view name = arg.substr(0, arg.find('='));
  for (std::string_view opt : kRefusedOptions) {
    if (arg == opt || name == opt) return opt;
    // The first table entry that fits is named, so "--file" is reported as --files0-from, which
    // stands before it. The length test lets "--" and "--o" through, though both begin every or
    // some long options.
    if (opt.starts_with("--") && name.size() >= 4 && opt.starts_with(name)) return opt;
  }
  return std::nullopt;
}

std::string_view trimSpace(std::string_view s) { return TrimSpace(s); }

// A decimal integer of 64 bits, at least 0: digits only.
std::optional<int64_t> parseCount(std::string_view s) {
  // A decimal integer may carry one leading "+", as Go reads it.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow in ec and stops at the first character that is not a digit, so
  // "12x" is caught by ptr falling short of the end. It also accepts a minus sign, and "-0" would
  // pass as 0 without the last test.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

std::string LookOnly(const std::vector<std::string>& argv) {
  // This must come first, since front() on an empty vector is undefined.
  if (argv.empty()) return "Name a command.";
  const std::string& cmd = argv.front();
  if (std::ranges::find(kLookOnlyCommands, cmd) == kLookOnlyCommands.end()) {
    return lookOnlyList();
  }
  // Given an argument, date can set the clock and hostname the machine's name, so even the
  // harmless "+%s" is refused.
  if ((cmd == "date" || cmd == "hostname") && argv.size() > 1) {
    return std::string(kLookPrefix) + cmd + " takes no arguments here.";
  }
  // The loop does not stop at "--", so a file name spelled like a refused option is refused as
  // well.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (std::optional<std::string_view> opt = refusedOption(arg)) {
      return std::string(kLookPrefix) + std::string(*opt) + " is not allowed.";
    }
    // Finds f or F inside a bundle such as "-nf", which the table misses because it compares short
    // options whole. A plain "-f" never gets here: refusedOption has already caught it.
    if (cmd == "tail" && arg.starts_with('-') && !arg.starts_with("--") &&
        arg.find_first_of("fF") != std::string::npos) {
      return std::string(kLookPrefix) + "tail -f never ends.";
    }
  }
  return {};
}

Status CheckBranchName(std::string_view name) {
  // Used with PartialMatch, so one hit anywhere in the name refuses it; only the alternatives with
  // ^ or $ are tied to an end.
  static const RE2 bad(R"([\s~^:?*\[\\]|\.\.|@\{|//|^/|/$|\.lock$|\.$|^-|/\.|^\.)");
  // Covers control characters beyond ASCII, such as U+0085, which \s in the pattern above does not
  // match.
  static const RE2 control(R"(\p{Cc})");
  auto refuse = [] { return Fail(Error(std::string(kBadBranchName))); };
  // The limit counts bytes, not characters, so a name with accented letters reaches it sooner.
  if (name.empty() || name.size() > 200 || name == "@") return refuse();
  if (RE2::PartialMatch(name, bad)) return refuse();
  // The first test is a plain prefix, so "HEADER-fix" is refused along with "HEAD".
  if (name.starts_with("HEAD") || name.ends_with("_HEAD") || name.starts_with("refs/")) {
    return refuse();
  }
  if (RE2::PartialMatch(name, control)) return refuse();
  return OkStatus();
}

ByteSpan ByteRange(std::string_view header, int64_t size) {
  const ByteSpan whole{0, size, false, true};
  const ByteSpan unsatisfiable{0, 0, false, false};
  std::string_view h = trimSpace(header);
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return whole;
  std::string_view range = h.substr(6);
  // Splits at the first dash: "bytes=--1" leaves first empty and last as "-1", which parseCount
  // refuses.
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = range.substr(0, dash);
  std::string_view last = range.substr(dash + 1);

  if (!first.empty()) {
    std::optional<int64_t> from = parseCount(first);
    if (!from) return whole;
    // Both ends of a range are inclusive, so the last byte of the file is size - 1. For an empty
    // file this is -1, but the size test below returns before it is used.
    int64_t end = size - 1;
    if (!last.empty()) {
      std::optional<int64_t> to = parseCount(last);
      // A reversed range counts as malformed and gives the whole file, even when it starts past
      // the end.
      if (!to || *to < *from) return whole;
      end = std::min(end, *to);
    }
    if (*from >= size) return unsatisfiable;
    // For "5-100" of 10 bytes, end is cut to 9 and the length is 9 - 5 + 1 = 5. Cutting first also
    // keeps the + 1 from overflowing when the header names the largest 64-bit number.
    return {*from, end - *from + 1, true, true};
  }

  // A suffix range: the last N bytes.
  std::optional<int64_t> n = parseCount(last);
  if (!n) return whole;
  if (*n == 0 || size == 0) return unsatisfiable;
  // Asking for the last 30 of 10 bytes gives all 10, so the start never goes below 0.
  int64_t count = std::min(*n, size);
  return {size - count, count, true, true};
}

// With watch set, an empty list allows nothing; without it the list is not read.
bool GrantAllows(bool watch, const std::vector<std::string>& uses, std::string_view use) {
  return !watch || std::ranges::find(uses, use) != uses.end();
}

}  // namespace varnel::link
