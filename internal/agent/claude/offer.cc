// Reading what Claude Code offers (commands, models, skills, plugins, MCP
// servers), its context and plan usage answers, and shaping typed messages
// that mention an offered command or skill.
#include <re2/re2.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {
namespace {

// Bounds what a reader keeps, not what it scans: entries skipped for an empty name or a wrong kind
// don't count towards it, and whatever follows the last kept entry is ignored without an error.
constexpr size_t kMaxItems = 2000;
// Counted in code points, not bytes, and includes the "…" that clip puts on shortened text.
constexpr size_t kMaxText = 300;

// Tests the character right after a mention. RE2 has no lookahead, so the pattern can't demand a
// blank there without consuming it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The flag belongs to the caller, which hands the same one to the Fields of each entry, so one
// check at the end covers the list and its entries alike.
const boost::json::array* listOf(const boost::json::value& answer, std::string_view key, bool& bad) {
  return Fields(&answer, &bad).list(key);
}

}  // namespace

// Trims first, then shortens to at most n code points, the last being "…". With "héllo" and n = 3,
// the third code point starts at byte 3 (é takes two bytes), so the result is the first three
// bytes plus "…": "hé…". Text of exactly n code points comes back whole.
std::string clip(std::string_view text, size_t n) {
  text = TrimUnicodeSpace(text);
  size_t count = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts characters
    // and keeps the cut from landing inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Remembers where the n-th code point begins. Cutting there leaves n - 1 of them and room for
    // the "…".
    if (count == n - 1 && n > 0) cut = i;
    ++count;
  }
  if (count <= n) return std::string(text);
  // With n = 0 no cut was recorded and it is still npos, which substr would read as the whole
  // text; hence the explicit 0.
  return std::string(text.substr(0, n == 0 ? 0 : cut)) + "…";
}

// Lenient by design of its result: null, a non-array, and entries that are empty or not strings
// give no error, just fewer names. A caller that cares about the kind has to check it separately,
// as initOf does.
std::vector<std::string> names(const boost::json::value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (out.size() >= kMaxItems) break;
    const auto* s = item.if_string();
    if (!s || s->empty()) continue;
    out.push_back(clip(std::string_view(s->data(), s->size()), kMaxText));
  }
  return out;
}

// All or nothing: an entry without a name is skipped, but once the flag is set the whole list is
// given up for an empty one, so a caller can't tell a malformed answer from one offering nothing.
std::vector<Command> commandsOf(const boost::json::value& answer) {
  bool bad = false;
  std::vector<Command> out;
  const auto* list = listOf(answer, "commands", bad);
  if (!list) return out;
  for (const auto& item : *list) {
    if (out.size() >= kMaxItems) break;
    Fields c(&item, &bad);
    if (c.str("name").empty()) continue;
    out.push_back({.name = clip(c.str("name"), kMaxText),
                   .description = clip(c.str("description"), kMaxText),
                   .argument_hint = clip(c.str("argumentHint"), kMaxText)});
  }
  if (bad) return {};
  return out;
}

std::vector<ModelOption> modelsOf(const boost::json::value& answer) {
  bool bad = false;
  std::vector<ModelOption> out;
  const auto* list = listOf(answer, "models", bad);
  if (!list) return out;
  for (const auto& item : *list) {
    if (out.size() >= kMaxItems) break;
    Fields m(&item, &bad);
    if (m.str("value").empty()) continue;
    ModelOption o;
    o.value = clip(m.str("value"), kMaxText);
    // The default model is represented by an empty value. This runs before the label fallback
    // below, so a default entry without a display name gets an empty label rather than "default".
    if (o.value == "default") o.value.clear();
    o.model = clip(m.str("resolvedModel"), kMaxText);
    o.label = clip(m.str("displayName"), kMaxText);
    if (o.label.empty()) o.label = o.value;
    o.description = clip(m.str("description"), kMaxText);
    // Levels listed for a model that doesn't claim effort support are ignored.
    if (m.boolean("supportsEffort")) {
      if (const auto* levels = m.list("supportedEffortLevels")) {
        for (const auto& l : *levels) {
          const auto* s = l.if_string();
          if (!s || s->empty()) continue;
          std::string level(s->data(), s->size());
          // Keeps the levels known here, in the order of the answer: ["low","turbo","max"] becomes
          // low, max.
          for (std::string_view known : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
            if (level == known) o.efforts.push_back(level);
          }
        }
      }
    }
    out.push_back(std::move(o));
  }
  if (bad) return {};
  return out;
}

