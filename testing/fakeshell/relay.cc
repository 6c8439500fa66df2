/*
 * Joins two connections: the shell link to the core and a DevTools client to the browser. A reader
 * thread takes messages off the link, gives each "browser_" request to a worker that answers under
 * the same id, and hands other messages to the Ask waiting for that id. Going the other way,
 * DevTools events are matched to a tab by session or opener and written to the link as news. The
 * tab maps change together under mu_, while write_mu_ guards just the writes, so workers, tests
 * and the event listener can all send.
 */
#include "testing/fakeshell/relay.h"

#include "internal/base/json.h"
#include "internal/cdp/client.h"
#include "testing/fakeshell/devtools.h"

namespace varnel::testing {

namespace {

using namespace devtools;

struct TabRequest {
  std::string id;
  std::string url;
  std::string method;
  RawJson params;
  // Zero reloads the page; other values are an offset in the tab's history, negative for back.
  int step = 0;
};
VARNEL_RECORD(TabRequest, FIELD(id), FIELD_OMIT(url), FIELD_OMIT(method), FIELD_OMIT(params), FIELD(step));

// One shape for all the news sent to the core; each kind fills in the fields it needs besides the
// tab's id.
struct TabNews {
  std::string id;
  std::string url;
  std::string title;
  bool loading = false;
  std::string level;
  std::string text;
};
VARNEL_RECORD(TabNews, FIELD(id), FIELD_OMIT(url), FIELD_OMIT(title), FIELD(loading), FIELD_OMIT(level),
              FIELD_OMIT(text));

struct Created {
  struct Info {
    std::string targetId;
    std::string type;
    std::string url;
    std::string openerId;
  };
  Info targetInfo;
};
VARNEL_RECORD(Created::Info, FIELD(targetId), FIELD(type), FIELD(url), FIELD(openerId));
VARNEL_RECORD(Created, FIELD(targetInfo));

std::string quoted(const std::string& s) {
  std::string out;
  json_detail::AppendString(out, s);
  return out;
}

}  // namespace

Result<std::unique_ptr<BrowserRelay>> BrowserRelay::Start(std::unique_ptr<FakeShell> shell,
                                                          const std::string& devtools) {
  auto r = std::unique_ptr<BrowserRelay>(new BrowserRelay());
  r->shell_ = std::move(shell);
  BrowserRelay* self = r.get();
  // The listener keeps a plain pointer, which stays good when r is returned because the relay
  // itself does not move. It can run before Dial's caller goes on, and then finds no tabs.
  r->cdp_ = TRY(
      cdp::Client::Dial(Context::Background(), devtools, [self](const cdp::Event& e) { self->event(e); }));
  TRY(r->cdp_->Call(Context::Background(), "Target.setDiscoverTargets", RawJson{R"({"discover":true})"}));
  // Started last because the workers it spawns call cdp_, which has to be in place before the
  // first request is read.
  r->reader_ = std::thread([self] { self->read(); });
  return r;
}

// The order matters. Closing the link ends read(), and joining the reader means no new worker can
// start; once the workers are joined, tabs_ no longer gains entries. The client closes last, since
// the workers and the closeTarget calls use it.
BrowserRelay::~BrowserRelay() {
  Close();
  if (reader_.joinable()) reader_.join();
  (void)calls_.JoinAll();
  std::vector<std::string> targets;
  {
    MutexLock lock(mu_);
    // Copied out so that mu_ is free during the calls below.
    for (const auto& [tab, in] : tabs_) targets.push_back(in.target);
  }
  for (const std::string& t : targets) {
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(5)));
    (void)cdp_->Call(ctx, "Target.closeTarget", RawJson{"{\"targetId\":" + quoted(t) + "}"});
  }
  cdp_->Close();
}

void BrowserRelay::Close() { shell_->Close(); }

Status BrowserRelay::write(const ShellMessage& m) {
  MutexLock lock(write_mu_);
  return shell_->Send(m);
}

