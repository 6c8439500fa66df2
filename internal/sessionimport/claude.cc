// Claude Code transcripts: one JSON object per line.
#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/devicemove/conversation.h"
#include "internal/sessionimport/read.h"

namespace varnel::sessionimport {

// One struct for the text, tool_use and tool_result blocks; `type` decides which fields mean
// something. `input` and `content` stay raw because their JSON shape varies.
struct ClaudeBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  RawJson input;
  std::string tool_use_id;
  RawJson content;  // a text or a list of blocks
  bool is_error = false;
};
VARNEL_RECORD(ClaudeBlock, FIELD(type), FIELD(text), FIELD(id), FIELD(name), FIELD(input), FIELD(tool_use_id),
              FIELD(content), FIELD(is_error));

struct ClaudeMessage {
  RawJson content;
};
VARNEL_RECORD(ClaudeMessage, FIELD(content));

// Fields of several kinds of line together: customTitle is read on "custom-title" lines, aiTitle
// on "ai-title" lines, and cwd and message on user and assistant lines.
struct ClaudeLine {
  std::string type;
  bool isSidechain = false;
  bool isMeta = false;
  bool isCompactSummary = false;
  std::string cwd;
  std::string timestamp;
  std::string customTitle;
  std::string aiTitle;
  ClaudeMessage message;
};
VARNEL_RECORD(ClaudeLine, FIELD(type), FIELD(isSidechain), FIELD(isMeta), FIELD(isCompactSummary), FIELD(cwd),
              FIELD(timestamp), FIELD(customTitle), FIELD(aiTitle), FIELD(message));

