// What the app-server reports, as the agent contract's events. Pure
// translation: nothing here writes to the child or fails; what cannot be
// read yields no event.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/session.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel::agent::codex {
namespace {

// The `item` member of "item/started" and "item/completed".
struct itemRecord {
  // Decides which of the other members are read; those that belong to other types are left as
  // decoded.
  std::string type;
  std::string id;
  std::string text;
  // Kept raw because it may be a string or an array of strings; `commandText` settles which.
  RawJson command;
  std::string cwd;
  std::string status;
  // Optional so that a missing code can be told from 0.
  std::optional<std::int64_t> exitCode;
  std::optional<std::string> aggregatedOutput;
  RawJson changes;
  std::string server;
  std::string tool;
  RawJson arguments;
  std::string query;
  std::vector<std::string> summary;
};
// The members are spelled as in the JSON, camel case included, because FIELD takes no other name;
// renaming one changes what is read.
VARNEL_RECORD(itemRecord, FIELD(type), FIELD(id), FIELD(text), FIELD(command), FIELD(cwd), FIELD(status),
              FIELD(exitCode), FIELD(aggregatedOutput), FIELD(changes), FIELD(server), FIELD(tool),
              FIELD(arguments), FIELD(query), FIELD(summary));

struct itemParams {
  itemRecord item;
};
VARNEL_RECORD(itemParams, FIELD(item));

struct deltaParams {
  std::string delta;
};
VARNEL_RECORD(deltaParams, FIELD(delta));

struct planStep {
  std::string step;
  std::string status;
};
VARNEL_RECORD(planStep, FIELD(step), FIELD(status));

struct planParams {
  std::string turnId;
  std::vector<planStep> plan;
};
VARNEL_RECORD(planParams, FIELD(turnId), FIELD(plan));

// One entry of the plan tool's list.
struct planEntry {
  std::string content;
  std::string status;
};
VARNEL_RECORD(planEntry, FIELD(content), FIELD(status));

struct todoList {
  std::vector<planEntry> todos;
};
VARNEL_RECORD(todoList, FIELD(todos));

struct rateParams {
  rateSnapshot rateLimits;
};
VARNEL_RECORD(rateParams, FIELD(rateLimits));

struct limitsResult {
  rateSnapshot rateLimits;
  // Left undecoded here, so that credits of an unexpected shape do not cost the limits beside
  // them.
  RawJson rateLimitResetCredits;
};
VARNEL_RECORD(limitsResult, FIELD(rateLimits), FIELD(rateLimitResetCredits));

struct credit {
  // Seconds since the epoch; absent for a credit without an expiry.
  std::optional<std::int64_t> expiresAt;
  std::string status;
};
VARNEL_RECORD(credit, FIELD(expiresAt), FIELD(status));

struct creditList {
  std::int64_t availableCount = 0;
  std::vector<credit> credits;
};
VARNEL_RECORD(creditList, FIELD(availableCount), FIELD(credits));

struct commandInput {
  std::string command;
  std::string cwd;
};
VARNEL_RECORD(commandInput, FIELD(command), FIELD(cwd));

struct changesInput {
  RawJson changes;
};
VARNEL_RECORD(changesInput, FIELD(changes));

struct queryInput {
  std::string query;
};
VARNEL_RECORD(queryInput, FIELD(query));

// The raw text of a member, or JSON null for an absent one, so that an
// input always holds a value.
RawJson orNull(const RawJson& raw) { return raw.empty() ? RawJson{"null"} : raw; }

// The JSON helper writes the time between double quotes, and the substring drops the first and
// last character.
std::string rfc3339(WallTime t) {
  std::string quoted;
  json_detail::AppendTime(quoted, t);
  return quoted.substr(1, quoted.size() - 2);
}

WallTime fromSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

// Absent and unreadable text both give nullopt, so callers need one check and no error path.
template <typename T>
std::optional<T> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = DecodeJson<T>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Event event(std::string_view kind, WallTime at) { return Event{.kind = std::string(kind), .at = at}; }

// A tool's start becomes a call and its completion a result, tied together by the item's id.
// Messages and reasoning count only when completed, and an unknown type gives an empty list.
std::vector<Event> itemEvents(std::string_view method, const itemRecord& it, WallTime at) {
  std::vector<Event> out;
  const bool started = method == "item/started";
  auto call = [&](std::string tool, std::string input) {
    Event e = event(kKindToolCall, at);
    e.tool = std::move(tool);
    e.tool_id = it.id;
    e.input = RawJson{std::move(input)};
    out.push_back(std::move(e));
  };
  auto result = [&](bool ok, std::string output) {
    Event e = event(kKindToolResult, at);
    e.tool_id = it.id;
    e.ok = ok;
    e.output = std::move(output);
    out.push_back(std::move(e));
  };
  if (it.type == "commandExecution") {
    if (started) {
      call("command", EncodeJson(commandInput{commandText(it.command.text), it.cwd}));
    } else {
      // Both signs must agree: "completed" with exit code 1 is a failure. Without an exit code the
      // status decides alone.
      const bool ok = it.status == "completed" && (!it.exitCode || *it.exitCode == 0);
      result(ok, it.aggregatedOutput.value_or(""));
    }
  } else if (it.type == "fileChange") {
    if (started) {
      // Absent changes are written as null, because an empty raw value would leave the object
      // without a value after its key.
      call("file_change", EncodeJson(changesInput{orNull(it.changes)}));
    } else {
      result(it.status == "completed", it.status);
    }
  } else if (it.type == "mcpToolCall") {
    if (started) {
      // Server "files" with tool "read" is named "files.read". The arguments are passed on as the
      // JSON they came as, not encoded a second time.
      call(it.server + "." + it.tool, orNull(it.arguments).text);
    } else {
      result(it.status == "completed", it.status);
    }
  } else if (it.type == "webSearch") {
    // The completion of a search yields nothing, so this call is not followed by a result.
    if (started) call("web_search", EncodeJson(queryInput{it.query}));
  } else if (it.type == "agentMessage") {
    // The start is skipped because the full text belongs to the completed item; an empty message
    // gives no event.
    if (!started && !it.text.empty()) {
      Event e = event(kKindText, at);
      e.text = it.text;
      out.push_back(std::move(e));
    }
  } else if (it.type == "reasoning") {
    if (!started) {
      std::string joined;
      // Parts are set apart by a blank line: "a" and "b" become "a", an empty line, "b". Trimming
      // comes after the joining, so a summary of blank parts ends up empty and yields no event.
      for (size_t i = 0; i < it.summary.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += it.summary[i];
      }
      std::string text(TrimUnicodeSpace(joined));
      if (!text.empty()) {
        Event e = event(kKindReasoning, at);
        e.text = std::move(text);
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

// The window of a pushed report as the contract's rate-limit record.
Limits limitsOf(const rateWindow& w, bool allowed) {
  Limits l;
  // Named by its length, 300 giving "300_minutes", and not by `windowName`, which `planLimits`
  // uses for the same window.
  l.window = w.windowDurationMins ? fmt::format("{}_minutes", *w.windowDurationMins) : "primary";
  // Divided by 100 here, whereas `planLimits` hands on the percent unchanged.
  l.utilization = w.usedPercent / 100;
  if (w.resetsAt) l.resets_at = fromSeconds(*w.resetsAt);
  l.allowed = allowed;
  return l;
}

}  // namespace

// A string is given without its JSON quotes and an array joined with spaces. Nothing is quoted
// again, so ["echo","a b"] reads "echo a b" and the division into arguments is lost. Anything else
// comes back as it was.
std::string commandText(std::string_view raw) {
  auto v = ParseJson(raw);
  if (v && v->is_string()) return std::string(v->get_string());
  if (v && v->is_array()) {
    std::vector<std::string> parts;
    for (const auto& part : v->get_array()) {
      // One part that is not a string gives up the joining, so the raw text is shown whole rather
      // than with a gap.
      if (!part.is_string()) return std::string(raw);
      parts.emplace_back(part.get_string());
    }
    return fmt::format("{}", fmt::join(parts, " "));
  }
  return std::string(raw);
}

// 300 is 5 times 60 minutes and 10,080 is 7 times 24 times 60. Other lengths keep their number, 60
// giving "window_60m".
std::string windowName(std::int64_t minutes) {
  if (minutes == 300) return "five_hour";
  if (minutes == 10'080) return "seven_day";
  return fmt::format("window_{}m", minutes);
}

// The primary window comes before the secondary one, and an absent window is skipped, so the list
// may be empty.
std::vector<UsageLimit> planLimits(const rateSnapshot& snapshot) {
  std::vector<UsageLimit> out;
  // `w` points to an optional: `*w` asks whether the window is there and `**w` is the window
  // itself.
  for (const auto* w : {&snapshot.primary, &snapshot.secondary}) {
    if (!*w) continue;
    const rateWindow& win = **w;
    UsageLimit u;
    u.kind = win.windowDurationMins ? windowName(*win.windowDurationMins) : "window";
    u.percent = win.usedPercent;
    u.active = true;
    if (win.resetsAt) u.resets_at = rfc3339(fromSeconds(*win.resetsAt));
    out.push_back(std::move(u));
  }
  return out;
}

// Gives nothing when the credits are absent, unreadable or used up, so a result has at least one
// available.
std::optional<ResetCredits> resetCreditsOf(std::string_view raw) {
  auto c = decode<creditList>(raw);
  if (!c || c->availableCount <= 0) return std::nullopt;
  ResetCredits rc;
  rc.available = static_cast<int>(c->availableCount);
  std::optional<std::int64_t> earliest;
  for (const auto& one : c->credits) {
    // Credits with another status or without an expiry play no part in finding the next expiry,
    // though the count above is taken from Codex as it stands. With available ones at 500 and 400
    // and a used one at 300, the result is 400.
    if (one.status != "available" || !one.expiresAt) continue;
    if (!earliest || *one.expiresAt < *earliest) earliest = one.expiresAt;
  }
  if (earliest && *earliest > 0) rc.next_expires_at = rfc3339(fromSeconds(*earliest));
  return rc;
}

// Codex reports a plan as a notification, not as a tool. It is turned into a finished tool call: a
// call and its good result, with one id and one time.
std::vector<Event> planEvents(std::string_view params, WallTime at) {
  auto p = decode<planParams>(params);
  if (!p || p->plan.empty()) return {};
  todoList list;
  for (const auto& s : p->plan) {
    // A status other than the two known ones counts as pending, so a new word does not lose the
    // step.
    std::string status = s.status == "completed"    ? "completed"
                         : s.status == "inProgress" ? "in_progress"
                                                    : "pending";
    list.todos.push_back({s.step, std::move(status)});
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // A turn may update its plan several times. The time in nanoseconds keeps the ids of updates
  // made at different times apart, where the turn id alone would repeat.
  const std::string id = fmt::format("plan-{}-{}", p->turnId, ns);
  Event call = event(kKindToolCall, at);
  call.tool = "TodoWrite";
  call.tool_id = id;
  call.input = RawJson{EncodeJson(list)};
  Event done = event(kKindToolResult, at);
  done.tool_id = id;
  done.ok = true;
  return {std::move(call), std::move(done)};
}

std::vector<Event> limitsAnswer(std::string_view result, WallTime at) {
  auto r = decode<limitsResult>(result);
  if (!r) return {};
  std::vector<UsageLimit> limits = planLimits(r->rateLimits);
  // Without a window there is no event, even if credits were reported.
  if (limits.empty()) return {};
  Event e = event(kKindLimits, at);
  e.plan_limits = std::move(limits);
  if (auto rc = resetCreditsOf(r->rateLimitResetCredits.text))
    e.plan_extras = PlanExtras{.reset_credits = rc};
  return {std::move(e)};
}

// Chooses by the exact method name. A method not listed here gives an empty list, as do parameters
// that cannot be read, except for the two reasoning deltas.
std::vector<Event> Parse(std::string_view method, std::string_view params, WallTime at) {
  if (method == "item/started" || method == "item/completed") {
    auto p = decode<itemParams>(params);
    return p ? itemEvents(method, p->item, at) : std::vector<Event>{};
  }
  if (method == "item/agentMessage/delta") {
    auto p = decode<deltaParams>(params);
    if (!p || p->delta.empty()) return {};
    Event e = event(kKindTextDelta, at);
    e.text = p->delta;
    return {std::move(e)};
  }
  if (method == "item/reasoning/summaryTextDelta") {
    // Thinking shows even when its text cannot be read.
    Event e = event(kKindThinking, at);
    if (auto p = decode<deltaParams>(params)) e.text = p->delta;
    return {std::move(e)};
  }
  if (method == "item/reasoning/textDelta") {
    // The raw reasoning stays with Codex: only the sign that it thinks.
    return {event(kKindThinking, at)};
  }
  if (method == "turn/completed") {
    auto p = decode<turnParams>(params);
    if (!p) return {};
    Event e = event(kKindTurnDone, at);
    e.ok = p->turn.status == "completed";
    // The text says why the turn did not complete: the status word at first, then the error's
    // message in its place if there is one that is not empty.
    if (!e.ok) {
      e.text = p->turn.status;
      if (p->turn.error && !p->turn.error->message.empty()) e.text = p->turn.error->message;
    }
    return {std::move(e)};
  }
  if (method == "turn/plan/updated") return planEvents(params, at);
  if (method == "account/rateLimits/updated") {
    auto p = decode<rateParams>(params);
    // The primary window is required, since the first event describes that window alone; a report
    // with only a secondary one is dropped.
    if (!p || !p->rateLimits.primary) return {};
    Event pushed = event(kKindLimits, at);
    // One report becomes two events of the same kind: this one with the single window and whether
    // more use is allowed, the next with the list of plan windows. Use is allowed as long as no
    // reached limit is named.
    pushed.limits = limitsOf(*p->rateLimits.primary, !p->rateLimits.rateLimitReachedType);
    Event plan = event(kKindLimits, at);
    plan.plan_limits = planLimits(p->rateLimits);
    return {std::move(pushed), std::move(plan)};
  }
  return {};
}

}  // namespace varnel::agent::codex
