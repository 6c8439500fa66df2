// The turn side of a session: prompts, the agent's updates as events,
// permission requests and their answers, interrupts and cost accounting.
#include <algorithm>

#include "internal/agent/acp/session.h"
#include "internal/agent/acp/tool.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varnel::agent::acp {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

boost::json::value cancelled() {
  return boost::json::object{{"outcome", boost::json::object{{"outcome", "cancelled"}}}};
}

}  // namespace

// ---- sending and ending turns ----

Status session::Send(const Context&, const std::string& text) {
  // Returns without waiting for the turn. Success means only that the request went out and a
  // worker is waiting; the outcome arrives later as the event from turnDone.
  std::string sid;
  {
    MutexLock lock(mu_);
    sid = sessionID_;
  }
  boost::json::object params{
      {"sessionId", sid},
      {"prompt", boost::json::array{boost::json::object{{"type", "text"}, {"text", text}}}}};
  auto [id, s] = TRY(request("session/prompt", std::move(params)));
  Status waiting = workers_.Start([this, id = id, s = s] {
    auto which = WaitAny(Context::Background(), {s.get(), &done_});
    // Tried whichever channel woke the wait, so a reply already queued when done_ fires is still
    // delivered. Without a reply, no turn-done event comes from here.
    std::optional<message> got = s->TryPop();
    forget(id);
    (void)which;
    if (got) turnDone(*got);
  });
  if (!waiting) {
    // No worker runs in this case, so the pending request has to be dropped here.
    forget(id);
    return Fail(Wrapf(waiting.error(), "{}: session/prompt", spec_.Name));
  }
  return OkStatus();
}

void session::turnDone(const message& m) {
  // Text still buffered must go out before the event that closes the turn.
  flush();
  Event e = event(kKindTurnDone);
  if (m.error) {
    e.text = ErrorText(str(&*m.error, "message"));
    emit(std::move(e));
    // Leaving here keeps costBase_ as it was, so cost seen during a failed turn counts toward the
    // next turn that ends with a result.
    return;
  }
  const boost::json::value* r = m.result ? &*m.result : nullptr;
  const std::string stop = str(r, "stopReason");
  if (stop == "end_turn") {
    e.ok = true;
  } else if (stop == "cancelled") {
    e.text = "interrupted";
  } else if (stop == "refusal") {
    e.text = spec_.Agent + " refused to go on.";
  } else if (stop == "max_tokens") {
    e.text = "The conversation is too long for the model's context window.";
  } else if (stop == "max_turn_requests") {
    e.text = spec_.Agent +
             " stopped: it reached its limit of steps in one turn, or found itself going round in a loop.";
  } else {
    // An unknown stop reason is shown as it came, with ok not set.
    e.text = stop;
  }
  Usage usage;
  if (const auto* u = member(r, "usage"); u && u->is_object()) {
    usage.input_tokens = static_cast<std::int64_t>(number(u, "inputTokens"));
    usage.output_tokens = static_cast<std::int64_t>(number(u, "outputTokens"));
    usage.cache_read_tokens = static_cast<std::int64_t>(number(u, "cachedReadTokens"));
    if (usage.input_tokens > 0 || usage.output_tokens > 0) e.usage = usage;
  }
  double base = 0, cost = 0;
  std::string model;
  {
    // Reading the totals and moving the base under one lock means a cost update arriving
    // afterwards belongs to the next turn. If the total was 0.50 at the last turn's end and is
    // 0.80 now, this turn reports 0.30.
    MutexLock lock(mu_);
    base = costBase_;
    cost = cost_;
    model = model_;
    if (costSeen_) costBase_ = cost_;
  }
  if (cost - base > 0) {
    e.cost_usd = cost - base;
    e.models = {ModelUsage{.model = model, .usage = e.usage.value_or(Usage{}), .cost_usd = cost - base}};
  }
  emit(std::move(e));
}

void session::sawCost(const std::string& currency, double amount) {
  // The amount is a running total, not an increment. Other currencies and negative amounts leave
  // the state untouched.
  if (lower(currency) != "usd" || amount < 0) return;
  MutexLock lock(mu_);
  // For a resumed session whose first total is 2.00, a turn ending at 2.30 reports 0.30 rather
  // than 2.30.
  if (!costSeen_ && resumed_ && !loading_) {
    costBase_ = amount;  // the total then includes the earlier conversation
  } else if (amount < cost_) {
    // If the total falls from 0.80 to 0.10, the base becomes 0 and the turn reports 0.10.
    costBase_ = 0;  // the total was reset
  }
  cost_ = amount;
  costSeen_ = true;
}

