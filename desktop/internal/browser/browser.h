// The core's registry of the session browser's tabs. The tabs live in the
// shell's window; the registry knows which exist, to which session thread
// each belongs, the window's latest report of each, who controls each (an
// agent, the person or nobody), its console lines and the marks of its last
// accessibility snapshot. Every page command reaches a tab through the
// registry's Shell.
//
// The person always comes before agents: PersonActed ends the tab's lease,
// which cancels the agent action running on it and refuses later ones until
// Release gives a fresh lease.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"

namespace varnel::net {
class Router;
}

namespace varnel::desktop::browser {

// The browser's refusals; callers compare against them with Is.
extern const Error kErrNoTab;        // "browser: there is no such tab in this session"
extern const Error kErrPersonTook;   // "browser: the person took control of this tab; ..."
extern const Error kErrTooManyTabs;  // "browser: too many tabs are open; close one first (browser_close)"
extern const Error kErrOnlyWeb;      // "browser: only http, https and about:blank addresses open here, ..."
extern const Error kErrNoWindow;     // "browser: Varnel's window is not open on this computer"
extern const Error kErrPageSlow;     // "browser: the page did not answer in time; ..."

// Who controls a tab: "agent", "person", or "" for nobody.
using Control = std::string;
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kPerson = "person";
inline constexpr std::string_view kNobody = "";

inline constexpr size_t kMaxTabs = 24;
inline constexpr size_t kMaxThreadTabs = 8;
inline constexpr size_t kConsoleLines = 100;
inline constexpr size_t kConsoleText = 1000;

// One tab as callers see it: always a copy.
struct Tab {
  std::string id;
  std::string thread;
  std::string url;
  std::string title;
  bool loading = false;
  std::string error;
  Control control;
  bool can_back = false;
  bool can_forward = false;
};
VARNEL_RECORD(Tab, FIELD(id), FIELD(thread), FIELD(url), FIELD(title), FIELD(loading), FIELD_OMIT(error),
              FIELD(control), FIELD(can_back), FIELD(can_forward));

// The window's report of a tab.
struct State {
  std::string url;
  std::string title;
  bool loading = false;
  std::string error;
  bool can_back = false;
  bool can_forward = false;
};
VARNEL_RECORD(State, FIELD(url), FIELD(title), FIELD(loading), FIELD_OMIT(error), FIELD(can_back),
              FIELD(can_forward));

// The window's tab operations. While no window is connected, or it goes
// away before answering, each operation that answers returns kErrNoWindow;
// a context that ends first gives the context's error.
class Shell {
 public:
  virtual ~Shell() = default;
  // Runs one DevTools command in the tab; its result goes into `result`
  // when given. Empty params are sent as {}.
  virtual Status CDP(const Context& ctx, const std::string& tab, const std::string& method,
                     const RawJson& params, RawJson* result) = 0;
  // Tells the window to close the tab; nothing is awaited.
  virtual void Close(const std::string& tab) = 0;
  // Steps the tab's history: -1 back, 0 reload, 1 forward.
  virtual Status History(const Context& ctx, const std::string& tab, int step) = 0;
  // The window shows a tab with this id at this address (also a known tab
  // again in a new window).
  virtual Status Open(const Context& ctx, const std::string& tab, const std::string& address) = 0;
};

struct Options {
  std::shared_ptr<Shell> shell;  // required
  std::shared_ptr<Logger> log;   // the default logger when empty
  // A fresh, unguessable tab id; 26 random base32 characters when empty.
  std::function<std::string()> new_id;
  // The clock of the page operations' polling; the real one when null.
  const Clock* clock = nullptr;
};

// The address rule: the accepted address (the trimmed text with any added
// scheme), or kErrOnlyWeb.
Result<std::string> Address(std::string_view text);

// `s` with every byte that is not part of valid UTF-8 dropped.
std::string DropBadUtf8(std::string_view s);

// A browser error's text without its "browser: " prefix, as an agent reads
// it in a tool's answer.
std::string_view WithoutPrefix(const Error& err);
// An error as a sentence for people: the prefix and " (browser_close)"
// dropped, the first character upper-cased, a full stop added.
std::string Words(const Error& err);

using Watch = std::shared_ptr<Queue<std::vector<Tab>>>;

// The lock order: mu_, then a watcher's queue. No Shell operation is called
// with mu_ held.
class Browser {
 public:
  explicit Browser(Options o);
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<Tab> Open(const Context& ctx, const std::string& thread, std::string_view address);
  // A page in tab `id` asked for a new window: a tab in the same thread.
  Status Popup(const Context& ctx, const std::string& id, std::string_view address);
  Result<Tab> GetTab(const std::string& thread, const std::string& id) const;
  std::vector<Tab> Tabs(const std::string& thread) const;
  Status Close(const std::string& thread, const std::string& id);
  // As Close, refused with kErrPersonTook while the person has the tab.
  Status CloseByAgent(const std::string& thread, const std::string& id);
  void CloseThread(const std::string& thread);
  // The thread's last tool grant went: its agent tabs go to nobody.
  void AgentGone(const std::string& thread);
  // Runs one agent action on the tab, one at a time per tab; the action's
  // context ends when the person takes the tab or the tab goes.
  Status Act(const Context& ctx, const std::string& thread, const std::string& id,
             const std::function<Status(const Context&)>& action);
  void PersonActed(const std::string& id);
  Status Release(const std::string& thread, const std::string& id);
  void Changed(const std::string& id, const State& state);
  void Logged(const std::string& id, std::string_view level, std::string_view text);
  // Opens every tab again in a new window, one after the other.
  void Reattach(const Context& ctx);
  // The thread's tab lists, the current one first, only the newest kept;
  // the function stops the watch (a second call does nothing).
  std::pair<Watch, std::function<void()>> WatchThread(const std::string& thread);

  // The window's event stream and the person's POST routes.
  void Routes(net::Router& router);

  Shell& shell() const { return *o_.shell; }
  Logger& log() const { return *o_.log; }
  const Clock& clock() const { return o_.clock ? *o_.clock : RealClock(); }

  // For the page operations and the tools.
  Result<std::vector<std::string>> consoleOf(const std::string& thread, const std::string& id) const;
  void setSeen(const std::string& thread, const std::string& id, std::string loader, std::set<int64_t> ids);
  std::pair<std::string, std::set<int64_t>> seenIn(const std::string& thread, const std::string& id) const;

 private:
  struct TabRec;
  struct Watcher;

  std::shared_ptr<TabRec> find(const std::string& thread, const std::string& id) const VARNEL_REQUIRES(mu_);
  std::shared_ptr<TabRec> byID(const std::string& id) const VARNEL_REQUIRES(mu_);
  std::vector<Tab> list(const std::string& thread) const VARNEL_REQUIRES(mu_);
  void changed(const std::string& thread) VARNEL_REQUIRES(mu_);
  Status close(const std::string& thread, const std::string& id, bool by_agent);

  const Options o_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<TabRec>> tabs_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Watcher>> watchers_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::desktop::browser
