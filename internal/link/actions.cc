/*
 * Turns the JSON bytes of an action file into validated actions and lays the project's own actions
 * over them. Parsing puts each entry it reaches through the single-action check, which trims,
 * fills defaults and refuses bad values, so a refused entry becomes a problem text while the
 * others survive. Merging checks nothing and matches by id, so both its lists need their ids
 * filled in beforehand.
 */
#include "internal/link/actions.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varnel::link {

namespace {

constexpr size_t kActionIDMax = 40;

struct ActionFile {
  std::vector<Action> actions;
};
VARNEL_RECORD(ActionFile, FIELD(actions));

// White space by Unicode's White_Space property, from both ends.
std::string trimSpace(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

Error actionError(std::string text) { return Error(std::move(text)); }

}  // namespace

std::string ActionID(std::string_view name) {
  std::string id;
  size_t i = 0;
  while (i < name.size() && id.size() < kActionIDMax) {
    const Rune r = DecodeRune(name.substr(i));
    i += r.width;
    // Bytes that are not UTF-8 count as separators like any other character.
    UChar32 c = IsBadByte(r) ? -1 : u_tolower(static_cast<UChar32>(r.value));
    // Lower-casing comes before the ASCII test, so a Kelvin sign becomes k, while ü and the -1 of
    // a bad byte fail both ranges and act as separators.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id.push_back(static_cast<char>(c));
    } else if (!id.empty() && id.back() != '-') {
      id.push_back('-');
    }
  }
  while (!id.empty() && id.front() == '-') id.erase(id.begin());
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

// Trimming comes first so that the emptiness and length checks see the final text. `id` and `on`
// are not trimmed: " build" is refused as an id.
Result<Action> Clean(Action a) {
  a.name = trimSpace(a.name);
  a.command = trimSpace(a.command);
  a.preview = trimSpace(a.preview);
  a.key = trimSpace(a.key);
  a.repo = trimSpace(a.repo);

  if (a.name.empty()) return Fail(actionError("An action needs a name."));
  if (a.name.size() > kActionNameMax || a.name.find_first_of("\r\n") != std::string::npos) {
    return Fail(actionError(
        fmt::format("{}: a name is one line of at most {} characters.", Quote(a.name), kActionNameMax)));
  }
  if (a.command.empty()) return Fail(actionError(fmt::format("{} needs a command.", a.name)));
  if (a.command.size() > kActionCommandMax) {
    return Fail(
        actionError(fmt::format("{}: the command is longer than {} characters.", a.name, kActionCommandMax)));
  }
  if (a.id.empty()) a.id = ActionID(a.name);
  // Mirrors kActionIDMax: one character plus up to 39 gives 40, so a change to one needs the
  // other. The empty id made from "!!!" fails here.
  static const RE2 id_shape("[a-z0-9][a-z0-9-]{0,39}");
  if (!RE2::FullMatch(a.id, id_shape)) {
    return Fail(actionError(fmt::format("{}: its id {} may have only lower-case letters, digits and dashes.",
                                        a.name, Quote(a.id))));
  }
  if (a.on.empty()) a.on = kOnManual;
  if (a.on != kOnCreate && a.on != kOnManual && a.on != kOnSettle) {
    return Fail(
        actionError(fmt::format("{}: \"on\" is create, manual or settle, not {}.", a.name, Quote(a.on))));
  }
  // Runs after the default is filled in, so an action without a trigger loses `wait` too instead
  // of being refused.
  if (a.on != kOnCreate) a.wait = false;
  if (!a.preview.empty() && !a.preview.starts_with("http://") && !a.preview.starts_with("https://")) {
    return Fail(actionError(fmt::format("{}: the preview address starts with http:// or https://.", a.name)));
  }
  if (a.repo.find_first_of("/\\") != std::string::npos || a.repo == "." || a.repo == "..") {
    return Fail(actionError(fmt::format("{}: the repository is named by its folder name only.", a.name)));
  }
  return a;
}

Result<ParsedActions> ParseActions(std::string_view data) {
  Result<ActionFile> file = DecodeJson<ActionFile>(data);
  if (!file) return Fail(Wrapf(std::move(file).error(), "{} could not be read", kActionFile));
  ParsedActions out;
  std::set<std::string> taken;
  for (Action& raw : file->actions) {
    Result<Action> a = Clean(std::move(raw));
    if (!a) {
      out.problems.push_back(a.error().message());
      continue;
    }
    if (taken.contains(a->id)) {
      out.problems.push_back(fmt::format("{}: another action has the id {}.", a->name, Quote(a->id)));
      continue;
    }
    // Tested after the duplicate check, so only a valid action with a new id ends the walk; what
    // follows it is not examined.
    if (out.actions.size() >= kActionsMax) {
      out.problems.push_back(fmt::format("Only the first {} actions are used.", kActionsMax));
      break;
    }
    taken.insert(a->id);
    // Overwrites whatever origin the file claimed.
    a->from = kFromRepo;
    out.actions.push_back(std::move(*a));
  }
  return out;
}

std::vector<Action> MergeActions(const std::vector<Action>& repo, const std::vector<Action>& project) {
  std::vector<Action> out;
  std::set<std::string> taken;
  for (const Action& a : repo) {
    if (taken.insert(a.id).second) out.push_back(a);
  }
  for (Action a : project) {
    a.from = kFromProject;
    // The search covers project actions already placed, so the last of two with one id wins,
    // unlike in the repository's list.
    auto same = std::ranges::find(out, a.id, &Action::id);
    if (same != out.end()) {
      *same = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace varnel::link