void session::flush() {
  std::string text;
  {
    MutexLock lock(mu_);
    // The swap empties the buffer under the lock, so each piece of text is emitted once and a
    // second flush in a row does nothing.
    text.swap(text_);
  }
  if (text.empty()) return;
  Event e = event(kKindText);
  e.text = std::move(text);
  emit(std::move(e));
}

// ---- updates ----

void session::update(const boost::json::value& params) {
  const boost::json::value* u = member(&params, "update");
  if (!u || !u->is_object()) return;
  const std::string kind = str(u, "sessionUpdate");
  // While loading, cost, config options and commands are still recorded, but no events go out from
  // here and replayed messages and tool calls are dropped.
  bool loading = false;
  {
    MutexLock lock(mu_);
    loading = loading_;
  }
  if (kind == "usage_update") {
    if (const auto* c = member(u, "cost"); c && c->is_object())
      sawCost(str(c, "currency"), number(c, "amount"));
    if (loading) return;
    const double used = number(u, "used"), size = number(u, "size");
    // Guards the division below.
    if (size <= 0) return;
    ContextUsage cu;
    {
      MutexLock lock(mu_);
      cu.model = model_;
    }
    cu.total_tokens = static_cast<int>(used);
    cu.max_tokens = static_cast<int>(size);
    cu.percentage = used * 100 / size;
    // With 50000 used of 200000, the percentage is 25 and 150000 is free. If used exceeds size,
    // free stays at 0 while the percentage passes 100.
    cu.categories = {{.id = "used", .name = "Used", .tokens = static_cast<int>(used), .kind = "used"},
                     {.id = "free",
                      .name = "Free space",
                      .tokens = static_cast<int>(std::max(0.0, size - used)),
                      .kind = "free"}};
    Event e = event(kKindContext);
    e.context = std::move(cu);
    emit(std::move(e));
    return;
  }
  if (kind == "config_option_update") {
    if (!spec_.ConfigOptions) return;
    const auto* raw = member(u, "configOptions");
    bool some = followConfig(raw);
    if (!loading && some) offer();
    return;
  }
  if (kind == "available_commands_update") {
    std::vector<Command> cmds;
    for (const auto& c : items(u, "availableCommands"))
      cmds.push_back({.name = str(&c, "name"), .description = str(&c, "description")});
    {
      MutexLock lock(mu_);
      commands_ = std::move(cmds);
    }
    if (!loading) offer();
    return;
  }
  if (loading) return;
  if (kind == "agent_message_chunk") {
    const auto* c = member(u, "content");
    if (str(c, "type") != "text") return;
    std::string text = str(c, "text");
    // Chunks starting with this marker are neither shown nor buffered.
    if (text.empty() || text.starts_with("[MODE_UPDATE]")) return;
    {
      MutexLock lock(mu_);
      // Each chunk is streamed as a delta and also gathered here, so that flush can later emit the
      // whole text as one event.
      text_ += text;
    }
    Event e = event(kKindTextDelta);
    e.text = std::move(text);
    emit(std::move(e));
  } else if (kind == "agent_thought_chunk") {
    emit(event(kKindThinking));
  } else if (kind == "tool_call") {
    // Closes the text so far, so it appears before the tool call that followed it.
    flush();
    ToolCall t = ToolCall::From(*u);
    Named n = t.tool(servers());
    Event e = event(kKindToolCall);
    e.tool_id = t.id;
    e.tool = n.tool;
    e.input = RawJson{WriteJson(n.input)};
    emit(std::move(e));
    // A call can arrive already finished; its result then follows at once under the same tool_id.
    if (t.status == "completed" || t.status == "failed") {
      Event r = event(kKindToolResult);
      r.tool_id = t.id;
      r.ok = t.status == "completed";
      r.output = t.explanation();
      emit(std::move(r));
    }
  } else if (kind == "tool_call_update") {
    ToolCall t = ToolCall::From(*u);
    // Progress updates are dropped; only a final status yields a result.
    if (t.status != "completed" && t.status != "failed") return;
    Event r = event(kKindToolResult);
    r.tool_id = t.id;
    r.ok = t.status == "completed";
    r.output = t.explanation();
    emit(std::move(r));
  }
}

