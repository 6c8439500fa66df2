// Project actions: the commands a session may run for a repository (start
// the app, run the tests, set a new checkout up), read from the file
// "varnel.json" at the repository's top folder and merged with the actions
// of the hub's project settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::link {

inline constexpr std::string_view kActionFile = "varnel.json";

inline constexpr std::string_view kOnCreate = "create";
inline constexpr std::string_view kOnManual = "manual";
inline constexpr std::string_view kOnSettle = "settle";

inline constexpr std::string_view kFromRepo = "repo";
inline constexpr std::string_view kFromProject = "project";

// Limits of one action and of one file.
inline constexpr size_t kActionNameMax = 60;
inline constexpr size_t kActionCommandMax = 4000;
inline constexpr size_t kActionsMax = 30;

struct Action {
  std::string id;       // stable id; made from the name when empty
  std::string name;     // shown to people
  std::string command;  // a shell command line
  std::string on;       // "create", "manual" or "settle"; empty is "manual"
  bool wait = false;    // for "create": later steps wait until it ends
  std::string preview;  // an http:// or https:// address
  std::string key;      // a short key the action is known by
  std::string repo;     // the repository's folder name
  std::string from;     // set by the system: "repo" or "project"

  bool operator==(const Action&) const = default;
};
VARNEL_RECORD(Action, FIELD(id), FIELD(name), FIELD(command), FIELD_OMIT(on), FIELD_OMIT(wait),
              FIELD_OMIT(preview), FIELD_OMIT(key), FIELD_OMIT(repo), FIELD_OMIT(from));

// The id made from a name: lower-case letters and digits, every other run
// of characters one "-", at most 40 characters, no "-" at either end.
std::string ActionID(std::string_view name);

// Validates and normalises one action. The error texts are shown to people
// as problems of the action file or of the project settings.
Result<Action> Clean(Action action);

struct ParsedActions {
  std::vector<Action> actions;
  std::vector<std::string> problems;
};

// Reads the bytes of an action file. Actions that fail `Clean` or repeat an
// id are dropped and reported; only the first 30 are kept. A file that is
// not readable JSON is an error.
Result<ParsedActions> ParseActions(std::string_view data);

// The repository's actions (the first of an id wins), then the project's,
// each replacing a repository action of its id in place or appended.
std::vector<Action> MergeActions(const std::vector<Action>& repo, const std::vector<Action>& project);

}  // namespace varnel::link
