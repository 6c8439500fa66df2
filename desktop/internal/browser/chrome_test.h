// The browser's Shell over a real headless Chromium, as the shell relays
// it: a tab is a page target with a flattened session; its page events come
// back as the shell's tab news (state, console lines, popups).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/internal/browser/browser.h"
#include "desktop/internal/browser/pages_test.h"
#include "internal/base/json.h"
#include "internal/cdp/client.h"
#include "internal/net/server.h"
#include "testing/chromium.h"
#include "testing/fakeshell/devtools.h"

namespace varnel::desktop::browser::testchrome {

using testing::devtools::Attached;
using testing::devtools::ConsoleCall;
using testing::devtools::FrameNav;
using testing::devtools::History;
using testing::devtools::Target;

// Keeps two maps that mirror each other: from the browser's tab id to its target and session, used
// for commands, and from the session back to the tab id, used for events. Commands come from the
// callers' threads and events from the client's reader, so mu_ guards the maps and is released
// before any call to the client or the Browser.
class ChromeShell : public Shell {
 public:
  explicit ChromeShell(const std::string& devtools) {
    // Events may arrive before client_ is set; event() does not use client_ and drops everything
    // until Tell has given it a Browser. A failed dial leaves client_ null, which Up() reports.
    auto c = cdp::Client::Dial(Context::Background(), devtools, [this](const cdp::Event& e) { event(e); });
    if (c) client_ = std::move(*c);
  }
  // The client goes first: its reader calls event() until it has stopped.
  ~ChromeShell() override { client_.reset(); }
  bool Up() const { return client_ != nullptr; }
  // The Browser takes the shell when it is built, so the link back has to be made afterwards. Null
  // cuts it again and later events are dropped.
  void Tell(Browser* b) {
    MutexLock lock(mu_);
    b_ = b;
  }
  // Makes every call fail as with no window.
  void SetGone(bool gone) {
    MutexLock lock(mu_);
    gone_ = gone;
  }

  Status CDP(const Context& ctx, const std::string& tab, const std::string& method, const RawJson& params,
             RawJson* result) override {
    // Counts attempts, including those that fail below. Open and Close talk to the client directly
    // and are not counted.
    ++calls_;
    std::string session = TRY(sessionOf(tab));
    RawJson out = TRY(client_->Call(ctx, method, params, session));
    // Callers that do not need the answer pass null.
    if (result) *result = std::move(out);
    return OkStatus();
  }
  void Close(const std::string& tab) override {
    // The target is copied out and the lock released before the call: the reader that delivers the
    // answer may itself be waiting for mu_ in event().
    std::string target;
    {
      MutexLock lock(mu_);
      auto it = tabs_.find(tab);
      if (it == tabs_.end()) return;
      target = it->second.first;
      tabs_.erase(it);
    }
    (void)client_->Call(Context::Background(), "Target.closeTarget",
                        RawJson{EncodeJson(Target{.targetId = target})});
  }
  Status History(const Context& ctx, const std::string& tab, int step) override {
    if (step == 0) return CDP(ctx, tab, "Page.reload", {}, nullptr);
    RawJson raw;
    TRY(CDP(ctx, tab, "Page.getNavigationHistory", {}, &raw));
    // The qualified name is needed because inside this class History means the method.
    testchrome::History h = TRY(DecodeJson<testchrome::History>(raw.text));
    const int64_t at = h.currentIndex + step;
    // A step past either end does nothing and is no error: at index 2 of 3 entries, a step of 1
    // gives 3 and is ignored.
    if (at < 0 || at >= static_cast<int64_t>(h.entries.size())) return OkStatus();
    return CDP(ctx, tab, "Page.navigateToHistoryEntry",
               RawJson{"{\"entryId\":" + std::to_string(h.entries[at].id) + "}"}, nullptr);
  }
  Status Open(const Context& ctx, const std::string& tab, const std::string& address) override {
    {
      // Checked here because the calls below bypass sessionOf, where the other commands find out.
      MutexLock lock(mu_);
      if (gone_) return Fail(kErrNoWindow);
    }
    // The target starts blank and the address is loaded last. Otherwise the page could navigate
    // and log before the events are enabled, and its first news would be lost.
    RawJson t = TRY(client_->Call(ctx, "Target.createTarget", RawJson{R"({"url":"about:blank"})"}));
    Target target = TRY(DecodeJson<Target>(t.text));
    RawJson a = TRY(client_->Call(ctx, "Target.attachToTarget",
                                  RawJson{R"({"flatten":true,"targetId":)" + Quoted(target.targetId) + "}"}));
    Attached att = TRY(DecodeJson<Attached>(a.text));
    {
      // Filled before the events are enabled, since event() drops those of a session it does not
      // know.
      MutexLock lock(mu_);
      tabs_[tab] = {target.targetId, att.sessionId};
      sessions_[att.sessionId] = tab;
    }
    TRY(client_->Call(ctx, "Page.enable", {}, att.sessionId));
    TRY(client_->Call(ctx, "Runtime.enable", {}, att.sessionId));
    TRY(client_->Call(ctx, "Page.navigate", RawJson{"{\"url\":" + Quoted(address) + "}"}, att.sessionId));
    return OkStatus();
  }