namespace {

// Texts Claude Code puts in the person's place that the person did not
// write.
constexpr std::array<std::string_view, 8> kInjected = {
    "<command-name>", "<command-message>", "<local-command-stdout>", "<local-command-caveat>",
    "Caveat:",        "<bash-input>",      "<bash-stdout>",          "<task-notification>"};

// Matches at the start only, after leading space, so a prompt that merely mentions a marker
// further on still counts as the person's.
bool injected(std::string_view text) {
  text = TrimUnicodeSpace(text);
  return std::any_of(kInjected.begin(), kInjected.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

// The line, when it is one of the shape read here.
std::optional<ClaudeLine> parse(std::string_view line) {
  auto l = DecodeJson<ClaudeLine>(line);
  if (!l) return std::nullopt;
  return std::move(*l);
}

bool skipped(const ClaudeLine& l) { return l.isSidechain || l.isMeta || l.isCompactSummary; }

// The message's content as blocks: a text is one block of type "text".
std::vector<ClaudeBlock> blocksOf(const RawJson& content) {
  // The first character tells a text from a list. Content that is empty or does not decode gives
  // no blocks, so the line adds no items but can still supply the folder.
  if (content.empty()) return {};
  if (content.text.front() == '"') {
    auto text = DecodeJson<std::string>(content.text);
    if (!text) return {};
    return {ClaudeBlock{.type = "text", .text = std::move(*text)}};
  }
  auto blocks = DecodeJson<std::vector<ClaudeBlock>>(content.text);
  return blocks ? std::move(*blocks) : std::vector<ClaudeBlock>{};
}

// With skip_blank, blocks of mere white space are dropped too: "a", " ", "b" give "a\nb", and
// without it "a\n \nb". Either way empty texts add no separator.
std::string joinTexts(const std::vector<ClaudeBlock>& blocks, bool skip_blank) {
  std::string out;
  bool first = true;
  for (const ClaudeBlock& b : blocks) {
    if (b.type != "text" || (skip_blank ? detail::blank(b.text) : b.text.empty())) continue;
    if (!first) out += '\n';
    out += b.text;
    first = false;
  }
  return out;
}

// Tool results are not text blocks, so a user line that carries nothing else gives an empty
// string, which callers take as "the person said nothing here".
std::string personText(const std::vector<ClaudeBlock>& blocks) {
  return std::string(TrimUnicodeSpace(joinTexts(blocks, true)));
}

// A tool result's content: a text, or the texts of a list of blocks.
std::string blockText(const RawJson& content) {
  if (content.empty()) return "";
  if (content.text.front() == '"') {
    auto text = DecodeJson<std::string>(content.text);
    return text ? *text : "";
  }
  // Anything but a text or a list, such as an object or null, counts as empty output.
  if (content.text.front() != '[') return "";
  auto blocks = DecodeJson<std::vector<ClaudeBlock>>(content.text);
  return blocks ? joinTexts(*blocks, false) : "";
}

// A custom title wins over a generated one unless it is blank.
std::string titleOf(const std::string& custom, const std::string& generated) {
  return shortText(detail::blank(custom) ? generated : custom, kTitleChars);
}

}  // namespace

// Builds each entry from the bytes detail::head returns, without going through the full reader
// below. What is shown for a session is therefore what those lines hold.
std::vector<Found> ListClaude(const std::string& config_dir, const std::string& account) {
  std::vector<Found> out;
  const auto jsonl = [](std::string_view name) { return name.ends_with(".jsonl"); };
  for (const std::string& path : detail::twoLevels(config_dir + "/projects", jsonl)) {
    std::string name = path.substr(path.rfind('/') + 1);
    // The filter above admits only names with this suffix, so the subtraction cannot wrap. What
    // remains is the session id.
    name.resize(name.size() - std::string_view(".jsonl").size());
    if (!devicemove::usableSessionID(name)) continue;
    auto h = detail::head(path);
    if (!h) continue;
    Found f{.provider = "claude", .account = account, .id = std::string(name), .last_activity = h->modified};
    std::string custom, generated;
    bool have_prompt = false;
    detail::linesOf(h->bytes, [&](std::string_view text) {
      auto l = parse(text);
      if (!l) return;
      // The flags are checked on user and assistant lines alone; a title line counts whatever its
      // flags say.
      if ((l->type == "user" || l->type == "assistant") && skipped(*l)) return;
      if (l->type == "custom-title") {
        // Each title line overwrites the one before, so the latest title of each kind stands.
        custom = l->customTitle;
      } else if (l->type == "ai-title") {
        generated = l->aiTitle;
      } else if (l->type == "user") {
        // The first user line with a folder sets it, even when its text is injected or empty and
        // the search for a prompt goes on.
        if (f.folder.empty()) f.folder = l->cwd;
        if (!have_prompt) {
          const std::string said = personText(blocksOf(l->message.content));
          if (!said.empty() && !injected(said)) {
            f.first_prompt = shortText(said, kPromptChars);
            have_prompt = true;
          }
        }
      }
    });
    // An entry needs both a prompt and a folder; without either the session is not listed.
    if (f.first_prompt.empty() || f.folder.empty()) continue;
    f.title = titleOf(custom, generated);
    out.push_back(std::move(f));
  }
  // Newest first; the stable sort leaves sessions with equal times in the order they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const Found& a, const Found& b) { return a.last_activity > b.last_activity; });
  return out;
}

// Turns the lines into one sequence of items through the Builder, in file order. Lines that do not
// parse are passed over, while a failure of detail::lines itself ends the read with its error.
Result<Session> ReadClaudeFrom(const ReadFn& read) {
  Session s;
  detail::Builder b;
  std::string custom, generated;
  TRY(detail::lines(read, [&](std::string_view text) {
    auto l = parse(text);
    if (!l) return;
    const auto at = detail::parseStamp(l->timestamp);
    if (l->type == "custom-title") {
      custom = l->customTitle;
      return;
    }
    if (l->type == "ai-title") {
      generated = l->aiTitle;
      return;
    }
    if (l->type != "user" && l->type != "assistant") return;
    if (skipped(*l)) return;
    // Assistant lines can set the folder here as well, unlike in ListClaude.
    if (s.folder.empty()) s.folder = l->cwd;
    const std::vector<ClaudeBlock> blocks = blocksOf(l->message.content);
    if (l->type == "user") {
      // Tool results arrive on user lines but are filed as the agent's items. They go in before
      // any text of the same line, and tool_id carries the id of the tool_use block they answer.
      for (const ClaudeBlock& block : blocks) {
        if (block.type != "tool_result") continue;
        b.agent(Item{.kind = "tool_result",
                     .at = at,
                     .tool_id = block.tool_use_id,
                     .output = cutText(blockText(block.content)),
                     .ok = !block.is_error});
      }
      // All text blocks of the line become a single entry of the person.
      if (const std::string said = personText(blocks); !said.empty()) b.person(at, said);
      return;
    }
    // Blocks keep their order, and each text becomes an item of its own, so text before and after
    // a tool call stays on its side of it. Other block types leave no item.
    for (const ClaudeBlock& block : blocks) {
      if (block.type == "text" && !detail::blank(block.text)) {
        b.agent(Item{.kind = "text", .at = at, .text = cutText(block.text)});
      } else if (block.type == "tool_use") {
        b.agent(Item{.kind = "tool_call",
                     .at = at,
                     .tool_id = block.id,
                     .tool = block.name,
                     .input = cutInput(block.input.text)});
      }
    }
  }));
  // Set only after the last line, because a later title line replaces an earlier one.
  s.title = titleOf(custom, generated);
  std::tie(s.items, s.left_out) = b.finish();
  return s;
}

Result<Session> ReadClaude(const std::string& path) { return detail::readFile(path, ReadClaudeFrom); }

}  // namespace varnel::sessionimport
