// The conversation path rewriter: an agent's conversation files name the
// folders the session worked in, and on another device those folders have
// other paths. The rewriter replaces each old folder path by the new one in
// the lines of a JSON Lines file and changes nothing else: bytes outside the
// rewritten strings stay as they were, object keys are never touched, and
// the agent's thinking blocks (which carry signatures over their text) are
// copied byte for byte. A line that mentions an old path but cannot be read
// safely as JSON refuses the whole file, so a file is rewritten correctly or
// not placed at all. Between a Windows device and another, separators in the
// rest of a rewritten path are turned too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace varnel::devicemove {

// One rewrite: a folder on the sending device and the same folder here.
struct Pair {
  std::string From;
  std::string To;
};

inline constexpr std::string_view kNotJson = "a line of the conversation is not JSON";

class Rewriter {
 public:
  // The rewritten content, with as many lines as it had; the error is
  // kNotJson. Content that mentions no old path comes back as it went in,
  // without a copy.
  Result<std::string> Lines(std::string content) const;
  // One line without its line feed: the rewritten line and whether it
  // changed.
  Result<std::pair<std::string, bool>> Line(std::string_view line) const;
  // The text with old paths replaced.
  std::string String(std::string_view text) const;

 private:
  friend Rewriter NewRewriter(std::string_view, std::string_view, std::vector<Pair>);

  struct Match {
    const Pair* pair = nullptr;
    size_t size = 0;
  };

  bool mentions(std::string_view bytes) const;
  // Where the first needle begins at or after `from`, or npos; `next`
  // carries each needle's next place from one call to the next.
  size_t nextMention(std::string_view bytes, size_t from, std::vector<size_t>* next) const;
  size_t value(std::string_view bytes, size_t at, std::string& out) const;
  size_t container(std::string_view bytes, size_t at, std::string& out) const;
  void stringToken(std::string_view token, std::string& out) const;
  std::optional<std::string> innerJSON(std::string_view text) const;
  Match matchAt(std::string_view text, size_t at) const;
  Status rewriteLine(std::string_view line, std::string& out) const;

  std::vector<Pair> pairs_;  // longest From first
  bool fromWin_ = false;
  bool toWin_ = false;
  // For each pair, its From as it is, inside a JSON string, and inside JSON
  // text held in a JSON string.
  std::vector<std::string> needles_;
  // The needles a search must try: each once, and none that holds another
  // (where that one occurs, the other is found as well).
  std::vector<std::string> search_;
};

// A rewriter from a device running `from_os` to one running `to_os` (an OS
// is Windows when named exactly "windows").
Rewriter NewRewriter(std::string_view from_os, std::string_view to_os, std::vector<Pair> pairs);

namespace detail {

// Whether `text` at `at` begins with `path`, and how many bytes of the text
// that takes; folding case by Unicode's simple folding when `fold`.
size_t prefixAt(std::string_view text, size_t at, std::string_view path, bool fold);
// The deepest nesting of objects and lists outside strings.
int nesting(std::string_view bytes);

}  // namespace detail
}  // namespace varnel::devicemove
