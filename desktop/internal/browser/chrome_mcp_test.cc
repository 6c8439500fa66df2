// An agent on the MCP SDK drives a real headless Chromium through the
// browser MCP server, while the person acts through the window's routes.
#include <gtest/gtest.h>

#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/browser/mcp.h"
#include "desktop/internal/browser/pages_test.h"
#include "internal/net/http.h"
#include "testing/mcp_agent.h"
#include "testing/support.h"

namespace varnel::desktop::browser {
namespace {

// Notes the methods sent, then passes every call on.
class Watching : public Shell {
 public:
  explicit Watching(std::shared_ptr<Shell> inner) : inner_(std::move(inner)) {}
  // Asked from the test's thread while commands arrive on others, hence the lock.
  bool Sent(const std::string& method) const {
    MutexLock lock(mu_);
    return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
  }
  Status CDP(const Context& ctx, const std::string& tab, const std::string& method, const RawJson& params,
             RawJson* result) override {
    {
      // The lock covers only the note. A command can last as long as the script it runs, and
      // holding the lock through it would block Sent and the other commands, the one that stops
      // the script among them.
      MutexLock lock(mu_);
      methods_.push_back(method);
    }
    return inner_->CDP(ctx, tab, method, params, result);
  }
  void Close(const std::string& tab) override { inner_->Close(tab); }
  Status History(const Context& ctx, const std::string& tab, int step) override {
    return inner_->History(ctx, tab, step);
  }
  Status Open(const Context& ctx, const std::string& tab, const std::string& address) override {
    return inner_->Open(ctx, tab, address);
  }