Status BrowserRelay::Send(const ShellMessage& m) { return write(m); }

Status BrowserRelay::Person(const std::string& tab) {
  return write({.kind = "browser_person", .data = RawJson{EncodeJson(TabNews{.id = tab})}});
}

std::vector<std::string> BrowserRelay::Opened() const {
  MutexLock lock(mu_);
  return opened_;
}

Result<ShellMessage> BrowserRelay::Ask(ShellMessage m, Duration limit) {
  // Shared with the reader, which may still hold the box after this call has timed out and erased
  // its entry.
  auto box = std::make_shared<Queue<ShellMessage>>(1);
  {
    MutexLock lock(mu_);
    m.id = "shell-" + std::to_string(++next_ask_);
    // Registered before the write, or a fast answer could reach the reader while no box is there
    // and be dropped. The caller's own id is overwritten; the first call goes out as "shell-1".
    asks_[m.id] = box;
  }
  TRY(write(m));
  ScopedContext ctx(WithTimeout(Context::Background(), limit));
  auto answer = box->Pop(ctx);
  MutexLock lock(mu_);
  asks_.erase(m.id);
  return answer;
}

void BrowserRelay::read() {
  for (;;) {
    auto m = shell_->Next(hours(24));
    if (!m) return;
    if (m->kind.starts_with("browser_")) {
      calls_.Reap();
      (void)calls_.Start([this, msg = *m] { serve(msg); });
      continue;
    }
    std::shared_ptr<Queue<ShellMessage>> box;
    {
      MutexLock lock(mu_);
      // A message without a waiting Ask, such as an answer that comes after its time limit, finds
      // no box and is dropped.
      if (auto it = asks_.find(m->id); it != asks_.end()) box = it->second;
    }
    if (box) (void)box->TryPush(*m);
  }
}

void BrowserRelay::serve(ShellMessage m) {
  Result<RawJson> out = carryOut(m);
  // A request without an id is still carried out, but neither its result nor its error is
  // reported.
  if (m.id.empty()) return;
  ShellMessage answer{.id = m.id, .kind = m.kind};
  if (out) {
    answer.data = *out;
  } else {
    answer.error = out.error().message();
  }
  (void)write(answer);
}

Result<RawJson> BrowserRelay::carryOut(const ShellMessage& m) {
  TabRequest req = TRY(DecodeJson<TabRequest>(m.data.text.empty() ? "{}" : m.data.text));
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
  if (m.kind == "browser_open") return open(req.id, req.url);
  if (m.kind == "browser_close") {
    std::string target;
    {
      MutexLock lock(mu_);
      auto it = tabs_.find(req.id);
      // Closing an unknown tab succeeds, so a repeated close does no harm.
      if (it == tabs_.end()) return RawJson{};
      target = it->second.target;
      // The tab leaves all three maps before the browser is asked to close it, so late events from
      // the page match no tab and are ignored.
      by_session_.erase(it->second.session);
      by_target_.erase(target);
      tabs_.erase(it);
    }
    TRY(cdp_->Call(ctx, "Target.closeTarget", RawJson{"{\"targetId\":" + quoted(target) + "}"}));
    return RawJson{};
  }
  // The requests below act inside a page, so an unknown tab fails here.
  std::string session = TRY(sessionOf(req.id));
  if (m.kind == "browser_cdp") return cdp_->Call(ctx, req.method, req.params, session);
  if (m.kind == "browser_history") {
    if (req.step == 0) {
      TRY(cdp_->Call(ctx, "Page.reload", {}, session));
      return RawJson{};
    }
    RawJson raw = TRY(cdp_->Call(ctx, "Page.getNavigationHistory", {}, session));
    History h = TRY(DecodeJson<History>(raw.text));
    const int64_t at = h.currentIndex + req.step;
    // With four entries and currentIndex 2, step -1 goes to entries[1], while step 2 gives 4,
    // which is out of range: nothing is called and the request still succeeds.
    if (at >= 0 && at < static_cast<int64_t>(h.entries.size())) {
      TRY(cdp_->Call(ctx, "Page.navigateToHistoryEntry",
                     RawJson{"{\"entryId\":" + std::to_string(h.entries[at].id) + "}"}, session));
    }
    return RawJson{};
  }
  return Failf("fakeshell: no such tab request {}", m.kind);
}