// ---- permission requests ----

void session::asked(const message& m) {
  // The id is dereferenced on every path, so the message must carry one. Any other method gets the
  // JSON-RPC "method not found" error.
  if (m.method != "session/request_permission") {
    message refusal{
        .id = *m.id,
        .error = boost::json::object{{"code", -32601}, {"message", "Varnel does not handle " + m.method}}};
    (void)write(std::move(refusal));  // an agent that stopped reading is seen by the reader
    return;
  }
  static const boost::json::value kNull;
  const boost::json::value* p = m.params ? &*m.params : &kNull;
  std::map<std::string, std::string> options;
  for (const auto& o : items(p, "options")) {
    std::string kind = str(&o, "kind");
    // The first option of each kind wins.
    if (!options.contains(kind)) options[kind] = str(&o, "optionId");
  }
  const auto* tc = member(p, "toolCall");
  ToolCall t = tc ? ToolCall::From(*tc) : ToolCall{};
  bool all = false;
  {
    MutexLock lock(mu_);
    all = allowAll_;
  }
  // Answered as a single allow, with no event emitted and nothing added to asks_.
  if (all) {
    (void)answer(*m.id, options, true, false);  // a failed write means the agent is gone
    return;
  }
  // The key in asks_, which Reply must be given back as request_id.
  const std::string id = tag_ + "-" + idText(*m.id);
  Named n = t.tool(servers());
  std::string text = t.explanation();
  if (text.empty()) text = t.raw().summary;
  if (text.empty()) text = t.title;
  flush();
  {
    MutexLock lock(mu_);
    // Stored before the event is emitted, so that even an immediate Reply finds it.
    asks_[id] = ask{.id = *m.id, .options = std::move(options)};
  }
  Event e = event(kKindPermission);
  e.request_id = id;
  e.tool_id = t.id;
  e.tool = n.tool;
  e.input = RawJson{WriteJson(n.input)};
  e.text = std::move(text);
  emit(std::move(e));
}

Status session::answer(const boost::json::value& id, const std::map<std::string, std::string>& options,
                       bool allow, bool always) {
  // Kinds in order of preference: the wanted scope first, then the other scope of the same
  // decision. If always is asked for but only allow_once is offered, allow_once is sent. With
  // neither offered, the answer is cancelled, so a refusal never turns into an allow.
  std::vector<std::string> kinds;
  if (!allow) {
    kinds = {"reject_once", "reject_always"};
  } else if (!always) {
    kinds = {"allow_once", "allow_always"};
  } else {
    kinds = {"allow_always", "allow_once"};
  }
  boost::json::value result = cancelled();
  for (const auto& k : kinds) {
    if (auto it = options.find(k); it != options.end()) {
      result = boost::json::object{
          {"outcome", boost::json::object{{"outcome", "selected"}, {"optionId", it->second}}}};
      break;
    }
  }
  return write(message{.id = id, .result = std::move(result)});
}

Status session::Reply(const Context&, const std::string& request_id, const Answer& a) {
  std::optional<ask> open;
  {
    MutexLock lock(mu_);
    if (auto it = asks_.find(request_id); it != asks_.end()) {
      open = std::move(it->second);
      // Removed before answering, so a request is answered once: a second Reply, or one after
      // Interrupt, fails. A failed write does not put it back.
      asks_.erase(it);
    }
  }
  if (!open) return Failf("{}: no open permission request {}", spec_.Name, Quote(request_id));
  return answer(open->id, open->options, a.allow, a.always);
}

Status session::Interrupt(const Context&) {
  std::map<std::string, ask> taken;
  std::string sid;
  {
    MutexLock lock(mu_);
    // Taking the whole map at once leaves nothing for a late Reply to answer. Open requests are
    // then answered as cancelled before the session itself is cancelled; the turn's end is still
    // reported by turnDone when the prompt's reply comes.
    taken.swap(asks_);
    sid = sessionID_;
  }
  for (auto& [_, a] : taken) {
    (void)write(message{.id = a.id, .result = cancelled()});  // the cancel below reports a dead agent
  }
  return write(message{.method = "session/cancel", .params = boost::json::object{{"sessionId", sid}}});
}

}  // namespace varnel::agent::acp
