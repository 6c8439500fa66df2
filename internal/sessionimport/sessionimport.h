// The Claude Code and Codex sessions kept in the agents' own files on this
// computer, found and read so that a person can import one: each described
// in a few fields, and one turned into plain conversation items for the hub.
//
// Claude Code keeps one JSON object per line in
// projects/<folder key>/<session id>.jsonl under a configuration folder;
// Codex in "rollout-<19-character time stamp>-<session id>.jsonl" at any
// depth under the sessions folder of its home. Nothing here writes, moves or
// deletes. Session files are outside input: a line that is not JSON or not
// of the expected shape is skipped, never fatal, and every text is cut, so a
// huge session costs bounded memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::sessionimport {

// One importable session.
struct Found {
  std::string provider;  // "claude" or "codex"
  std::string account;   // the login folder's account id, as the caller gave it
  std::string id;
  std::string folder;  // the working folder, as the session file says
  std::string title;   // Claude Code only
  std::string first_prompt;
  std::chrono::system_clock::time_point last_activity;  // the file's modification time
};
VARNEL_RECORD(Found, FIELD(provider), FIELD(account), FIELD(id), FIELD(folder), FIELD_OMIT(title),
              FIELD(first_prompt), FIELD(last_activity));

// One step of an imported conversation.
struct Item {
  std::string kind;                          // "message", "text", "tool_call", "tool_result" or "turn_done"
  std::chrono::system_clock::time_point at;  // the zero time when nothing earlier gave one
  std::string text;
  std::string tool_id;
  std::string tool;
  RawJson input;
  std::string output;
  bool ok = false;
};
VARNEL_RECORD(Item, FIELD(kind), FIELD(at), FIELD_OMIT(text), FIELD_OMIT(tool_id), FIELD_OMIT(tool),
              FIELD_OMIT(input), FIELD_OMIT(output), FIELD_OMIT(ok));

// What reading a session gives.
struct Session {
  std::string folder;
  std::string title;  // always empty for Codex
  std::vector<Item> items;
  bool left_out = false;  // older items were dropped
};

// Bytes read of each file when listing.
inline constexpr size_t kHeadBytes = 256 * 1024;
// Texts, outputs and arguments longer than this are cut.
inline constexpr size_t kCutBytes = 8192;
inline constexpr size_t kPromptChars = 300;
inline constexpr size_t kTitleChars = 200;
// While reading, past kGrowItems only the newest kKeepItems stay.
inline constexpr size_t kGrowItems = 6000;
inline constexpr size_t kKeepItems = 3000;

// A byte source: fills up to `n` bytes, 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Sessions of one login, newest first; equal times keep their file order.
std::vector<Found> ListClaude(const std::string& config_dir, const std::string& account);
std::vector<Found> ListCodex(const std::string& codex_home, const std::string& account);

// One session file as items. Errors: opening the file, and read errors
// other than its end.
Result<Session> ReadClaude(const std::string& path);
Result<Session> ReadCodex(const std::string& path);
Result<Session> ReadClaudeFrom(const ReadFn& read);
Result<Session> ReadCodexFrom(const ReadFn& read);

// The session id a Codex rollout's file name carries, or "".
std::string codexID(std::string_view name);

// Texts cut for the hub, on whole characters: `shortText` to n characters
// and "…"; `cutText` past kCutBytes bytes with "… (cut)".
std::string shortText(std::string_view text, size_t n);
std::string cutText(std::string_view text);
// A tool call's arguments: unchanged when they are small valid JSON, else
// {"cut": the text, cut}; empty for none.
RawJson cutInput(std::string_view raw);

}  // namespace varnel::sessionimport
