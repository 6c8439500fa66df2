#include "internal/linkedcall/linkedcall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/link/policy.h"
#include "testing/support.h"

namespace varnel::linkedcall {
namespace {

namespace fs = std::filesystem;

TEST(LinkedCall, CappedKeepsBothEnds) {
  Capped big;
  std::string all;
  for (int i = 0; all.size() < 1000000; ++i) {
    const std::string chunk = fmt::format("line {:07d}\n", i);
    all += chunk;
    big.Write(chunk);
  }
  const auto [text, cut] = big.text();
  EXPECT_TRUE(cut);
  const std::string line = fmt::format("\n… {} bytes left out …\n", all.size() - 2 * kHalfCap);
  EXPECT_EQ(text, all.substr(0, kHalfCap) + line + all.substr(all.size() - kHalfCap));

  Capped exact;
  exact.Write(std::string(kHalfCap * 2, 'x'));
  EXPECT_EQ(exact.text(), std::make_pair(std::string(kHalfCap * 2, 'x'), false));

  // Runs of bytes that are not UTF-8 become one U+FFFD each.
  Capped odd;
  odd.Write(
      "a\xff\xfe"
      "b\xc3");
  odd.Write(
      "\xa9"
      "c\x80");
  EXPECT_EQ(odd.text(), std::make_pair(std::string("a\uFFFDbéc\uFFFD"), false));
}

TEST(LinkedCall, CallsTable) {
  Calls calls;
  for (int i = 0; i < kMaxCalls; ++i) EXPECT_TRUE(calls.take()) << i;
  EXPECT_FALSE(calls.take()) << "a ninth call";
  int stopped = 0;
  // A stop function that reaches the table again does not lock it up.
  calls.add("c1", [&] {
    ++stopped;
    calls.done("c1");
  });
  EXPECT_TRUE(calls.cancel("c1"));
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(calls.cancel("c1"));
  EXPECT_FALSE(calls.cancel("never"));
  calls.add("c2", [&] { ++stopped; });
  calls.done("c2");
  EXPECT_FALSE(calls.cancel("c2"));
  calls.give();
  EXPECT_TRUE(calls.take());
}

TEST(LinkedCall, TimeLimits) {
  for (auto [asked, got] :
       std::vector<std::pair<int, int>>{{3600, 600}, {0, 60}, {-5, 60}, {30, 30}, {600, 600}})
    EXPECT_EQ(timeLimit(asked), got) << asked;
}

TEST(LinkedCall, Environment) {
  EXPECT_EQ(
      remoteEnv("/Users/a", {"SECRET=1", "TMPDIR=/t", "PATH=/bin", "USER=a", "HOME=/elsewhere", "EMPTY="}),
      (std::vector<std::string>{"HOME=/Users/a", "TERM=dumb", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                "VARNEL_LINKED_CALL=1", "PATH=/bin", "USER=a", "TMPDIR=/t"}));
}

struct Home : ::testing::Test {
  void SetUp() override {
    home = testing::MakeTempDir() + "/home";
    fs::create_directories(home + "/.ssh");
    fs::create_directories(home + "/sub");
    fs::create_directories(home + "/~/x");
    testing::WriteFile(home + "/.ssh/id_rsa", "KEY");
    testing::WriteFile(home + "/notes.txt", "notes\n");
    fs::create_symlink(home + "/.ssh/id_rsa", home + "/innocent");
    config = testing::MakeTempDir() + "/config";
    fs::create_directories(config + "/Varnel");
    testing::WriteFile(config + "/Varnel/token", "t");
    own = ownDirs("", config);
  }
  link::RemoteCall call(std::string path, std::string dir = "", bool look_only = false) {
    return link::RemoteCall{
        .call = "c", .look_only = look_only, .dir = std::move(dir), .path = std::move(path)};
  }
  std::string home, config;
  std::vector<std::string> own;
};

TEST_F(Home, FoldersAndPaths) {
  EXPECT_EQ(*callDir(home, ""), home);
  EXPECT_EQ(*callDir(home, "~"), home);
  EXPECT_EQ(*callDir(home, "~/x"), home + "/~/x") << "a command folder is not expanded";
  EXPECT_EQ(*callDir(home, "sub/"), home + "/sub");
  EXPECT_EQ(ErrText(callDir(home, "/no/such")), "There is no folder /no/such on this device.");
  EXPECT_EQ(ErrText(callDir(home, "notes.txt")), "There is no folder " + home + "/notes.txt on this device.");
  EXPECT_EQ(ErrText(callDir("", "")), "This device has no home folder.");

  EXPECT_EQ(ErrText(filePath(home, call(""))), "Name a file.");
  EXPECT_EQ(ErrText(filePath("", call("a"))), "This device has no home folder.");
  EXPECT_EQ(*filePath(home, call("~")), home);
  EXPECT_EQ(*filePath(home, call("~/a/../b")), home + "/b");
  EXPECT_EQ(*filePath(home, call("a", "sub")), home + "/sub/a");
  EXPECT_EQ(*filePath(home, call("a", "missing")), home + "/a");
  EXPECT_EQ(*filePath(home, call("/x//y/../z/")), "/x/z");
}

TEST_F(Home, LookOnlyRefusals) {
  const auto refused = [](const std::string& what) {
    return "This link only allows looking, and never at logins, keys or Varnel's own sign-in (" + what + ").";
  };
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"cat", ".ssh/id_rsa"}, refused(".ssh/id_rsa")},
      {{"cat", "innocent"}, refused("innocent")},
      {{"head", "-n", "3", home + "/.ssh/id_rsa"}, refused(home + "/.ssh/id_rsa")},
      {{"ls", config + "/Varnel"}, refused(config + "/Varnel")},
      {{"cat", "notes.txt"}, ""},
      {{"wc", "-l", "notes.txt"}, ""},
      {{}, "Name a command."},
      {{"bash", "-c", "cat notes.txt"}, link::LookOnly({"bash"})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookOnlyRefusal(c.argv, home, home, own), c.want) << fmt::format("{}", c.argv.size());
  EXPECT_FALSE(link::LookOnly({"bash"}).empty());

