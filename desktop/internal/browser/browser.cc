/*
 * Keeps the browser tabs of all threads in one list guarded by mu_, and decides who may drive each
 * one. The pages themselves belong to the shell, which is told to open and close them by tab id;
 * news about a page comes in through Changed, Logged, Popup and PersonActed. An agent's action
 * runs through Act, which needs the tab's single turn token and a lease that ends when the person
 * takes over or the tab closes. Changes to the tabs send the thread's new list to its watchers.
 * Address decides which addresses are let in at all.
 */
#include "desktop/internal/browser/browser.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/url/parse.hpp>

#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::desktop::browser {

// WithoutPrefix and Words cut these texts for display, so they rely on the "browser: " at the
// start and, for kErrTooManyTabs, on the exact " (browser_close)" at the end.
const Error kErrNoTab = Error::Sentinel("browser: there is no such tab in this session");
const Error kErrPersonTook = Error::Sentinel(
    "browser: the person took control of this tab; wait until they give it back, then take a new snapshot");
const Error kErrTooManyTabs =
    Error::Sentinel("browser: too many tabs are open; close one first (browser_close)");
const Error kErrOnlyWeb = Error::Sentinel(
    "browser: only http, https and about:blank addresses open here, without a name or password in them");
const Error kErrNoWindow = Error::Sentinel("browser: Varnel's window is not open on this computer");
const Error kErrPageSlow =
    Error::Sentinel("browser: the page did not answer in time; it may be busy, or still loading");

namespace {

constexpr std::string_view kBlank = "about:blank";
constexpr char kEllipsis[] = "\u2026";

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool loopbackIP(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoop)) return true;
  return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
}

// The URL parser is strict where browsers are lenient: bytes past ASCII and
// a few marks browsers take in a path are escaped for the check only; the
// accepted address stays as written.
std::string forParse(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80 || c < 0x20 ||
        std::string_view("\"<>^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      // One escape per byte, not per character: "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The host of `text` read as an address, without its port and lower-cased;
// nullopt when it does not parse.
struct Parsed {
  std::string scheme;
  std::string host;
  bool userinfo = false;
};
std::optional<Parsed> parse(std::string_view text) {
  std::string escaped = forParse(text);
  auto u = boost::urls::parse_uri(escaped);
  if (!u) return std::nullopt;
  // The parser ends the port at its last digit and takes the rest for a
  // path: "host:12x" is no port.
  if (std::string_view path = u->encoded_path(); !path.empty() && !path.starts_with('/')) return std::nullopt;
  Parsed p{.scheme = lower(u->scheme()), .userinfo = u->has_userinfo()};
  // For IPv6 the host is taken without its brackets; other hosts stay percent-encoded as the
  // parser saw them.
  p.host = lower(u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                : std::string(u->encoded_host()));
  return p;
}

// Takes an address without a scheme and puts one in front only because the parser needs it.
// "localhost:3000/x" gives the host "localhost" and so true; "mylocalhost" has no dot before the
// name and gives false.
bool local(std::string_view text) {
  auto p = parse("http://" + std::string(text));
  if (!p) return false;
  const std::string& h = p->host;
  return h == "localhost" || h.ends_with(".localhost") || loopbackIP(h);
}

}  // namespace

std::string DropBadUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsBadByte(r)) out.append(s.substr(0, r.width));
    // Moves on by the width of what was decoded, whether it was kept or not, so one bad byte does
    // not take the valid text after it along.
    s.remove_prefix(r.width);
  }
  return out;
}

namespace {

// The console line's text: at most 1000 bytes, a character split by the cut
// dropped whole, and "…" after a cut.
std::string consoleText(std::string_view text) {
  if (text.size() <= kConsoleText) return std::string(text);
  std::string out = DropBadUtf8(text.substr(0, kConsoleText));
  return out + kEllipsis;
}

}  // namespace

Result<std::string> Address(std::string_view text) {
  std::string t(TrimSpace(text));
  // Must come before the scheme is added: about:blank has no "://" and would otherwise be taken
  // for a host name.
  if (t == kBlank) return t;
  // Browsers read a backslash in a web address as a slash, so they could see another host than the
  // parser does. White space inside the text is refused too; at the ends it is already trimmed.
  if (t.empty() || t.find_first_of(" \t\r\n\\") != std::string::npos) return Fail(kErrOnlyWeb);
  if (t.find("://") == std::string::npos) t = (local(t) ? "http://" : "https://") + t;
  auto p = parse(t);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty() || p->userinfo) {
    return Fail(kErrOnlyWeb);
  }
  return t;
}

std::string_view WithoutPrefix(const Error& err) {
  constexpr std::string_view kErrorPrefix = "browser: ";
  std::string_view t = err.message();
  if (t.starts_with(kErrorPrefix)) t.remove_prefix(kErrorPrefix.size());
  return t;
}

