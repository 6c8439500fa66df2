// Codex rollouts: one JSON object per line, with the step in `payload`.
#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sessionimport/read.h"

namespace varnel::sessionimport {

struct CodexPart {
  std::string type;
  std::string text;
};
VARNEL_RECORD(CodexPart, FIELD(type), FIELD(text));

// Fields of several payload types together. A function_call has its arguments as a string, while a
// custom_tool_call has `input`, kept raw like `output` because it may be a string or other JSON.
struct CodexPayload {
  std::string type;
  std::string role;
  std::string cwd;
  std::string name;
  std::string arguments;
  RawJson input;
  std::string call_id;
  RawJson output;
  std::vector<CodexPart> content;
};
VARNEL_RECORD(CodexPayload, FIELD(type), FIELD(role), FIELD(cwd), FIELD(name), FIELD(arguments), FIELD(input),
              FIELD(call_id), FIELD(output), FIELD(content));

// The payload stays raw at first and is decoded in a second step by parse().
struct CodexLine {
  std::string timestamp;
  std::string type;
  RawJson payload;
};
VARNEL_RECORD(CodexLine, FIELD(timestamp), FIELD(type), FIELD(payload));

namespace {

// Parts Codex puts into a message that are never the person's words.
constexpr std::array<std::string_view, 7> kInjected = {
    "<environment_context>", "<user_instructions>",        "# AGENTS.md instructions",
    "<INSTRUCTIONS>",        "<permissions instructions>", "<user_action>",
    "<turn_aborted>"};

struct Step {
  CodexLine line;
  CodexPayload payload;
};

// Decodes in two stages, the line and then its payload. If either fails or the payload is missing,
// the result is nullopt and the callers pass over the line.
std::optional<Step> parse(std::string_view text) {
  auto line = DecodeJson<CodexLine>(text);
  if (!line || line->payload.empty()) return std::nullopt;
  auto payload = DecodeJson<CodexPayload>(line->payload.text);
  if (!payload) return std::nullopt;
  return Step{std::move(*line), std::move(*payload)};
}

// Filters part by part, so an injected part goes while the person's words in the same message
// stay: "<user_action>..." followed by "fix it" gives "fix it".
std::string codexText(const std::vector<CodexPart>& parts) {
  std::string out;
  bool first = true;
  for (const CodexPart& p : parts) {
    if (p.type != "input_text" && p.type != "output_text" && p.type != "text") continue;
    const std::string_view t = TrimUnicodeSpace(p.text);
    if (t.empty() ||
        std::any_of(kInjected.begin(), kInjected.end(), [&](auto k) { return t.starts_with(k); }))
      continue;
    if (!first) out += '\n';
    // The trimmed view serves only for the tests. The part goes in as written, which keeps its
    // inner spacing, and the ends are trimmed once at the return.
    out += p.text;
    first = false;
  }
  return std::string(TrimUnicodeSpace(out));
}

// Arguments as JSON: JSON text as it is, any other text as a JSON string.
std::string codexArguments(std::string_view text) {
  if (text.empty()) return "";
  // {"a":1} passes unchanged, while ls -l becomes "ls -l" in quotes. A bare 42 is valid JSON too
  // and stays a number.
  if (ParseJson(text)) return std::string(text);
  std::string out;
  // Made valid UTF-8 first, since a JSON string cannot carry stray bytes.
  json_detail::AppendString(out, ToValidUtf8(text));
  return out;
}

// An output as text: a JSON string's value, anything else as its JSON.
std::string codexOutput(const RawJson& raw) {
  // A string that does not decode falls through and is returned as its raw JSON.
  if (!raw.empty() && raw.text.front() == '"') {
    if (auto s = DecodeJson<std::string>(raw.text)) return *s;
  }
  return raw.text;
}

// Both line types carry the working folder in `cwd`; callers keep the first that is not empty.
bool setsFolder(const std::string& type) { return type == "session_meta" || type == "turn_context"; }

}  // namespace

// Takes the session id from the file name and the rest from the bytes detail::head returns. Files
// whose name gives no id, or whose head cannot be had, are passed over.
std::vector<Found> ListCodex(const std::string& codex_home, const std::string& account) {
  std::vector<Found> out;
  detail::walkFiles(codex_home + "/sessions", [&](const std::string& path, std::string_view name) {
    std::string id = codexID(name);
    if (id.empty()) return;
    auto h = detail::head(path);
    if (!h) return;
    Found f{.provider = "codex", .account = account, .id = std::move(id), .last_activity = h->modified};
    detail::linesOf(h->bytes, [&](std::string_view text) {
      auto step = parse(text);
      if (!step) return;
      if (setsFolder(step->line.type)) {
        if (f.folder.empty()) f.folder = step->payload.cwd;
      } else if (step->line.type == "response_item" && step->payload.type == "message" &&
                 step->payload.role == "user" && f.first_prompt.empty()) {
        // An empty first_prompt doubles as "still looking": a user message made up of injected
        // parts leaves it empty, and the next user message gets its turn.
        if (const std::string said = codexText(step->payload.content); !said.empty())
          f.first_prompt = shortText(said, kPromptChars);
      }
    });
    // Listed only with both a prompt and a folder, the same rule as for Claude sessions.
    if (!f.first_prompt.empty() && !f.folder.empty()) out.push_back(std::move(f));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const Found& a, const Found& b) { return a.last_activity > b.last_activity; });
  return out;
}

// Feeds response items to the Builder in file order, after parse() has dropped what it cannot
// decode. It sets no title, so the session's title keeps its default value.
Result<Session> ReadCodexFrom(const ReadFn& read) {
  Session s;
  detail::Builder b;
  TRY(detail::lines(read, [&](std::string_view text) {
    auto step = parse(text);
    if (!step) return;
    const CodexPayload& p = step->payload;
    const auto at = detail::parseStamp(step->line.timestamp);
    if (setsFolder(step->line.type)) {
      if (s.folder.empty()) s.folder = p.cwd;
      return;
    }
    // Past this point only response items count; other line types give neither items nor a folder.
    if (step->line.type != "response_item") return;
    if (p.type == "message") {
      const std::string said = codexText(p.content);
      if (said.empty()) return;
      // Messages of other roles than user and assistant are dropped.
      if (p.role == "user") {
        b.person(at, said);
      } else if (p.role == "assistant") {
        b.agent(Item{.kind = "text", .at = at, .text = cutText(said)});
      }
    } else if (p.type == "function_call") {
      // call_id goes into tool_id on the call and on its output, which is what ties the two items
      // together.
      b.agent(Item{.kind = "tool_call",
                   .at = at,
                   .tool_id = p.call_id,
                   .tool = p.name,
                   .input = cutInput(codexArguments(p.arguments))});
    } else if (p.type == "custom_tool_call") {
      // codexOutput first unwraps an input that is a JSON string, then codexArguments makes JSON
      // of it again. The string "ls" comes out as "ls", but a string that holds {"a":1} comes out
      // as that object.
      b.agent(Item{.kind = "tool_call",
                   .at = at,
                   .tool_id = p.call_id,
                   .tool = p.name,
                   .input = cutInput(codexArguments(codexOutput(p.input)))});
    } else if (p.type == "function_call_output" || p.type == "custom_tool_call_output") {
      // The payload as decoded has no failure flag, so `ok` is true for each result. Output that
      // is not a string is kept as its JSON text.
      b.agent(Item{.kind = "tool_result",
                   .at = at,
                   .tool_id = p.call_id,
                   .output = cutText(codexOutput(p.output)),
                   .ok = true});
    }
  }));
  std::tie(s.items, s.left_out) = b.finish();
  return s;
}

Result<Session> ReadCodex(const std::string& path) { return detail::readFile(path, ReadCodexFrom); }

}  // namespace varnel::sessionimport