 private:
  std::shared_ptr<Shell> inner_;
  mutable Mutex mu_;
  std::vector<std::string> methods_ VARNEL_GUARDED_BY(mu_);
};

using Said = varnel::testing::McpSaid;

// Gives the first ref after `what` in a snapshot's outline: `button "Pay" [ref=12]` asked for
// `button "Pay"` gives 12. The 5 is the length of "[ref=". Empty when `what` is not there.
std::string refOf(const std::string& outline, const std::string& what) {
  size_t at = outline.find(what);
  if (at == std::string::npos) return "";
  size_t ref = outline.find("[ref=", at);
  return outline.substr(ref + 5, outline.find(']', ref) - ref - 5);
}

TEST(ChromeMcp, AnAgentOnTheSdkAndThePersonShareATab) {
  if (!varnel::testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  if (!varnel::testing::HaveNodeModule("@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed";
  std::string why;
  auto chrome = varnel::testing::Chromium::Start(&why);
  ASSERT_TRUE(chrome) << why;
  auto chrome_shell = std::make_shared<testchrome::ChromeShell>(chrome->DevToolsURL());
  ASSERT_TRUE(chrome_shell->Up());
  // The wrapper sits between the registry and Chromium so that the test can wait for a given
  // command to be sent.
  auto shell = std::make_shared<Watching>(chrome_shell);
  Browser b(Options{.shell = shell});
  chrome_shell->Tell(&b);
  auto pages = ServePages();
  ASSERT_TRUE(pages);
  // Has no scheme on purpose: the address rule adds http for a loopback host.
  const std::string form = "127.0.0.1:" + std::to_string(pages->Port()) + "/form";
  auto router = std::make_shared<net::Router>();
  b.Routes(*router);
  auto window =
      net::HttpServer::Listen("127.0.0.1", 0, [router](net::Exchange& ex) { ex.Serve(*router, 64 << 10); });
  ASSERT_TRUE(window);
  net::HttpClient http;
  // Posts as the window does for the person and gives the HTTP status, or 0 when no answer came.
  auto route = [&](const std::string& name, const std::string& body) {
    auto r = http.Do(Context::Background(), {.method = "POST",
                                             .url = "http://127.0.0.1:" + std::to_string((*window)->Port()) +
                                                    "/desktop/api/browser/" + name,
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = body});
    return r ? r->status : 0;
  };

  MCP mcp(b, seconds(15));
  ASSERT_TRUE(mcp.Start());
  auto [entry, release] = mcp.Grant("th");
  varnel::testing::McpAgent agent;
  ASSERT_TRUE(agent.Start(entry.text, &why)) << why;
  EXPECT_EQ(agent.tools(), 15);

  Said opened = agent.Call(1, "browser_open", R"({"url":")" + form + R"("})");
  ASSERT_TRUE(opened.text.starts_with("Opened tab ")) << opened.text << opened.failed;
  // "Opened tab " is 11 characters long, and the id runs from there to the first full stop.
  const std::string tab = opened.text.substr(11, opened.text.find('.') - 11);
  // A JSON object left open: each call adds its own fields and the closing brace.
  const std::string on = R"({"tab":")" + tab + R"(")";
  EXPECT_EQ(agent.Call(2, "browser_wait", on + R"(,"text":"Pay"})").text, "The page shows it.");
  Said snap = agent.Call(3, "browser_snapshot", on + "}");
  EXPECT_TRUE(snap.text.starts_with(kPageNotice)) << snap.text;
  EXPECT_NE(snap.text.find("- RootWebArea \"Shop\""), std::string::npos) << snap.text;
  const std::string pay = refOf(snap.text, "button \"Pay\"");
  ASSERT_FALSE(pay.empty()) << snap.text;
  EXPECT_EQ(agent.Call(4, "browser_click", on + R"(,"ref":")" + pay + R"("})").text, "Clicked.");
  EXPECT_EQ(agent.Call(5, "browser_wait", on + R"(,"text":"Thank you"})").text, "The page shows it.");
  EXPECT_NE(agent.Call(6, "browser_snapshot", on + "}").text.find("\"Paid\""), std::string::npos);
  // This ref dates from the snapshot of call 3. The click has changed the page and call 6 has
  // taken a newer snapshot, so the old ref has to be refused, not matched to some other element.
  Said stale = agent.Call(7, "browser_click", on + R"(,"ref":")" + pay + R"("})");
  EXPECT_TRUE(stale.error);
  EXPECT_EQ(stale.text, "that ref is not from this page; take a new snapshot and use a ref from it");

  // The person moves the tab while the agent awaits a promise that never
  // settles: the agent is told, and the script is stopped.
  auto [watch, stop] = b.WatchThread("th");
  // Send does not wait for the answer, which comes only after the person acts below; Wait(8)
  // collects it. The raw string needs its j delimiter because the script contains a parenthesis
  // followed by a quote, which would end a plain one.
  ASSERT_TRUE(agent.Send(8, "browser_evaluate", on + R"j(,"expression":"new Promise(() => {})"})j"));
  // The tab is the agent's already; go once the script runs in the page.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return shell->Sent("Runtime.evaluate"); }));
  // Drops the lists queued so far, so that those read after the person's move are newer than this
  // point.
  while (watch->TryPop()) {
  }
  EXPECT_EQ(route("go", R"({"thread":"th","id":")" + tab + R"(","url":")" + form + R"("})"), 204);
  Said took = agent.Wait(8);
  EXPECT_TRUE(took.error);
  EXPECT_EQ(took.text,
            "the person took control of this tab; wait until they give it back, then take a new snapshot");
  bool saw_person = false;
  while (auto list = watch->TryPop()) saw_person = saw_person || (*list)[0].control == "person";
  EXPECT_TRUE(saw_person || b.GetTab("th", tab)->control == "person");
  // Polled, because the command that stops the script may be sent after the agent already has its
  // answer.
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return shell->Sent("Runtime.terminateExecution"); }));

  // Reads go on; actions wait for the person's release.
  EXPECT_EQ(agent.Call(9, "browser_wait", on + R"(,"text":"Pay"})").text, "The page shows it.");
  // The person's move loaded the form anew, so a new snapshot is needed for a usable ref. It is
  // taken while the person has the tab, and its ref still works after the release.
  Said again = agent.Call(10, "browser_snapshot", on + "}");
  EXPECT_FALSE(again.error);
  const std::string field = refOf(again.text, "textbox \"Name\"");
  ASSERT_FALSE(field.empty()) << again.text;
  Said refused = agent.Call(11, "browser_type", on + R"(,"ref":")" + field + R"(","text":"Ada"})");
  // The same sentence as for the interrupted script: an action refused at the start and one
  // cancelled midway read alike to the agent.
  EXPECT_EQ(refused.text, took.text);
  EXPECT_EQ(route("release", R"({"thread":"th","id":")" + tab + R"("})"), 204);
  EXPECT_EQ(agent.Call(12, "browser_type", on + R"(,"ref":")" + field + R"(","text":"Ada"})").text, "Typed.");
  Said pic = agent.Call(13, "browser_screenshot", on + R"(,"ref":")" + field + R"("})");
  EXPECT_EQ(pic.text, "Here is the picture.");
  EXPECT_EQ(pic.images, 1);
  stop();
  release();
  mcp.Close();
  // The registry is declared after the shell and so is destroyed first; the shell must let go of
  // its pointer before that.
  chrome_shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop::browser
