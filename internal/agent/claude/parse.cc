// Turning one line of Claude Code's stream-JSON output into events.
#include <algorithm>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {
namespace {

// Goes through `unsigned char` because `std::tolower` is undefined for negative values, which
// bytes above 127 can be where `char` is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Builds the closing event of a turn from a `result` line. `bad` is the same flag that `f` reports
// to, so setting it here makes `ParseValue` drop the line.
Event turnDone(const Fields& f, bool& bad, WallTime at) {
  Event e{.kind = std::string(kKindTurnDone), .at = at};
  const std::string subtype = f.str("subtype");
  // Both signs must agree: a line with `is_error` false and subtype "error_during_execution" is
  // still a failed turn.
  e.ok = !f.boolean("is_error") && subtype == "success";
  e.cost_usd = f.num("total_cost_usd");
  // Without a `usage` object the field stays unset, which keeps "not reported" apart from a count
  // of zero.
  if (f.has("usage")) {
    Fields u = f.sub("usage");
    Usage usage{.input_tokens = u.integer("input_tokens"),
                .output_tokens = u.integer("output_tokens"),
                .cache_creation_tokens = u.integer("cache_creation_input_tokens"),
                .cache_read_tokens = u.integer("cache_read_input_tokens")};
    Fields cc = u.sub("cache_creation");
    // The one-hour count is looked at first, so a turn that wrote to both caches reports 3600. If
    // neither count is above zero, the lifetime keeps its default.
    if (cc.integer("ephemeral_1h_input_tokens") > 0) {
      usage.cache_ttl_seconds = 3600;
    } else if (cc.integer("ephemeral_5m_input_tokens") > 0) {
      usage.cache_ttl_seconds = 300;
    }
    e.usage = usage;
  }
  if (const auto* m = f.get("model_usage_since_last_result")) {
    const auto* obj = m->if_object();
    if (!obj) {
      // The event returned here is thrown away, because the flag empties the whole result in
      // `ParseValue`.
      bad = true;
      return e;
    }
    for (const auto& kv : *obj) {
      Fields mu(&kv.value(), &bad);
      e.models.push_back({.model = std::string(kv.key()),
                          .usage = {.input_tokens = mu.integer("inputTokens"),
                                    .output_tokens = mu.integer("outputTokens"),
                                    .cache_creation_tokens = mu.integer("cacheCreationInputTokens"),
                                    .cache_read_tokens = mu.integer("cacheReadInputTokens")},
                          .cost_usd = mu.num("costUSD")});
    }
    // Sorting by name makes the list independent of the order in the line, and it also settles
    // ties in the search below.
    std::sort(e.models.begin(), e.models.end(),
              [](const auto& a, const auto& b) { return a.model < b.model; });
    const ModelUsage* best = nullptr;
    for (const auto& mu : e.models) {
      // The turn is credited to the model that cost the most. The comparison is strict, so on a
      // tie the first name stays: "alpha" and "zeta" at 0.1 each give "alpha".
      if (!best || mu.cost_usd > best->cost_usd) best = &mu;
    }
    if (best) e.model = best->model;
  }
  if (!e.ok) {
    e.text = contentText(f.get("result"));
    // A failed turn with no result text shows its subtype, so the reader gets at least some
    // reason.
    if (e.text.empty()) e.text = subtype;
  }
  return e;
}

// Turns a `system` line into events by its subtype. One line can give two, such as a status line
// with both a mode and a running compaction; a subtype not named here gives none.
std::vector<Event> systemEvents(std::string_view line, const Fields& f, bool& bad, WallTime at) {
  const std::string subtype = f.str("subtype");
  std::vector<Event> out;
  if (subtype == "init") {
    out.push_back({.kind = std::string(kKindStarted),
                   .at = at,
                   .session_id = f.str("session_id"),
                   .model = f.str("model"),
                   .mode = modeOf(f.str("permissionMode"))});
  } else if (subtype == "status") {
    const std::string pm = f.str("permissionMode");
    // A mode that `modeOf` does not know still makes an event, with an empty mode.
    if (!pm.empty()) out.push_back({.kind = std::string(kKindMode), .at = at, .mode = modeOf(pm)});
    const std::string status = f.str("status");
    if (status == "compacting") {
      out.push_back({.kind = std::string(kKindCompact), .at = at, .compact = Compact{.status = "running"}});
    } else if (f.has("compact_result") && f.str("compact_result") != "success") {
      std::string text = f.str("compact_error");
      // Without an error text, the result word itself serves as the message.
      if (text.empty()) text = f.str("compact_result");
      out.push_back({.kind = std::string(kKindCompact),
                     .at = at,
                     .text = text,
                     .compact = Compact{.status = "failed"}});
    }
  } else if (subtype == "compact_boundary") {
    Compact c{.status = "done"};
    // The boundary counts as done even when it comes without metadata; the trigger and token
    // counts then keep their defaults.
    if (f.has("compact_metadata")) {
      Fields m = f.sub("compact_metadata");
      c.trigger = m.str("trigger");
      c.pre_tokens = static_cast<int>(m.integer("pre_tokens"));
      c.post_tokens = static_cast<int>(m.integer("post_tokens"));
    }
    out.push_back({.kind = std::string(kKindCompact), .at = at, .compact = c});
  } else if (subtype == "thinking_tokens") {
    out.push_back({.kind = std::string(kKindThinking), .at = at});
  } else if (subtype == "task_started" || subtype == "task_notification") {
    // The task readers decode the raw line again with a flag of their own. A report they cannot
    // use gives no event and does not set `bad`.
    if (auto t = taskOf(line, subtype == "task_started")) {
      out.push_back({.kind = std::string(kKindTask), .at = at, .task = std::move(*t)});
    }
  } else if (subtype == "task_progress") {
    if (auto t = progressOf(line))
      out.push_back({.kind = std::string(kKindTaskProgress), .at = at, .task = std::move(*t)});
  } else if (subtype == "background_tasks_changed") {
    // Sent even when the list is empty, which is how a listener learns that no background task is
    // left.
    out.push_back({.kind = std::string(kKindBackground), .at = at, .tasks = backgroundOf(line)});
  } else if (subtype == "model_fallback" || subtype == "model_refusal_fallback") {
    const std::string to = f.str("fallback_model");
    // A fallback that does not name its new model says nothing useful and is skipped.
    if (!to.empty()) {
      out.push_back(
          {.kind = std::string(kKindFallback),
           .at = at,
           .model = to,
           .text = std::string(TrimUnicodeSpace(f.str("content"))),
           .parent = f.str("parent_tool_use_id"),
           .fallback = Fallback{.from = f.str("original_model"), .to = to, .why = f.str("trigger")}});
    }
  }
  (void)bad;  // read through the shared flag by the caller
  return out;
}

}  // namespace

