// What the adapter writes to Claude Code: control requests, permission
// answers and user lines, and the sentence that says what allowing always
// would grant.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"

namespace varnel::agent::claude {

// `fields` may be null for a request that has nothing but its subtype.
std::string controlLine(std::string_view subtype, const boost::json::object* fields) {
  boost::json::object req;
  req["subtype"] = subtype;
  if (fields) {
    // Copied after the subtype, so a field named "subtype" would replace it.
    for (const auto& kv : *fields) req[kv.key()] = kv.value();
  }
  boost::json::object line;
  line["type"] = "control_request";
  // The subtype in front makes the id readable in a log; the UUID keeps two requests of the same
  // subtype apart.
  line["request_id"] = std::string(subtype) + "-" + NewUUID();
  line["request"] = std::move(req);
  return WriteJson(line);
}

std::string userMessage(std::string_view uuid, const Content& content) {
  boost::json::object msg;
  msg["role"] = "user";
  // Plain text stays a JSON string and only block content becomes an array, so an empty block list
  // gives an empty array.
  if (const auto* text = std::get_if<std::string>(&content)) {
    msg["content"] = *text;
  } else {
    boost::json::array blocks;
    for (const auto& b : std::get<std::vector<textBlock>>(content)) {
      blocks.push_back(boost::json::object{{"type", b.type}, {"text", b.text}});
    }
    msg["content"] = std::move(blocks);
  }
  boost::json::object line;
  line["type"] = "user";
  line["message"] = std::move(msg);
  if (!uuid.empty()) line["uuid"] = uuid;
  return WriteJson(line);
}

// Answers are looked up by the full question text. For a question "A?" and the answers {"A?":
// "yes"}, the result is the whole input with "answers":{"A?":"yes"} added. An "answers" member
// already in the input is replaced.
std::optional<std::string> withAnswers(std::string_view input,
                                       const std::map<std::string, std::string>& answers) {
  auto parsed = ParseJson(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  boost::json::object obj = parsed->get_object();
  bool bad = false;
  Fields f(&*parsed, &bad);
  boost::json::object taken;
  if (const auto* qs = f.list("questions")) {
    for (const auto& q : *qs) {
      // Each question has its own flag, so a malformed one is skipped and the others still get
      // their answers.
      bool qbad = false;
      const std::string text = Fields(&q, &qbad).str("question");
      if (qbad) continue;
      auto it = answers.find(text);
      // Blank answers count as none, but an answer that is kept goes in untrimmed.
      if (it == answers.end() || TrimUnicodeSpace(it->second).empty()) continue;
      taken[text] = it->second;
    }
  }
  if (taken.empty()) return std::nullopt;
  obj["answers"] = std::move(taken);
  return WriteJson(obj);
}

namespace {

// An unknown destination gives "", and alwaysText then leaves the place out of the sentence.
std::string placeText(std::string_view destination) {
  if (destination == "session" || destination == "cliArg") return "in this session";
  if (destination == "localSettings") return "in this project on this computer";
  if (destination == "projectSettings") return "in this project's shared settings";
  if (destination == "userSettings") return "in every project of yours";
  return {};
}

// An unlisted mode gives "", which alwaysText counts among the other settings.
std::string modeText(std::string_view mode) {
  if (mode == "acceptEdits") return "every file edit";
  if (mode == "bypassPermissions") return "everything";
  if (mode == "plan") return "planning without changes";
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// For example, an allow rule for Bash with content "ls" and destination "session", followed by a
// setMode to "plan", gives "Bash(ls), in this session; planning without changes". Input that isn't
// a JSON array gives "".
std::string alwaysText(std::string_view suggestions) {
  if (suggestions.empty()) return {};
  auto parsed = ParseJson(suggestions);
  if (!parsed || !parsed->is_array()) return {};
  // Shared by the whole list: one malformed part empties the entire sentence, so the person isn't
  // shown a partial account of the grant.
  bool bad = false;
  std::vector<std::string> texts;
  bool other = false;
  for (const auto& item : parsed->get_array()) {
    Fields s(&item, &bad);
    const std::string type = s.str("type"), behavior = s.str("behavior");
    std::vector<std::string> items;
    if (type == "setMode" && !modeText(s.str("mode")).empty()) {
      items.push_back(modeText(s.str("mode")));
    } else if (type == "addDirectories" && s.list("directories") && !s.list("directories")->empty()) {
      std::vector<std::string> dirs;
      for (const auto& d : *s.list("directories")) {
        if (const auto* str = d.if_string()) {
          dirs.emplace_back(str->data(), str->size());
        } else {
          bad = true;
        }
      }
      items.push_back("files in " + join(dirs, ", "));
    } else if ((type == "addRules" || type == "replaceRules") && (behavior.empty() || behavior == "allow")) {
      // Reached only for rules that allow, or that name no behavior; a "deny" rule falls through
      // to the other settings.
      if (const auto* rules = s.list("rules")) {
        for (const auto& r : *rules) {
          Fields rule(&r, &bad);
          std::string text = rule.str("toolName");
          // The content is put in brackets only when there is some, so a rule for the whole tool
          // reads as its bare name.
          if (std::string content = rule.str("ruleContent"); !content.empty()) text += "(" + content + ")";
          items.push_back(text);
        }
      }
    }
    // A suggestion that can't be put into words is only noted here, so however many there are,
    // they add one closing phrase.
    if (items.empty()) {
      other = true;
      continue;
    }
    std::string text = join(items, ", ");
    if (std::string place = placeText(s.str("destination")); !place.empty()) text += ", " + place;
    texts.push_back(std::move(text));
  }
  // Checked before anything is returned, so it also overrides texts that were already collected.
  if (bad) return {};
  if (other) {
    if (texts.empty()) return "settings Claude suggested for this request";
    texts.push_back("and other settings Claude suggested");
  }
  return join(texts, "; ");
}

}  // namespace varnel::agent::claude
