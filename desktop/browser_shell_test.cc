/*
 * Drives BrowserShell over a started link server, first with no shell attached and then with a
 * fake one answering from its own thread. The fake records each message's kind and raw data, so
 * the exact JSON is checked along with the results.
 */
#include "desktop/browser_shell.h"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

TEST(BrowserShell, TabRequestsBecomeShellCallsAndNoShellIsNoWindow) {
  const std::string dir = testing::MakeTempDir("tabs") + "/profile";
  profile::Profile p{.dir = dir, .title = "Varnel"};
  App app(p, *settings::Store::Open(dir), Logger::Memory(), "");
  app.link = std::make_shared<shelllink::Server>(app.LinkOptions("dev"));
  ASSERT_TRUE(app.link->Start());
  BrowserShell tabs(app.link);
  // The link is there but nobody is attached, so this error comes from the link's answer, not from
  // the check for a null link.
  EXPECT_EQ(ErrText(tabs.Open(Context::Background(), "t1", "https://x.test/")),
            "browser: Varnel's window is not open on this computer");
  tabs.Close("t1");  // dropped quietly

  auto shell = testing::FakeShell::AttachWelcomed(dir, [&] { return app.link->Attached(); });
  ASSERT_TRUE(shell);
  std::vector<std::string> seen;
  // Open, CDP and History block until they are answered, so the replies need a thread of their
  // own.
  std::jthread answers([&] {
    // One turn each for open, cdp, close and history; the Close sent before the shell attached is
    // not among them.
    for (int i = 0; i < 4; ++i) {
      auto m = (*shell)->Next();
      if (!m) return;
      seen.push_back(m->kind + " " + m->data.text);
      if (m->kind == "browser_close") continue;
      testing::ShellMessage a{.id = m->id, .kind = m->kind};
      if (m->kind == "browser_cdp") a.data = RawJson{R"({"nodeId":7})"};
      if (m->kind == "browser_history") a.error = "that tab has no page before this one";
      ASSERT_TRUE((*shell)->Send(a));
    }
  });
  EXPECT_TRUE(tabs.Open(Context::Background(), "t1", "https://x.test/"));
  RawJson result;
  EXPECT_TRUE(tabs.CDP(Context::Background(), "t1", "DOM.getDocument", RawJson{}, &result));
  EXPECT_EQ(result.text, R"({"nodeId":7})");
  tabs.Close("t1");
  EXPECT_EQ(ErrText(tabs.History(Context::Background(), "t1", 0)), "that tab has no page before this one");
  // The thread writes seen without a lock, so it must end before the list is read.
  answers.join();
  // Empty url, method and params are left out, while step is written even at 0.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(browser_open {"id":"t1","url":"https://x.test/","step":0})",
                                            R"(browser_cdp {"id":"t1","method":"DOM.getDocument","step":0})",
                                            R"(browser_close {"id":"t1","step":0})",
                                            R"(browser_history {"id":"t1","step":0})"}));

  auto news = ReadTabNews(
      RawJson{R"({"id":"t1","url":"https://x.test/","title":"X","loading":true,"can_back":true})"});
  ASSERT_TRUE(news);
  EXPECT_EQ(news->title, "X");
  EXPECT_FALSE(news->error);
  EXPECT_TRUE(ReadTabNews(RawJson{}));
  // Valid JSON, but an array where a record is needed.
  EXPECT_FALSE(ReadTabNews(RawJson{"[1]"}));
}

}  // namespace
}  // namespace varnel::desktop