  EXPECT_TRUE(secret(home + "/innocent", home, own));
  EXPECT_TRUE(secret(home + "/sub/../.ssh/id_rsa", home, own));
  EXPECT_TRUE(secret(config + "/Varnel/token", home, own));
  EXPECT_FALSE(secret(home + "/notes.txt", home, own));
  const std::vector<std::string> agent = ownDirs(home + "/sub", "");
  EXPECT_TRUE(secret(home + "/sub/file", home, agent));
}

TEST_F(Home, Reads) {
  auto text = remoteRead(call("notes.txt"), home, own);
  ASSERT_TRUE(text) << ErrText(text);
  EXPECT_EQ(EncodeJson(*text), R"({"path":")" + home + R"(/notes.txt","size":6,"content":"notes\n"})");

  testing::WriteFile(home + "/zero", std::string("a\0b", 3));
  auto binary = remoteRead(call("zero"), home, own);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->content, "");
  EXPECT_EQ(binary->size, 3);

  testing::WriteFile(home + "/big", std::string(2000000, 'b'));
  EXPECT_EQ(ErrText(remoteRead(call("big"), home, own)),
            home + "/big is 2000000 bytes; at most 1048576 are read. Use remote_exec with head or tail.");
  EXPECT_EQ(ErrText(remoteRead(call("sub"), home, own)), home + "/sub is not a file.");
  EXPECT_EQ(ErrText(remoteRead(call("nothing"), home, own)),
            home + "/nothing cannot be read: no such file or directory");
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ErrText(remoteRead(call("fifo"), home, own)), home + "/fifo is not a file.");

  // Look-only: never keys, also through a link; other files as usual.
  const std::string refused =
      "This link only allows looking, and never at logins, keys or Varnel's own sign-in (" + home +
      "/innocent).";
  EXPECT_EQ(ErrText(remoteRead(call("innocent", "", true), home, own)), refused);
  EXPECT_TRUE(remoteRead(call("innocent"), home, own)) << "a full link reads what it is asked";
  EXPECT_TRUE(remoteRead(call("notes.txt", "", true), home, own));
}