// Folds the permission modes of Claude Code into this program's own. An unknown word gives an
// empty string, so callers must be ready for that.
std::string modeOf(std::string_view pm) {
  if (pm == "default" || pm == "manual") return std::string(kModeAsk);
  if (pm == "auto") return std::string(kModeAuto);
  if (pm == "plan") return std::string(kModePlan);
  if (pm == "acceptEdits") return std::string(kModeAcceptEdits);
  if (pm == "bypassPermissions" || pm == "dontAsk") return std::string(kModeFull);
  return {};
}

// Content is either a plain string or a list of blocks. The `text` of each block is joined with no
// separator and whatever the block's type, so "a" and "b" give "ab".
std::string contentText(const boost::json::value* content) {
  if (!content) return {};
  if (const auto* s = content->if_string()) return std::string(s->data(), s->size());
  const auto* arr = content->if_array();
  if (!arr) return {};
  // A flag of its own: a malformed block blanks this text, but the event that carries it survives.
  bool bad = false;
  std::string out;
  for (const auto& item : *arr) out += Fields(&item, &bad).str("text");
  return bad ? std::string() : out;
}

std::optional<AppPage> appPage(const boost::json::value* content) {
  if (!content) return std::nullopt;
  const auto* arr = content->if_array();
  if (!arr) return std::nullopt;
  bool bad = false;
  for (const auto& item : *arr) {
    Fields b(&item, &bad);
    if (b.str("type") != "resource") continue;
    Fields r = b.sub("resource");
    const std::string uri = r.str("uri");
    // The media type is matched by its lower-cased start, so "Text/HTML; charset=utf-8" passes.
    // The address is matched as written.
    if (!uri.starts_with("ui://") || !lower(r.str("mimeType")).starts_with("text/html")) continue;
    std::string html = r.str("text");
    if (html.empty()) {
      // The Base64 form is a fallback for a missing text. If it does not decode, `html` stays
      // empty and the search moves on to the next block.
      auto decoded = Base64Decode(r.str("blob"));
      if (decoded) html = std::move(*decoded);
    }
    // The flag covers the blocks read so far, so an earlier malformed one also rules out this
    // page.
    if (bad) return std::nullopt;
    if (!html.empty()) return AppPage{.uri = uri, .html = html};
  }
  return std::nullopt;
}