// Reads the session's init line. A line that doesn't parse or that sets the flag yields nullopt;
// absent lists simply stay empty.
std::optional<Capabilities> initOf(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return std::nullopt;
  bool bad = false;
  Fields f(&*parsed, &bad);
  Capabilities c;
  c.model = f.str("model");
  for (auto& n : names(f.get("slash_commands"))) c.commands.push_back({.name = std::move(n)});
  c.skills = names(f.get("skills"));
  c.agents = names(f.get("agents"));
  if (const auto* plugins = f.list("plugins")) {
    for (const auto& item : *plugins) {
      if (c.plugins.size() >= kMaxItems) break;
      Fields p(&item, &bad);
      if (p.str("name").empty()) continue;
      c.plugins.push_back({.name = clip(p.str("name"), kMaxText), .source = clip(p.str("source"), kMaxText)});
    }
  }
  if (const auto* servers = f.list("mcp_servers")) {
    for (const auto& item : *servers) {
      if (c.mcp_servers.size() >= kMaxItems) break;
      Fields s(&item, &bad);
      if (s.str("name").empty()) continue;
      c.mcp_servers.push_back(
          {.name = clip(s.str("name"), kMaxText), .status = clip(s.str("status"), kMaxText)});
    }
  }
  // names() above got raw values and reports nothing, so these lists are asked for again just for
  // the effect on the flag. It has to happen before the flag is tested.
  for (const char* key : {"slash_commands", "skills", "agents"}) (void)f.list(key);  // kind checks
  if (bad) return std::nullopt;
  return c;
}

// A context size of zero or less makes the whole answer useless and gives nullopt, even when the
// other fields are fine.
std::optional<ContextUsage> contextOf(const boost::json::value& answer) {
  bool bad = false;
  Fields f(&answer, &bad);
  ContextUsage u;
  u.max_tokens = static_cast<int>(f.integer("maxTokens"));
  u.model = f.str("model");
  if (const auto* cats = f.list("categories")) {
    for (const auto& item : *cats) {
      if (u.categories.size() >= kMaxItems) break;
      Fields c(&item, &bad);
      u.categories.push_back({.id = clip(c.str("id"), kMaxText),
                              .name = clip(c.str("name"), kMaxText),
                              .tokens = static_cast<int>(c.integer("tokens")),
                              .kind = clip(c.str("kind"), kMaxText)});
    }
  }
  u.total_tokens = static_cast<int>(f.integer("totalTokens"));
  u.percentage = f.num("percentage");
  u.auto_compact = f.optBool("isAutoCompactEnabled");
  // The threshold is read just when auto-compaction is reported as on, so a leftover value in the
  // answer doesn't show up while it is off.
  if (u.auto_compact.value_or(false)) u.auto_compact_at = static_cast<int>(f.integer("autoCompactThreshold"));
  if (bad || u.max_tokens <= 0) return std::nullopt;
  return u;
}

std::vector<UsageLimit> usageOf(const boost::json::value& answer) {
  bool bad = false;
  Fields f(&answer, &bad);
  const boost::json::array* list = nullptr;
  // The nested rate_limits.limits wins when it is an array; otherwise the limits at the top level
  // are read. The two are not merged.
  if (const auto* rl = f.sub("rate_limits").get("limits"); rl && rl->is_array()) {
    list = &rl->get_array();
  } else {
    list = f.list("limits");
  }
  std::vector<UsageLimit> out;
  if (!list || bad) return out;
  for (const auto& item : *list) {
    if (out.size() >= kMaxItems) break;
    Fields l(&item, &bad);
    if (l.str("kind").empty()) continue;
    UsageLimit u{.kind = clip(l.str("kind"), kMaxText)};
    Fields scope = l.sub("scope");
    // The label names the model a limit is scoped to. Limits without such a scope keep the default
    // label.
    if (scope.present() && scope.has("model"))
      u.label = clip(scope.sub("model").str("display_name"), kMaxText);
    u.percent = l.num("percent");
    u.resets_at = clip(l.str("resets_at"), kMaxText);
    u.severity = clip(l.str("severity"), kMaxText);
    u.active = l.boolean("is_active");
    out.push_back(std::move(u));
  }
  if (bad) return {};
  return out;
}