TEST_F(Home, Writes) {
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto modeOf = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto made = remoteWrite(link::RemoteCall{.path = "new.txt", .content = "hello"}, home);
  ASSERT_TRUE(made) << ErrText(made);
  EXPECT_EQ(EncodeJson(*made), R"({"path":")" + home + R"(/new.txt","size":5})");
  EXPECT_EQ(testing::ReadFile(home + "/new.txt"), "hello");
  EXPECT_EQ(modeOf(home + "/new.txt"), 0644u);

  ::chmod((home + "/notes.txt").c_str(), 0600);
  ASSERT_TRUE(remoteWrite(link::RemoteCall{.path = "~/notes.txt", .content = "new"}, home));
  EXPECT_EQ(testing::ReadFile(home + "/notes.txt"), "new");
  EXPECT_EQ(modeOf(home + "/notes.txt"), 0600u) << "an existing file keeps its permissions";

  // Onto a link: refused, the link and what it leads to left alone.
  EXPECT_EQ(ErrText(remoteWrite(link::RemoteCall{.path = "innocent", .content = "x"}, home)),
            home + "/innocent is not a plain file; it was left alone.");
  EXPECT_TRUE(fs::is_symlink(home + "/innocent"));
  EXPECT_EQ(testing::ReadFile(home + "/.ssh/id_rsa"), "KEY");
  EXPECT_EQ(ErrText(remoteWrite(link::RemoteCall{.path = "sub", .content = "x"}, home)),
            home + "/sub is not a plain file; it was left alone.");
  EXPECT_EQ(ErrText(remoteWrite(link::RemoteCall{.path = "none/a", .content = "x"}, home)),
            "There is no folder " + home + "/none on this device.");
  EXPECT_EQ(
      ErrText(remoteWrite(link::RemoteCall{.look_only = true, .path = "new.txt", .content = "x"}, home)),
      "This link only allows looking, and never at logins, keys or Varnel's own sign-in (" + home +
          "/new.txt).");
  EXPECT_EQ(
      ErrText(remoteWrite(link::RemoteCall{.path = "huge", .content = std::string(kMaxFile + 1, 'h')}, home)),
      "At most 1048576 bytes are written in one call.");
  EXPECT_EQ(names(), (std::vector<std::string>{".ssh", "innocent", "new.txt", "notes.txt", "sub", "~"}))
      << "nothing temporary is left";
}

}  // namespace
}  // namespace varnel::linkedcall

namespace varnel::linkedcall {
namespace {

struct Exec : Home {
  void SetUp() override {
    Home::SetUp();
    m.home = home;
    m.core_env = {"PATH=" + std::string(std::getenv("PATH")), "SECRET=s", "USER=u"};
    m.own = own;
    m.calls = &calls;
  }
  Result<link::ExecResult> run(link::RemoteCall c, const Context& ctx = Context::Background()) {
    if (c.call.empty()) c.call = "c1";
    return remoteExec(ctx, c, m);
  }
  Calls calls;
  Machine m;
};

TEST_F(Exec, OutputStatusAndFolder) {
  auto big = run({.command = "yes 0123456789abcde | head -c 1000000; echo err >&2; exit 3"});
  ASSERT_TRUE(big) << ErrText(big);
  EXPECT_EQ(big->exit_code, 3);
  EXPECT_TRUE(big->cut);
  EXPECT_FALSE(big->timed_out);
  EXPECT_EQ(big->dir, home);
  std::string all;
  while (all.size() < 1000000) all += "0123456789abcde\n";
  all.resize(1000000);
  all += "err\n";
  EXPECT_EQ(big->output, all.substr(0, kHalfCap) +
                             fmt::format("\n… {} bytes left out …\n", all.size() - 2 * kHalfCap) +
                             all.substr(all.size() - kHalfCap));

  auto order = run({.argv = {"sh", "-c", "echo a; echo b >&2; echo c"}, .dir = "sub"});
  ASSERT_TRUE(order);
  EXPECT_EQ(order->output, "a\nb\nc\n");
  EXPECT_EQ(order->dir, home + "/sub");
  EXPECT_EQ(order->exit_code, 0);

  auto signalled = run({.command = "kill -9 $$"});
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->exit_code, -1);