std::vector<Event> Parse(std::string_view line, WallTime at) {
  auto parsed = ParseJson(line);
  if (!parsed) return {};
  return ParseValue(*parsed, line, at);
}

// Reads a decoded line by its `type`. `line` must be the text that `value` came from, since the
// task readers decode it again. The `Fields` made here share one flag, which is checked at the
// end.
std::vector<Event> ParseValue(const boost::json::value& value, std::string_view line, WallTime at) {
  bool bad = false;
  Fields f(&value, &bad);
  const std::string type = f.str("type");
  const std::string parent = f.str("parent_tool_use_id");
  std::vector<Event> out;
  if (type == "user") {
    const auto* content = f.sub("message").get("content");
    // A user message whose content is a plain string holds no tool results and gives no events.
    if (content && content->is_array()) {
      for (const auto& item : content->get_array()) {
        Fields b(&item, &bad);
        if (b.str("type") != "tool_result") continue;
        out.push_back({.kind = std::string(kKindToolResult),
                       .at = at,
                       .tool_id = b.str("tool_use_id"),
                       .output = contentText(b.get("content")),
                       .ok = !b.boolean("is_error"),
                       .parent = parent,
                       .app = appPage(b.get("content"))});
      }
    }
  } else if (type == "assistant") {
    Fields m = f.sub("message");
    // The model is filled in just for messages that have a parent tool call; on the main
    // conversation's messages it stays empty.
    const std::string model = parent.empty() ? std::string() : m.str("model");
    if (const auto* blocks = m.list("content")) {
      for (const auto& item : *blocks) {
        Fields b(&item, &bad);
        const std::string bt = b.str("type");
        if (bt == "text") {
          std::string text = b.str("text");
          if (!text.empty())
            out.push_back(
                {.kind = std::string(kKindText), .at = at, .model = model, .text = text, .parent = parent});
        } else if (bt == "thinking") {
          // Reasoning is trimmed and dropped when blank, whereas the text blocks above keep their
          // spaces and are dropped only when empty.
          std::string text = std::string(TrimUnicodeSpace(b.str("thinking")));
          if (!text.empty()) {
            out.push_back({.kind = std::string(kKindReasoning),
                           .at = at,
                           .model = model,
                           .text = text,
                           .parent = parent});
          }
        } else if (bt == "tool_use") {
          out.push_back({.kind = std::string(kKindToolCall),
                         .at = at,
                         .model = model,
                         .tool_id = b.str("id"),
                         .tool = b.str("name"),
                         .input = RawJson{b.raw("input")},
                         .parent = parent});
        }
      }
    }
  } else if (type == "stream_event") {
    Fields ev = f.sub("event");
    if (ev.str("type") == "content_block_delta") {
      Fields d = ev.sub("delta");
      const std::string dt = d.str("type");
      if (dt == "text_delta") {
        // Pieces are not trimmed: the space at the start of " world" is what separates it from the
        // piece before.
        std::string text = d.str("text");
        if (!text.empty())
          out.push_back({.kind = std::string(kKindTextDelta), .at = at, .text = text, .parent = parent});
      } else if (dt == "thinking_delta") {
        std::string text = d.str("thinking");
        if (!text.empty())
          out.push_back({.kind = std::string(kKindThinking), .at = at, .text = text, .parent = parent});
      }
    }
  } else if (type == "result") {
    out.push_back(turnDone(f, bad, at));
  } else if (type == "system") {
    out = systemEvents(line, f, bad, at);
  } else if (type == "control_request") {
    Fields r = f.sub("request");
    if (r.str("subtype") == "can_use_tool") {
      // The request id sits on the outer object, while the tool, its input and the suggestions are
      // inside `request`.
      out.push_back({.kind = std::string(kKindPermission),
                     .at = at,
                     .text = r.str("description"),
                     .tool_id = r.str("tool_use_id"),
                     .tool = r.str("tool_name"),
                     .input = RawJson{r.raw("input")},
                     .request_id = f.str("request_id"),
                     .always = alwaysText(r.raw("permission_suggestions"))});
    }
  } else if (type == "rate_limit_event") {
    if (f.has("rate_limit_info")) {
      Fields r = f.sub("rate_limit_info");
      const std::string window = r.str("rateLimitType");
      const std::string status = r.str("status");
      // Looks up the window that the line itself names. If `unifiedWindows` has figures for
      // "seven_day" and the line names "five_hour", the result is 0.
      double util = r.sub("unifiedWindows").sub(window).num("utilization");
      const std::int64_t resets = r.integer("resetsAt");
      // `allowed` is true for the exact word "allowed". "allowed_warning" gives false, and
      // `status` keeps the original word for callers that need the difference. The reset time is
      // in seconds since 1970.
      out.push_back({.kind = std::string(kKindLimits),
                     .at = at,
                     .limits = Limits{.window = window,
                                      .utilization = util,
                                      .resets_at = WallTime(std::chrono::seconds(resets)),
                                      .allowed = status == "allowed",
                                      .status = status}});
    }
  }
  // One field of the wrong type, such as a number as `text`, discards the events already
  // collected, so a caller never sees half a line.
  if (bad) return {};
  return out;
}