  // How many DevTools commands the browser sent.
  int Calls() const { return calls_; }

  // Returns a JSON string literal with its quotes, ready to be pasted into hand-written
  // parameters.
  static std::string Quoted(const std::string& s) {
    std::string out;
    json_detail::AppendString(out, s);
    return out;
  }

 private:
  Result<std::string> sessionOf(const std::string& tab) {
    MutexLock lock(mu_);
    if (gone_) return Fail(kErrNoWindow);
    auto it = tabs_.find(tab);
    if (it == tabs_.end()) return Fail(Error("shell: no such tab"));
    return it->second.second;
  }

  // Runs on the client's reader. The tab id and the Browser are copied under the lock and used
  // after it, so the Browser may call back into this shell without blocking on mu_.
  void event(const cdp::Event& e) {
    Browser* b;
    std::string tab;
    {
      MutexLock lock(mu_);
      b = b_;
      auto it = sessions_.find(e.sessionId);
      if (it == sessions_.end() || !b) return;
      tab = it->second;
    }
    if (e.method == "Runtime.consoleAPICalled") {
      auto call = DecodeJson<ConsoleCall>(e.params.text);
      if (!call) return;
      b->Logged(tab, call->type, testing::devtools::ConsoleText(*call));
    } else if (e.method == "Page.frameNavigated") {
      auto nav = DecodeJson<FrameNav>(e.params.text);
      // A frame with a parent is a subframe; its navigation must not replace the tab's address.
      if (!nav || !nav->frame.parentId.empty()) return;
      b->Changed(tab, State{.url = nav->frame.url, .loading = true});
    }
  }

  std::unique_ptr<cdp::Client> client_;
  // Atomic because commands are sent from server threads while a test reads the count.
  std::atomic<int> calls_ = 0;
  Mutex mu_;
  Browser* b_ VARNEL_GUARDED_BY(mu_) = nullptr;
  bool gone_ VARNEL_GUARDED_BY(mu_) = false;
  // Tab id to target id and session id, in that order.
  std::map<std::string, std::pair<std::string, std::string>> tabs_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> sessions_ VARNEL_GUARDED_BY(mu_);
};

// A real headless Chromium behind a ChromeShell, a Browser on it and the
// loopback test pages; skipped where chromium is not installed.
class WithChrome : public ::testing::Test {
 protected:
  // Each step needs the one before: Chromium, the shell connected to it, the Browser on the shell,
  // then the link back. A skip returns from this function alone, so a derived SetUp must check for
  // it.
  void SetUp() override {
    if (!varnel::testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    std::string why;
    chrome_ = varnel::testing::Chromium::Start(&why);
    ASSERT_TRUE(chrome_) << why;
    shell_ = std::make_shared<ChromeShell>(chrome_->DevToolsURL());
    ASSERT_TRUE(shell_->Up());
    b_ = std::make_unique<Browser>(Options{.shell = shell_});
    shell_->Tell(b_.get());
    pages_ = ServePages();
    ASSERT_TRUE(pages_);
  }
  void TearDown() override {
    // The Browser is destroyed before the shell, whose reader may still bring events; with the
    // pointer cleared they are dropped. After a skip there is no shell to tell.
    if (shell_) shell_->Tell(nullptr);
  }
  std::string url(const std::string& path) { return "127.0.0.1:" + std::to_string(pages_->Port()) + path; }

  // One limit of 60 s for the whole test, counted from the fixture's construction and so including
  // the start of Chromium.
  ScopedContext ctx_{WithTimeout(Context::Background(), seconds(60))};
  // Declared first and so destroyed last, after the shell connected to it.
  std::unique_ptr<varnel::testing::Chromium> chrome_;
  std::shared_ptr<ChromeShell> shell_;
  std::unique_ptr<Browser> b_;
  std::unique_ptr<net::HttpServer> pages_;
};

}  // namespace varnel::desktop::browser::testchrome
