// What the Claude Code and Codex readers share: lines of a session file,
// the head of one, the cuts, and the item builder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sessionimport/sessionimport.h"

namespace varnel::sessionimport::detail {

// Calls `fn` with each line of the source, trimmed, empty lines left out;
// a partial last line is passed on like any other.
Status lines(const ReadFn& read, const std::function<void(std::string_view)>& fn);
// Calls `fn` with each line of bytes held whole.
void linesOf(std::string_view bytes, const std::function<void(std::string_view)>& fn);

struct Head {
  std::string bytes;
  std::chrono::system_clock::time_point modified;
};
// At most kHeadBytes of a regular file ("not a file" otherwise).
Result<Head> head(const std::string& path);

// Opens a session file and reads it through `fn`, closing it on every exit.
Result<Session> readFile(const std::string& path, const std::function<Result<Session>(const ReadFn&)>& fn);

// Regular files under `root` at any depth, in lexical order, not following
// links; errors of the walk are passed over.
void walkFiles(const std::string& root,
               const std::function<void(const std::string& path, std::string_view name)>& fn);

// The files `root`/*/<name> whose name passes `match`, in lexical order
// folder by folder, as a glob of the two levels lists them.
std::vector<std::string> twoLevels(const std::string& root,
                                   const std::function<bool(std::string_view)>& match);

// The time of a time stamp, the zero time when it does not parse.
std::chrono::system_clock::time_point parseStamp(std::string_view text);

bool blank(std::string_view text);

// Collects one session's items, keeping memory bounded.
class Builder {
 public:
  // An agent's item: "text", "tool_call" or "tool_result".
  void agent(Item item);
  // Something the person wrote.
  void person(std::chrono::system_clock::time_point at, std::string_view text);
  // The items to answer (the newest kKeepItems) and whether any were left
  // out.
  std::pair<std::vector<Item>, bool> finish();

 private:
  void append(Item item);
  void closeTurn();

  std::vector<Item> items_;
  bool left_out_ = false;
  bool open_turn_ = false;
  std::chrono::system_clock::time_point last_{};
};

}  // namespace varnel::sessionimport::detail