Result<RawJson> BrowserRelay::open(const std::string& tab, const std::string& url) {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
  {
    MutexLock lock(mu_);
    // Noted before the browser is asked, so Opened() also lists tabs whose opening failed.
    opened_.push_back(tab);
  }
  // Starts blank so that the maps are filled and events enabled before the real page loads;
  // navigating at once could lose its first navigation and console calls.
  RawJson t = TRY(cdp_->Call(ctx, "Target.createTarget", RawJson{R"({"url":"about:blank"})"}));
  Target target = TRY(DecodeJson<Target>(t.text));
  RawJson a = TRY(cdp_->Call(ctx, "Target.attachToTarget",
                             RawJson{R"({"flatten":true,"targetId":)" + quoted(target.targetId) + "}"}));
  Attached att = TRY(DecodeJson<Attached>(a.text));
  {
    MutexLock lock(mu_);
    // Has to come before Page.enable and Runtime.enable, since event() drops news from a session
    // it cannot look up.
    tabs_[tab] = {target.targetId, att.sessionId};
    by_session_[att.sessionId] = tab;
    by_target_[target.targetId] = tab;
  }
  TRY(cdp_->Call(ctx, "Page.enable", {}, att.sessionId));
  TRY(cdp_->Call(ctx, "Runtime.enable", {}, att.sessionId));
  TRY(cdp_->Call(ctx, "Page.navigate", RawJson{"{\"url\":" + quoted(url) + "}"}, att.sessionId));
  return RawJson{};
}

Result<std::string> BrowserRelay::sessionOf(const std::string& tab) {
  MutexLock lock(mu_);
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return Failf("fakeshell: no such tab");
  return it->second.session;
}

// Runs on the client's reader thread, so it must not make a DevTools call: the answer would need
// this same thread. Each lookup copies the tab id out and releases mu_ before writing.
void BrowserRelay::event(const cdp::Event& e) {
  if (e.method == "Target.targetCreated") {
    auto c = DecodeJson<Created>(e.params.text);
    // Targets made by open() have no opener, so this keeps them from being reported as popups.
    if (!c || c->targetInfo.type != "page" || c->targetInfo.openerId.empty()) return;
    std::string opener;
    {
      MutexLock lock(mu_);
      auto it = by_target_.find(c->targetInfo.openerId);
      // by_target_ holds just the tabs the core opened, so a page opened by a popup is not
      // reported.
      if (it == by_target_.end()) return;
      opener = it->second;
    }
    (void)write({.kind = "browser_popup",
                 .data = RawJson{EncodeJson(TabNews{.id = opener, .url = c->targetInfo.url})}});
    return;
  }
  std::string tab;
  {
    MutexLock lock(mu_);
    auto it = by_session_.find(e.sessionId);
    if (it == by_session_.end()) return;
    tab = it->second;
  }
  if (e.method == "Runtime.consoleAPICalled") {
    auto call = DecodeJson<ConsoleCall>(e.params.text);
    if (!call) return;
    const std::string text = ConsoleText(*call);
    (void)write({.kind = "browser_log",
                 .data = RawJson{EncodeJson(TabNews{.id = tab, .level = call->type, .text = text})}});
  } else if (e.method == "Page.frameNavigated") {
    auto nav = DecodeJson<FrameNav>(e.params.text);
    // Frames inside the page navigate too; without this check an embedded frame's address would be
    // reported as the tab's.
    if (!nav || !nav->frame.parentId.empty()) return;
    (void)write({.kind = "browser_state",
                 .data = RawJson{EncodeJson(TabNews{.id = tab, .url = nav->frame.url, .loading = true})}});
  }
}

}  // namespace varnel::testing