std::optional<PlanExtras> extrasOf(const boost::json::value& answer, WallTime now) {
  bool bad = false;
  Fields f(&answer, &bad);
  if (!f.has("rate_limits")) return std::nullopt;
  Fields rl = f.sub("rate_limits");
  PlanExtras x;
  if (rl.has("extra_usage")) {
    Fields e = rl.sub("extra_usage");
    ExtraUsage eu{.enabled = e.boolean("is_enabled")};
    auto used = e.optNum("used_credits"), limit = e.optNum("monthly_limit"), util = e.optNum("utilization");
    // Credits used against the monthly limit take precedence over the reported utilization. The
    // limit must be above zero because it is the divisor, and the result is capped: 30 used of 20
    // is 150, shown as 100.
    if (used && limit && *limit > 0 && *used >= 0) {
      eu.percent = std::min(100.0, *used / *limit * 100);
    } else if (util && *util >= 0) {
      eu.percent = std::min(100.0, *util);
    }
    x.extra_usage = eu;
  }
  Fields ce = rl.sub("cedar_ember");
  if (ce.present() && ce.boolean("eligible")) {
    int available = 0;
    std::optional<WallTime> next;
    if (const auto* grants = ce.list("grants")) {
      for (const auto& g : *grants) {
        Fields gr(&g, &bad);
        // A grant counts if it is not paused, is usable now and has at least one reset left.
        if (gr.boolean("paused") || !gr.boolean("usable_now") || gr.integer("resets_left") < 1) continue;
        std::optional<WallTime> ends;
        if (gr.has("ends_at")) {
          auto t = json_detail::ParseTime(gr.str("ends_at"));
          // An end that can't be read is treated like one that has passed: the grant is left out.
          // A grant with no end at all still counts.
          if (!t || *t <= now) continue;
          ends = *t;
        }
        available += static_cast<int>(gr.integer("resets_left"));
        // Keeps the earliest end among the counted grants; those without an end have no say in it.
        if (ends && (!next || *ends < *next)) next = ends;
      }
    }
    if (available > 0) {
      ResetCredits rc{.available = available};
      if (next) {
        std::string text;
        json_detail::AppendTime(text, *next);
        // AppendTime writes the time as a quoted JSON string, so the first and last characters are
        // dropped to leave the bare text.
        rc.next_expires_at = text.substr(1, text.size() - 2);
      }
      x.reset_credits = rc;
    }
  }
  if (bad || (!x.extra_usage && !x.reset_credits)) return std::nullopt;
  return x;
}

// ---- mentions ----

namespace {

// Byte offsets into the typed text: start is at the "/" or currency sign, end is one past the
// name.
struct mention {
  size_t start, end;
  std::string name;
};

// Group 2 is the sign, "/" or any Unicode currency symbol, and group 3 the name. Requiring a blank
// or the start of the text before the sign keeps paths such as "a/review" from matching. The
// static is compiled once, on first use.
const re2::RE2& mentionPattern() {
  static const re2::RE2 re(R"((^|\s)([/\p{Sc}])([a-zA-Z0-9][a-zA-Z0-9:_-]*))");
  return re;
}

}  // namespace

// Looser than ContentOf: it checks neither what follows the name nor whether the name is known, so
// "see $review." counts here but is left unshaped there.
bool mentions(std::string_view text) { return re2::RE2::PartialMatch(text, mentionPattern()); }

// Puts the last known mention at the start of its own block, written with "/", and the text before
// it in a block ahead. In "a $x b $review c" the mentions span bytes 2 to 4 and 7 to 14, which
// gives "a /x b" and "/review c". Without a predicate the text is returned unchanged.
Content ContentOf(const std::string& text, const std::function<bool(const std::string&)>& known) {
  if (!known) return text;
  const re2::RE2& re = mentionPattern();
  std::vector<mention> found;
  re2::StringPiece input(text), groups[4];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 4)) {
    // The groups are views into text, so pointer differences are byte offsets in it.
    const size_t start = static_cast<size_t>(groups[2].data() - text.data());
    const size_t end = static_cast<size_t>(groups[3].data() - text.data()) + groups[3].size();
    std::string name(groups[3].data(), groups[3].size());
    if ((end == text.size() || isSpace(text[end])) && known(name))
      found.push_back({start, end, std::move(name)});
    // Resumes right after the name. The blank that follows isn't consumed, so it can serve as the
    // leading blank of the next mention, as in "$x $review".
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  // Text that already opens with a known slash command is left whole, even if it mentions others
  // later.
  if (found.empty() || (text.starts_with("/") && found.front().start == 0)) return text;
  const mention& last = found.back();
  std::string command = "/" + last.name + text.substr(last.end);
  std::string lead;
  size_t at = 0;
  for (size_t i = 0; i + 1 < found.size(); ++i) {
    lead += text.substr(at, found[i].start - at);
    lead += "/" + found[i].name;
    at = found[i].end;
  }
  lead += text.substr(at, last.start - at);
  lead = std::string(TrimUnicodeSpace(lead));
  // The mention opened the text, so one plain string will do: "$review" becomes "/review".
  if (lead.empty()) return command;
  return std::vector<textBlock>{{"text", lead}, {"text", command}};
}

}  // namespace varnel::agent::claude
