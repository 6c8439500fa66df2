// The fake shell's browser: the core's tab messages carried out in a real
// headless Chromium, as the shell's window does it. "browser_open" makes a
// page target, attaches to it flattened and navigates it; "browser_cdp" runs
// the command in the tab's session; "browser_history" steps through
// Page.navigateToHistoryEntry or reloads; "browser_close" closes the target.
// It tells the core "browser_state" from the tab's navigations,
// "browser_log" from its console calls, "browser_popup" for a page target a
// tab opened, and "browser_person" when a test says so.
//
// One thread reads the link; every call is carried out on a thread of its
// own, so a command that waits (a promise that never settles) holds up no
// other. The DevTools client hands out answers and events on one reader
// thread, so the event listener waits on nothing here but the link's write
// lock, and no lock is held across a DevTools call: a listener blocked on
// such a lock keeps every answer from arriving. (A new shell's reopening
// sends its opens back to back, so one tab's page events land while the
// next tab's Target.createTarget waits for its answer.)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "testing/fakeshell/fakeshell.h"

namespace varnel::cdp {
class Client;
struct Event;
}  // namespace varnel::cdp

namespace varnel::testing {

class BrowserRelay {
 public:
  // Takes over `shell` (attached and welcomed) and the DevTools browser
  // endpoint `devtools`.
  static Result<std::unique_ptr<BrowserRelay>> Start(std::unique_ptr<FakeShell> shell,
                                                     const std::string& devtools);
  ~BrowserRelay();

  // Sends a call of the shell's and waits for the core's answer.
  Result<ShellMessage> Ask(ShellMessage m, Duration limit = seconds(30));
  Status Send(const ShellMessage& m);
  // "browser_person" for the tab.
  Status Person(const std::string& tab);
  // The tab ids this shell was asked to open, in order.
  std::vector<std::string> Opened() const;
  // Closes the link (the core sees the shell go) and stops reading.
  void Close();

 private:
  BrowserRelay() = default;
  void read();
  void serve(ShellMessage m);
  Result<RawJson> carryOut(const ShellMessage& m);
  Result<RawJson> open(const std::string& tab, const std::string& url);
  Result<std::string> sessionOf(const std::string& tab);
  void event(const cdp::Event& e);
  Status write(const ShellMessage& m);

  std::unique_ptr<FakeShell> shell_;
  std::unique_ptr<cdp::Client> cdp_;
  Mutex write_mu_;  // one line at a time on the link
  mutable Mutex mu_;
  struct TabIn {
    std::string target;
    std::string session;
  };
  std::map<std::string, TabIn> tabs_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> by_session_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> by_target_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> opened_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Queue<ShellMessage>>> asks_ VARNEL_GUARDED_BY(mu_);
  int next_ask_ VARNEL_GUARDED_BY(mu_) = 0;
  Workers calls_;
  std::thread reader_;
};

}  // namespace varnel::testing
