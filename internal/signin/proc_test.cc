/*
 * Checks the text helpers on fixed strings, then runs real shell scripts to check the process and
 * the link watcher. The process test follows one login from its printed link over a typed code to
 * the kill of the whole group; the watcher test lets a URLCatcher record links first and polls
 * them from a second thread.
 */
#include "internal/signin/proc.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace varnel::signin {
namespace {

TEST(Text, PlainAndLinks) {
  EXPECT_EQ(Plain("\x1b[1;32mGo to\x1b[0m \x1b]8;;x\x07here\r"), "Go to here");
  // The bracket and the quote end the two links, and the plain http one is passed over.
  EXPECT_EQ(FindLinks("open https://a.example/x?y=1) or 'https://b.example/z' http://c.example"),
            (std::vector<std::string>{"https://a.example/x?y=1", "https://b.example/z"}));
  EXPECT_EQ(HideLinks("see https://a.example/x]."), "see [link]].");
}

TEST(Proc, LinesFeedTheTailAndTheWatcherAndKillEndsTheGroup) {
  const std::string dir = varnel::testing::MakeTempDir("login");
  const std::string prog = dir + "/login";
  // The background sleep inherits both pipes and the final wait keeps the shell alive, so neither
  // stream ends until the group is killed. The link on standard error has a host that the
  // watcher's test refuses.
  varnel::testing::WriteFile(prog,
                             "#!/bin/sh\n"
                             "sleep 300 &\n"
                             "printf '\\033[1mOpen https://evil.example/a\\033[0m\\n' >&2\n"
                             "echo 'Open https://claude.ai/oauth/authorize?c=1'\n"
                             "read code\n"
                             "echo \"got [$code]\"\n"
                             "printf 'no line end'\n"
                             ": > " +
                                 dir +
                                 "/printed\n"
                                 "wait\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  LinkWatcher w([](const std::string& link) { return AuthURL(link, {"claude.ai"}); });
  Result<std::unique_ptr<Proc>> p =
      Proc::Start(Context::Background(), ProcOptions{.argv = {prog},
                                                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                     .on_out = [&](const std::string& l) { w.line(l); },
                                                     .on_err = [&](const std::string& l) { w.line(l); }});
  ASSERT_TRUE(p) << p.error().message();
  Result<std::pair<std::string, std::string>> found = w.found().Pop(Context::Background());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "https://claude.ai/oauth/authorize?c=1");
  EXPECT_EQ(found->second, "claude.ai");
  // The shell's read strips the leading blanks, hence [abc] below.
  ASSERT_TRUE((*p)->write("  abc\n"));
  ASSERT_TRUE(varnel::testing::WaitUntil([&] {
    return (*p)->lastLines(5).find("got [abc]") != std::string::npos;
  })) << (*p)->lastLines(5);
  // The kill comes once the last piece is in the pipe.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return std::filesystem::exists(dir + "/printed"); }));
  const pid_t pgid = (*p)->pgid();
  (*p)->kill();
  // kill can also return on its own time limit, so the closed latch shows that the end came within
  // it.
  EXPECT_TRUE((*p)->exited().Closed());
  EXPECT_EQ(varnel::testing::LiveInGroup(pgid), 0);
  // A last piece without a line end still counts; links never show.
  // (The two streams may interleave either way.)
  EXPECT_NE((*p)->lastLines(9).find("no line end"), std::string::npos);
  EXPECT_EQ((*p)->lastLines(9).find("https://"), std::string::npos);
  EXPECT_NE((*p)->lastLines(9).find("Open [link]"), std::string::npos);
}

TEST(LinkWatcher, TakesTheFirstLinkTheCatcherRecorded) {
  Result<std::unique_ptr<URLCatcher>> c = URLCatcher::New();
  ASSERT_TRUE(c);
  const std::string script = (*c)->env().substr(8);
  // Recorded before the polling starts, so the first round already offers the three in this order.
  for (const char* link : {"http://plain.example/", "https://one.example/", "https://two.example/"}) {
    Result<RunOutput> r = varnel::Run(Context::Background(), ProcessOptions{.argv = {script, link}});
    ASSERT_TRUE(r && r->status.Ok());
  }
  std::unique_ptr<LinkWatcher> w = LinkWatcher::ForHosts({});
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread poller([&] { w->poll(ctx, **c); });
  Result<std::pair<std::string, std::string>> found = w->found().Pop(Context::Background());
  ctx.Cancel();
  poller.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "https://one.example/");
  // The poller is joined and has offered the second https link too, so an empty queue shows that
  // it was not reported.
  EXPECT_EQ(w->found().Size(), 0u);
}

}  // namespace
}  // namespace varnel::signin