// Makes a sentence for the person out of an error: "browser: too many tabs are open; close one
// first (browser_close)" becomes "Too many tabs are open; close one first."
std::string Words(const Error& err) {
  std::string_view t = WithoutPrefix(err);
  // The tool's name means something to an agent only; 16 is the length of that ending with its
  // leading space.
  if (t.ends_with(" (browser_close)")) t.remove_suffix(16);
  if (t.empty()) return "";
  Rune first = DecodeRune(t);
  std::string out;
  AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.value))));
  // A first byte that is not valid UTF-8 has no upper case and is put back as it was.
  if (IsBadByte(first)) out = std::string(t.substr(0, 1));
  out.append(t.substr(first.width));
  return out + ".";
}

// What is kept per tab beside the public Tab. Records are shared, and their fields are used under
// mu_; Act copies the lease and the turn out under the lock, so both stay usable after the tab has
// left the list.
struct Browser::TabRec {
  Tab tab;
  // The last address that Address accepted unchanged; Reattach opens the tab with it.
  std::string reopen;
  // One token: an agent action holds it while it runs.
  std::shared_ptr<Queue<bool>> turn = std::make_shared<Queue<bool>>(1);
  // Permission for agent actions. It is ended with the reason as its cause, and an ended lease
  // never revives: newLease puts a fresh one in its place.
  Context lease = Context::Background();
  CancelCauseFunc end_lease;
  std::string seen_loader;
  std::set<int64_t> seen_ids;
  std::deque<std::string> console;

  TabRec() {
    (void)turn->TryPush(true);
    newLease();
  }
  void newLease() {
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    lease = ctx;
    end_lease = cancel;
  }
};

// One receiver of a thread's tab lists. put runs under mu_, so two senders never mix between its
// pop and its push, and a slow reader finds the newest list and misses the older ones.
struct Browser::Watcher {
  std::string thread;
  Watch ch = std::make_shared<Queue<std::vector<Tab>>>(1);
  // Only the newest list waits; the sender never does.
  void put(std::vector<Tab> list) const {
    (void)ch->TryPop();
    (void)ch->TryPush(std::move(list));
  }
};

namespace {

// Why a lease ended: the cause it was ended with.
Error leaseCause(const Context& lease) {
  Status c = lease.Cause();
  return c ? kErrNoTab : c.error();
}

}  // namespace

Browser::Browser(Options o) : o_(std::move(o)) {
  if (!o_.log) const_cast<Options&>(o_).log = Logger::Default();
  if (!o_.new_id) const_cast<Options&>(o_).new_id = [] { return RandomBase32(26); };
}

// A tab of another thread is treated like one that does not exist, so callers answer kErrNoTab for
// both and a thread cannot reach foreign tabs by id.
std::shared_ptr<Browser::TabRec> Browser::find(const std::string& thread, const std::string& id) const {
  if (thread.empty()) return nullptr;
  for (const auto& t : tabs_)
    if (t->tab.id == id && t->tab.thread == thread) return t;
  return nullptr;
}

// Looks in all threads; used where only the tab's id is known, as for news about a page.
std::shared_ptr<Browser::TabRec> Browser::byID(const std::string& id) const {
  for (const auto& t : tabs_)
    if (t->tab.id == id) return t;
  return nullptr;
}

std::vector<Tab> Browser::list(const std::string& thread) const {
  std::vector<Tab> out;
  for (const auto& t : tabs_)
    if (t->tab.thread == thread) out.push_back(t->tab);
  return out;
}

// Call with mu_ held, after the change is complete, because the list is copied here.
void Browser::changed(const std::string& thread) {
  std::vector<Tab> l = list(thread);
  for (const auto& w : watchers_)
    if (w->thread == thread) w->put(l);
}

// Lists the tab first and asks the shell afterwards, outside the lock, so that news about the page
// already finds its tab by id. When the shell fails, the tab is taken out again and the shell's
// error is returned.
Result<Tab> Browser::Open(const Context& ctx, const std::string& thread, std::string_view address) {
  std::string accepted = TRY(Address(address));
  if (thread.empty()) return Fail(kErrNoTab);
  auto rec = std::make_shared<TabRec>();
  rec->tab = Tab{.id = o_.new_id(), .thread = thread, .url = accepted, .loading = true};
  rec->reopen = accepted;
  {
    MutexLock lock(mu_);
    const size_t mine =
        std::count_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->tab.thread == thread; });
    // Counted and added under one lock, so two calls at the same time cannot both take the last
    // free place.
    if (tabs_.size() >= kMaxTabs || mine >= kMaxThreadTabs) return Fail(kErrTooManyTabs);
    tabs_.push_back(rec);
    changed(thread);
  }
  if (Status st = o_.shell->Open(ctx, rec->tab.id, accepted); !st) {
    (void)Close(thread, rec->tab.id);
    return Fail(st.error());
  }
  // Read anew, since the tab may have changed or even been closed while the shell was opening it;
  // then this gives kErrNoTab.
  return GetTab(thread, rec->tab.id);
}