  auto env = run({.argv = {"env"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->output, "HOME=" + home +
                             "\nTERM=dumb\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\nVARNEL_LINKED_CALL=1\nPATH=" +
                             std::getenv("PATH") + "\nUSER=u\n");
  auto input = run({.command = "cat; echo end"});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->output, "end\n") << "no standard input";
}

TEST_F(Exec, Refusals) {
  EXPECT_EQ(ErrText(run({})), "Name a command.");
  EXPECT_EQ(ErrText(run({.command = "cat .ssh/id_rsa", .look_only = true})), "Name a command.")
      << "a look-only call never reaches a shell";
  EXPECT_EQ(
      ErrText(run({.argv = {"cat", ".ssh/id_rsa"}, .look_only = true})),
      "This link only allows looking, and never at logins, keys or Varnel's own sign-in (.ssh/id_rsa).");
  EXPECT_EQ(ErrText(run({.argv = {"rm", "notes.txt"}, .look_only = true})),
            link::LookOnly({"rm", "notes.txt"}));
  EXPECT_TRUE(fs::exists(home + "/notes.txt"));
  auto looked = run({.argv = {"cat", "notes.txt"}, .look_only = true});
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->output, "notes\n");
  EXPECT_EQ(ErrText(run({.command = "true", .dir = "/no/such"})),
            "There is no folder /no/such on this device.");
  EXPECT_TRUE(ErrText(run({.argv = {"/no/such/program"}})).starts_with("The command could not start: "));
}

// A cancelled call takes its whole session with it, grandchildren too.
TEST_F(Exec, CancelEndsTheWholeCall) {
  const std::string pid_file = home + "/pid";
  std::optional<Result<link::ExecResult>> got;
  std::thread t(
      [&] { got = run({.call = "long", .command = "sleep 1000 & echo $! > " + pid_file + "; wait"}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const pid_t grandchild = std::stoi(testing::ReadFile(pid_file));
  EXPECT_TRUE(calls.cancel("long"));
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ErrText(*got), "The call was stopped.");
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(grandchild); }));
  EXPECT_FALSE(calls.cancel("long"));

  // The request's own end stops it the same way.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t2(
      [&] { got = run({.call = "other", .command = "echo > " + home + "/started; exec sleep 1000"}, ctx); });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(home + "/started"); }));
  cancel();
  t2.join();
  EXPECT_EQ(ErrText(*got), "The call was stopped.");
}

TEST_F(Exec, TimeLimitKillsAndAnswers) {
  FakeClock clock;
  m.clock = &clock;
  std::optional<Result<link::ExecResult>> got;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    got = run({.command = "echo before; echo > " + home + "/started; exec sleep 1000", .timeout = 3600});
    ended = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(home + "/started"); }));
  clock.Advance(seconds(599));
  EXPECT_FALSE(ended) << "a limit of 3600 s is 600 s";
  clock.Advance(seconds(1));
  t.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << ErrText(*got);
  EXPECT_TRUE((*got)->timed_out);
  EXPECT_EQ((*got)->exit_code, -1);
  EXPECT_EQ((*got)->output, "before\n");
  EXPECT_EQ((*got)->millis, 600000);
}

}  // namespace
}  // namespace varnel::linkedcall