// ---- background tasks ----

namespace {

// Types without a name of their own here pass through unchanged, so "remote" stays "remote".
std::string taskType(std::string_view t) {
  if (t == "local_bash") return "shell";
  if (t == "local_agent") return "helper";
  return std::string(t);
}

// An unknown or missing status counts as running, so a new word such as "paused" does not end a
// task early.
std::string taskStatus(std::string_view s) {
  if (s == "completed") return "done";
  if (s == "failed" || s == "error") return "failed";
  if (s == "stopped" || s == "killed" || s == "cancelled") return "stopped";
  return "running";
}

void readUsage(const Fields& f, Task& t) {
  // With no usage in the report, the task's counts are left as they were.
  if (!f.has("usage")) return;
  Fields u = f.sub("usage");
  t.tools = static_cast<int>(u.integer("tool_uses"));
  t.ms = u.integer("duration_ms");
  t.tokens = static_cast<int>(u.integer("total_tokens"));
}

}  // namespace

// A report of one task read by `fill`; none when the line does not decode
// or names no task.
template <typename Fill>
std::optional<Task> reportOf(std::string_view line, Fill fill) {
  auto parsed = ParseJson(line);
  if (!parsed) return std::nullopt;
  bool bad = false;
  Fields f(&*parsed, &bad);
  Task t{.id = f.str("task_id"), .tool_id = f.str("tool_use_id"), .status = "running"};
  // Must run before the check below, because the fields that `fill` reads can set the flag too.
  fill(f, t);
  if (bad || t.id.empty()) return std::nullopt;
  return t;
}

// Reads the report of a task's start or of its end. A start keeps the "running" status set by
// `reportOf` and returns early; an end adds status, summary and usage.
std::optional<Task> taskOf(std::string_view line, bool started) {
  return reportOf(line, [started](const Fields& f, Task& t) {
    t.type = taskType(f.str("task_type"));
    t.description = f.str("description");
    if (started) {
      t.background = f.boolean("is_backgrounded");
      return;
    }
    t.status = taskStatus(f.str("status"));
    t.summary = std::string(TrimUnicodeSpace(f.str("summary")));
    // A summary that just repeats the description is dropped. This has to come before the
    // description is cleared, or there would be nothing to compare with.
    if (t.summary == t.description) t.summary.clear();
    t.description.clear();
    readUsage(f, t);
  });
}

std::optional<Task> progressOf(std::string_view line) {
  return reportOf(line, [](const Fields& f, Task& t) {
    // Progress lines may leave out the type, and such a task is taken to be a helper.
    t.type = "helper";
    if (std::string type = f.str("task_type"); !type.empty()) t.type = taskType(type);
    t.description = std::string(TrimUnicodeSpace(f.str("description")));
    t.last_tool = f.str("last_tool_name");
    readUsage(f, t);
  });
}

std::vector<Task> backgroundOf(std::string_view line) {
  std::vector<Task> out;
  auto parsed = ParseJson(line);
  if (!parsed) return out;
  bool bad = false;
  Fields f(&*parsed, &bad);
  const auto* tasks = f.list("tasks");
  // A missing list gives the same empty result as a list with no tasks.
  if (!tasks) return out;
  for (const auto& item : *tasks) {
    // A report that does not decode is passed over; the others still count.
    bool item_bad = false;
    Fields r(&item, &item_bad);
    Task t{.id = r.str("task_id"),
           .type = taskType(r.str("task_type")),
           .description = r.str("description"),
           .status = "running",
           .background = true};
    if (item_bad || t.id.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace varnel::agent::claude