// The new tab goes to the thread of the tab that asked for it, with the same address check and
// limits as any other. The lock is dropped first because Open takes it itself.
Status Browser::Popup(const Context& ctx, const std::string& id, std::string_view address) {
  std::string thread;
  {
    MutexLock lock(mu_);
    auto t = byID(id);
    if (!t) return Fail(kErrNoTab);
    thread = t->tab.thread;
  }
  TRY(Open(ctx, thread, address));
  return OkStatus();
}

Result<Tab> Browser::GetTab(const std::string& thread, const std::string& id) const {
  MutexLock lock(mu_);
  auto t = find(thread, id);
  if (!t) return Fail(kErrNoTab);
  return t->tab;
}

std::vector<Tab> Browser::Tabs(const std::string& thread) const {
  MutexLock lock(mu_);
  return list(thread);
}

// Only an agent is stopped by the person's control; a plain Close works in any state. Ending the
// lease wakes actions that run or wait on the tab, and they then fail instead of going on with a
// closed page.
Status Browser::close(const std::string& thread, const std::string& id, bool by_agent) {
  {
    MutexLock lock(mu_);
    auto t = find(thread, id);
    if (!t) return Fail(kErrNoTab);
    if (by_agent && t->tab.control == kPerson) return Fail(kErrPersonTook);
    tabs_.erase(std::find(tabs_.begin(), tabs_.end(), t));
    t->end_lease(kErrNoTab);
    changed(thread);
  }
  o_.shell->Close(id);
  return OkStatus();
}

Status Browser::Close(const std::string& thread, const std::string& id) { return close(thread, id, false); }

Status Browser::CloseByAgent(const std::string& thread, const std::string& id) {
  return close(thread, id, true);
}

void Browser::CloseThread(const std::string& thread) {
  // Goes through a copy of the list, since Close takes mu_ and changes tabs_. A tab that was
  // closed meanwhile fails with kErrNoTab, which does not matter here.
  for (const Tab& t : Tabs(thread)) (void)Close(thread, t.id);
}

// Clears the agent's mark only. Tabs under the person's control stay so, and leases are left as
// they are.
void Browser::AgentGone(const std::string& thread) {
  MutexLock lock(mu_);
  for (const auto& t : tabs_)
    if (t->tab.thread == thread && t->tab.control == kAgent) t->tab.control = kNobody;
  changed(thread);
}

// Runs one agent action at a time per tab. Of two calls the second waits for the token until the
// first has returned; if the person acts meanwhile, the lease ends and both fail with
// kErrPersonTook. The action runs without mu_ and must heed the context it is given, as this is
// how it learns that it should stop.
Status Browser::Act(const Context& ctx, const std::string& thread, const std::string& id,
                    const std::function<Status(const Context&)>& action) {
  Context lease = Context::Background();
  std::shared_ptr<Queue<bool>> turn;
  {
    MutexLock lock(mu_);
    auto t = find(thread, id);
    if (!t) return Fail(kErrNoTab);
    if (t->tab.control == kPerson) return Fail(kErrPersonTook);
    // Keeps the lease of this moment. If the person takes the tab and gives it back during the
    // action, the tab has a new lease, but this one stays ended and the action still fails.
    lease = t->lease;
    turn = t->turn;
  }
  // The wait for the turn ends also with the lease.
  {
    auto [wait, stop_wait] = WithCancel(ctx);
    StopFunc unhook = lease.AfterFunc(stop_wait);
    Result<bool> got = turn->Pop(wait);
    unhook();
    stop_wait();
    if (!got) {
      // The lease is asked first: its end cancels only the inner context, so the caller's ctx
      // shows no error and the real reason would be lost.
      if (lease.Done()) return Fail(leaseCause(lease));
      if (Status ended = ctx.Err(); !ended) return ended;
      return Fail(got.error());
    }
  }
  // Set up only once the token is held. Giving one back after a failed wait could put a second
  // token into play and let two actions run together.
  ScopeGuard give_back([&] { (void)turn->TryPush(true); });
  {
    MutexLock lock(mu_);
    // The token may arrive just as the lease ends. PersonActed and close end the lease under mu_,
    // so past this check the tab is not the person's and can be marked as the agent's.
    if (lease.Done()) return Fail(leaseCause(lease));
    auto t = find(thread, id);
    if (t && t->tab.control != kAgent) {
      t->tab.control = std::string(kAgent);
      changed(thread);
    }
  }
  auto [act, stop_act] = WithCancel(ctx);
  StopFunc unhook = lease.AfterFunc(stop_act);
  Status st = action(act);
  unhook();
  stop_act();
  // Even an action that reported success counts as failed here, because the page may no longer be
  // as the action left it.
  if (lease.Done()) return Fail(leaseCause(lease));
  return st;
}

// The first sign of the person takes the tab at once, without waiting for the action that runs.
// Later signs return early, as the lease has already ended.
void Browser::PersonActed(const std::string& id) {
  MutexLock lock(mu_);
  auto t = byID(id);
  if (!t || t->tab.control == kPerson) return;
  t->tab.control = std::string(kPerson);
  t->end_lease(kErrPersonTook);
  changed(t->tab.thread);
}

Status Browser::Release(const std::string& thread, const std::string& id) {
  MutexLock lock(mu_);
  auto t = find(thread, id);
  if (!t) return Fail(kErrNoTab);
  if (t->tab.control == kPerson) {
    t->tab.control = std::string(kNobody);
    // The old lease ended when the person took over; without a new one every later Act would fail,
    // although nobody holds the tab.
    t->newLease();
    changed(thread);
  }
  return OkStatus();
}

void Browser::Changed(const std::string& id, const State& state) {
  MutexLock lock(mu_);
  auto t = byID(id);
  if (!t) return;
  t->tab.url = state.url;
  t->tab.title = state.title;
  t->tab.loading = state.loading;
  t->tab.error = state.error;
  t->tab.can_back = state.can_back;
  t->tab.can_forward = state.can_forward;
  // Only an address that would be accepted as it stands replaces reopen. A page at any other
  // address still shows in the tab, but Reattach goes back to the last good one.
  if (auto a = Address(state.url); a && *a == state.url) t->reopen = state.url;
  changed(t->tab.thread);
}

void Browser::Logged(const std::string& id, std::string_view level, std::string_view text) {
  std::string line = std::string(level) + ": " + consoleText(text);
  MutexLock lock(mu_);
  auto t = byID(id);
  if (!t) return;
  // Past kConsoleLines the oldest lines go first, so the newest are kept.
  t->console.push_back(std::move(line));
  while (t->console.size() > kConsoleLines) t->console.pop_front();
}

// Opens every listed tab in the shell again under its old id. The state is reset under the lock
// and the shell is called after it, from a copy. A tab that fails is logged and stays in the list,
// and the others still open.
void Browser::Reattach(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> again;
  {
    MutexLock lock(mu_);
    for (const auto& t : tabs_) {
      again.emplace_back(t->tab.id, t->reopen);
      t->tab.url = t->reopen;
      t->tab.loading = true;
      t->tab.error.clear();
      t->tab.can_back = t->tab.can_forward = false;
      changed(t->tab.thread);
    }
  }
  for (const auto& [id, address] : again) {
    if (Status st = o_.shell->Open(ctx, id, address); !st) {
      o_.log->Warn("browser: a tab did not open again", {{"tab", id}, {"err", st.error()}});
    }
  }
}

// The current list is put in at once, so a reader need not wait for the first change. The stop
// function may be called repeatedly, but it uses this object and so must not be first called after
// it is gone.
std::pair<Watch, std::function<void()>> Browser::WatchThread(const std::string& thread) {
  auto w = std::make_shared<Watcher>();
  w->thread = thread;
  {
    MutexLock lock(mu_);
    watchers_.push_back(w);
    w->put(list(thread));
  }
  auto stop = [this, w, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      {
        MutexLock lock(mu_);
        // Taken out before the queue is closed: lists are sent under mu_, so none can be put into
        // a closed queue.
        std::erase(watchers_, w);
      }
      w->ch->Close();
    });
  };
  return {w->ch, stop};
}

Result<std::vector<std::string>> Browser::consoleOf(const std::string& thread, const std::string& id) const {
  MutexLock lock(mu_);
  auto t = find(thread, id);
  if (!t) return Fail(kErrNoTab);
  return std::vector<std::string>(t->console.begin(), t->console.end());
}

// The loader and the ids belong together and are replaced in one step, so seenIn never pairs ids
// with another loader. A tab that is gone is ignored.
void Browser::setSeen(const std::string& thread, const std::string& id, std::string loader,
                      std::set<int64_t> ids) {
  MutexLock lock(mu_);
  auto t = find(thread, id);
  if (!t) return;
  t->seen_loader = std::move(loader);
  t->seen_ids = std::move(ids);
}

std::pair<std::string, std::set<int64_t>> Browser::seenIn(const std::string& thread,
                                                          const std::string& id) const {
  MutexLock lock(mu_);
  auto t = find(thread, id);
  // An unknown tab looks the same as one for which nothing has been recorded: an empty loader and
  // no ids.
  if (!t) return {};
  return {t->seen_loader, t->seen_ids};
}

}  // namespace varnel::desktop::browser
