#include "desktop/internal/shelllink/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/queue.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop::shelllink {
namespace {

using testing::FakeShell;
using testing::ShellMessage;
using testing::WaitUntil;

// A delegate that counts what the link tells it; "echo" answers with its
// data and "block" waits until the test lets it go.
struct Counting : Delegate {
  RawJson Welcome() override { return welcome; }
  bool NotifyOn() override { return notify; }
  void OnReplace() override { replaced.fetch_add(1); }
  Result<RawJson> Handle(const Message& m) override {
    handled.fetch_add(1);
    if (m.kind == "echo") return m.data;
    if (m.kind == "block") {
      (void)block.Wait(Context::Background());  // ends only when the test closes it
      detached_after_block.store(detached.load());
      return RawJson{};
    }
    return Failf("the core does not know that message");
  }
  void OnStop(const Message&) override { stops.fetch_add(1); }
  void OnAttach() override { attached.fetch_add(1); }
  void OnDetach() override { detached.fetch_add(1); }

  RawJson welcome;
  bool notify = false;
  std::atomic<int> handled{0}, replaced{0}, detached{0}, attached{0}, stops{0};
  std::atomic<int> detached_after_block{-1};
  Latch block;
};

struct Link : Counting {
  explicit Link(Options o = {}, RawJson shell = {}, bool notify_on = false)
      : dir(testing::MakeTempDir("link") + "/profile") {
    welcome = std::move(shell);
    notify = notify_on;
    o.dir = dir;
    o.version = "1.2.3";
    o.log = log;
    o.delegate = this;
    server = std::make_unique<Server>(std::move(o));
    EXPECT_TRUE(server->Start());
  }
  ~Link() { server->Join(); }

  std::unique_ptr<FakeShell> attach() {
    auto s = FakeShell::AttachWelcomed(dir, [&] { return server->Attached(); });
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::string dir;
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Server> server;
};

TEST(ShellLink, StateFileProbeAndLeave) {
  Link l;
  std::string text = *ReadFile(l.dir + "/core.json");
  State st = l.server->state();
  EXPECT_EQ(text, "{\"addr\":\"" + st.addr + "\",\"secret\":\"" + st.secret +
                      "\",\"pid\":" + std::to_string(getpid()) + ",\"version\":\"1.2.3\"}");
  EXPECT_EQ(st.secret.size(), 52u);
  EXPECT_EQ(st.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_TRUE(st.addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(std::filesystem::status(l.dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(Running(l.dir));
  EXPECT_EQ(l.handled.load(), 0);
  l.server->Leave();
  EXPECT_FALSE(std::filesystem::exists(l.dir + "/core.json"));
  EXPECT_FALSE(Running(l.dir));
  EXPECT_FALSE(Running(testing::MakeTempDir("none")));
}

TEST(ShellLink, BadFirstLinesAreClosedSilently) {
  Options o;
  o.first_line_time = milliseconds(300);
  Link l(std::move(o));
  std::string secret = l.server->state().secret;
  struct Case {
    const char* name;
    std::string text;
  };
  std::string wrong = secret;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"wrong secret", "{\"secret\":\"" + wrong + "\"}\n"},
      {"short secret", "{\"secret\":\"" + secret.substr(1) + "\"}\n"},
      {"not json", "hello\n"},
      {"too long", "{\"secret\":\"" + secret + "\",\"x\":\"" + std::string(4096, 'x') + "\"}\n"},
      {"late", ""},
      {"no line end", "{\"secret\":\"" + secret + "\"}"},
  };
  for (const Case& c : cases) {
    auto s = FakeShell::Connect(l.server->state().addr);
    ASSERT_TRUE(s);
    if (!c.text.empty()) {
      ASSERT_TRUE((*s)->Write(c.text));
    }
    int sent = -1;
    EXPECT_TRUE((*s)->WaitClosed(seconds(10), &sent)) << c.name;
    EXPECT_EQ(sent, 0) << c.name;
  }
  EXPECT_FALSE(l.server->Attached());
  EXPECT_EQ(l.attached.load(), 0);
}

// Connections that never send their first line cannot keep the shell out:
// at the bound the oldest of them gives way to a newcomer, an attached shell
// never does.
TEST(ShellLink, SilentConnectionsGiveWayToTheShell) {
  FakeClock clock;  // never advanced while the silent ones come and go
  Options o;
  o.clock = &clock;
  Link l(std::move(o));
  const std::string addr = l.server->state().addr;
  constexpr int kSilent = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::vector<std::thread> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.emplace_back([&] {
      while (!stop.load()) {
        auto s = FakeShell::Connect(addr);
        if (!s) continue;
        connects.fetch_add(1);
        while (!stop.load() && !(*s)->WaitClosed(milliseconds(50))) {
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return connects.load() >= 2 * kSilent; }));

  constexpr int kTries = 20;
  int attached = 0;
  for (int i = 0; i < kTries; ++i) {
    // A shell whose thread did not run between its connect and its first
    // line (a busy machine) was as silent as the others when sixteen more
    // came: it may have given way, and connects again.
    auto shell = FakeShell::AttachWelcomed(l.dir, [&] { return l.server->Attached(); });
    for (int again = 0; again < 2 && !shell; ++again)
      shell = FakeShell::AttachWelcomed(l.dir, [&] { return l.server->Attached(); });
    if (!shell) {
      ADD_FAILURE() << "try " << i << ": " << shell.error().message();
      continue;
    }
    ++attached;
    (*shell)->Close();
    ASSERT_TRUE(WaitUntil([&] { return !l.server->Attached(); }));
  }
  EXPECT_EQ(attached, kTries);

  // An attached shell stays while the silent ones keep coming.
  auto shell = l.attach();
  ASSERT_NE(shell, nullptr);
  const int before = connects.load();
  ASSERT_TRUE(WaitUntil([&] { return connects.load() >= before + 2 * kSilent; }));
  EXPECT_TRUE(l.server->Attached());
  ASSERT_TRUE(shell->Send(ShellMessage{.id = "e1", .kind = "echo", .data = {"1"}}));
  auto answer = shell->WaitFor("echo", "e1");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->data.text, "1");
  EXPECT_EQ(l.replaced.load(), 0);

  stop = true;
  for (auto& t : silent) t.join();
  shell->Close();
  ASSERT_TRUE(WaitUntil([&] { return !l.server->Attached(); }));
}

// The first line's limit runs on the link's clock.
TEST(ShellLink, ALateFirstLineClosesTheConnection) {
  FakeClock clock;
  Options o;
  o.clock = &clock;
  Link l(std::move(o));
  auto late = FakeShell::Connect(l.server->state().addr);
  ASSERT_TRUE(late);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kFirstLineTime - milliseconds(1));
  EXPECT_FALSE((*late)->WaitClosed(milliseconds(50)));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE((*late)->WaitClosed(seconds(10)));
}

TEST(ShellLink, MessagesAnswersAndProbeWhileAttached) {
  Link l({}, RawJson{"{\"title\":\"Varnel\"}"});
  auto s = FakeShell::Connect(l.server->state().addr);
  ASSERT_TRUE(s);
  // The first line and the next messages back to back in one write.
  ASSERT_TRUE((*s)->Write("{\"secret\":\"" + l.server->state().secret + "\"}\r\n" +
                          "{\"id\":\"1\",\"kind\":\"echo\",\"data\":{\"a\":1}}\n" +
                          "{\"kind\":\"echo\",\"data\":2}\n" + "not json\n" +
                          "{\"id\":\"core-99\",\"kind\":\"late\"}\n" + "{\"id\":\"2\",\"kind\":\"nope\"}\n"));
  auto w = (*s)->Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(EncodeJson(*w),
            "{\"kind\":\"welcome\",\"data\":{\"version\":\"1.2.3\",\"shell\":{\"title\":\"Varnel\"}}}");
  auto a1 = (*s)->Next();
  ASSERT_TRUE(a1);
  EXPECT_EQ(EncodeJson(*a1), "{\"id\":\"1\",\"kind\":\"echo\",\"data\":{\"a\":1}}");
  auto a2 = (*s)->Next();
  ASSERT_TRUE(a2);
  EXPECT_EQ(EncodeJson(*a2),
            "{\"id\":\"2\",\"kind\":\"nope\",\"error\":\"the core does not know that message\"}");
  EXPECT_EQ(l.handled.load(), 3);  // the late core answer never reached Handle
  EXPECT_TRUE(l.log->Has("shelllink: a line from the shell could not be read"));
  EXPECT_EQ(l.attached.load(), 1);

  auto probe = FakeShell::Connect(l.server->state().addr);
  ASSERT_TRUE(probe);
  ASSERT_TRUE((*probe)->SendFirst(l.server->state().secret, /*probe=*/true));
  auto pw = (*probe)->Next();
  ASSERT_TRUE(pw);
  EXPECT_EQ(EncodeJson(*pw), "{\"kind\":\"welcome\",\"data\":{\"version\":\"1.2.3\"}}");
  EXPECT_TRUE((*probe)->WaitClosed());
  // The attached shell is untouched.
  ASSERT_TRUE((*s)->Send({.id = "3", .kind = "echo", .data = {"true"}}));
  EXPECT_EQ((*s)->WaitFor("echo", "3")->data.text, "true");
  EXPECT_EQ(l.replaced.load(), 0);
}

TEST(ShellLink, SecondShellReplacesTheFirst) {
  FakeClock clock;
  Options o;
  o.clock = &clock;
  Link l(std::move(o), {}, /*notify_on=*/true);
  l.server->Changed({.phase = "connected", .line = "Connected", .working = 2, .badge = "1"});
  l.server->Show("http://127.0.0.1:1/start");  // no shell: kept for the next
  auto first = l.attach();
  EXPECT_EQ(first->Next()->kind, "status");
  EXPECT_EQ(EncodeJson(*first->Next()),
            "{\"kind\":\"show\",\"data\":{\"url\":\"http://127.0.0.1:1/start\"}}");
  l.server->SetFocused(true);
  EXPECT_TRUE(l.server->Focused());

  auto second = l.attach();
  auto st = second->Next();
  ASSERT_TRUE(st);
  EXPECT_EQ(EncodeJson(*st),
            "{\"kind\":\"status\",\"data\":{\"line\":\"Connected\",\"phase\":\"connected\","
            "\"paused\":false,\"working\":2,\"waiting\":0,\"badge\":\"1\",\"hub\":\"\","
            "\"notify\":true,\"awake\":false,\"ports\":false}}");
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_FALSE(l.server->Focused());
  EXPECT_EQ(l.replaced.load(), 1);
  // OnAttach comes after the status and the pending show are written.
  EXPECT_TRUE(WaitUntil([&] { return l.attached.load() == 2; }));
  second->Close();
  EXPECT_TRUE(WaitUntil([&] { return l.detached.load() == 1; }));
  EXPECT_EQ(l.replaced.load(), 1);
  EXPECT_FALSE(l.server->Attached());

  // A pending show is sent to a shell that comes within 50 s, not later.
  l.server->Show("/fifty");
  clock.Advance(seconds(50));
  auto third = l.attach();
  EXPECT_EQ(third->Next()->kind, "status");
  EXPECT_EQ(third->Next()->data.text, "{\"url\":\"/fifty\"}");
  third->Close();
  EXPECT_TRUE(WaitUntil([&] { return !l.server->Attached(); }));
  l.server->Show("/late");
  clock.Advance(seconds(51));
  auto fourth = l.attach();
  EXPECT_EQ(fourth->Next()->kind, "status");
  ASSERT_TRUE(fourth->Send({.id = "x", .kind = "echo", .data = {"0"}}));
  EXPECT_EQ(fourth->Next()->id, "x");  // no show came before the answer
}

TEST(ShellLink, CoreCallsAndStopGoesFirst) {
  Link l;
  EXPECT_TRUE(Is(l.server->Send("x").error(), kErrNoWindow));
  EXPECT_TRUE(Is(l.server->PickFolder().error(), kErrNoWindow));
  EXPECT_EQ(l.server->Clipboard(), "");
  EXPECT_FALSE(l.server->Notify({}));
  auto s = l.attach();

  std::jthread shell([&] {
    auto pick = s->WaitFor("pick_folder");
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->id, "core-1");
    ASSERT_TRUE(s->Send({.id = pick->id, .kind = pick->kind, .data = {"{\"path\":\"/p\"}"}}));
    auto login = s->WaitFor("open_at_login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->data.text, "{\"on\":true}");
    ASSERT_TRUE(s->Send({.id = login->id, .kind = login->kind, .error = "not allowed"}));
    auto clip = s->WaitFor("clipboard");
    ASSERT_TRUE(clip);
    ASSERT_TRUE(s->Send({.id = clip->id, .kind = clip->kind, .data = {"{\"text\":\"t\"}"}}));
  });
  EXPECT_EQ(*l.server->PickFolder(), "/p");
  auto login = l.server->OpenAtLogin(true);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "not allowed");
  EXPECT_FALSE(l.server->OpensAtLogin());
  EXPECT_EQ(l.server->Clipboard(), "t");
  shell.join();

  // A "stop" reaches on_stop at once, while the handler is still busy.
  ASSERT_TRUE(s->Send({.kind = "block"}));
  ASSERT_TRUE(WaitUntil([&] { return l.handled.load() == 1; }));
  ASSERT_TRUE(s->Send({.id = "s", .kind = "stop"}));
  EXPECT_TRUE(WaitUntil([&] { return l.stops.load() == 1; }));
  EXPECT_EQ(l.handled.load(), 1);
  l.block.Close();
  EXPECT_EQ(s->WaitFor("stop", "s")->error, "the core does not know that message");

  // A call waiting when the shell goes away fails at once.
  std::jthread closer([&] {
    ASSERT_TRUE(s->WaitFor("pick_folder"));
    s->Close();
  });
  EXPECT_TRUE(Is(l.server->PickFolder().error(), kErrNoWindow));
}

// The answer and the shell's end race with the call's return; the end's
// wake-up must not reach into the returned call.
TEST(ShellLink, CallReturnsWhileTheShellGoes) {
  Link l;
  for (int i = 0; i < 40; ++i) {
    auto s = l.attach();
    std::jthread shell([&] {
      auto pick = s->WaitFor("pick_folder");
      ASSERT_TRUE(pick);
      ASSERT_TRUE(s->Send({.id = pick->id, .kind = pick->kind, .data = {"{\"path\":\"/p\"}"}}));
      s->Close();
    });
    auto got = l.server->PickFolder();
    EXPECT_TRUE(got ? *got == "/p" : Is(got.error(), kErrNoWindow));
    shell.join();
    EXPECT_TRUE(WaitUntil([&] { return !l.server->Attached(); }));
  }
}

TEST(ShellLink, LineLimit) {
  Link l;
  auto s = l.attach();
  const std::string head = "{\"id\":\"big\",\"kind\":\"echo\",\"data\":\"";
  const std::string tail = "\"}\n";
  std::string line = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), kMaxLine);
  std::jthread writer([&] { ASSERT_TRUE(s->Write(line)); });
  auto answer = s->WaitFor("echo", "big", seconds(120));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->data.text.size(), kMaxLine - head.size() - tail.size() + 2);
  writer.join();
  line.insert(head.size(), "x");
  (void)s->Write(line);  // the core may close before it all went out
  EXPECT_TRUE(s->WaitClosed(seconds(120)));
  EXPECT_TRUE(WaitUntil([&] { return l.log->Has("shelllink: the shell's connection ended"); }));
  EXPECT_TRUE(WaitUntil([&] { return l.detached.load() == 1; }));
}

// The shell goes while its handler still works on a message: the detach
// is told only once that message is done, so it cannot undo the detach.
TEST(ShellLink, DetachWaitsForTheHandler) {
  Link l;
  auto s = l.attach();
  ASSERT_TRUE(s->Send({.kind = "block"}));
  ASSERT_TRUE(WaitUntil([&] { return l.handled.load() == 1; }));
  s->Close();
  // The reader has seen the end once the connection refuses writes.
  ASSERT_TRUE(WaitUntil([&] { return !l.server->Send("x"); }));
  EXPECT_EQ(l.detached.load(), 0);
  l.block.Close();
  EXPECT_TRUE(WaitUntil([&] { return l.detached.load() == 1; }));
  EXPECT_EQ(l.detached_after_block.load(), 0);
  EXPECT_FALSE(l.server->Attached());
}

// Text cut in the middle of a surrogate pair, as a browser may hand it on,
// still answers the call; the lone half reads as U+FFFD.
TEST(ShellLink, AnAnswerWithALoneSurrogateCompletesItsCall) {
  Link l;
  auto s = l.attach();
  std::jthread shell([&] {
    auto pick = s->WaitFor("pick_folder");
    ASSERT_TRUE(pick);
    ASSERT_TRUE(s->Write("{\"id\":\"" + pick->id +
                         "\",\"kind\":\"pick_folder\",\"data\":{\"path\":\"/p\\ud83d\"}}\n"));
  });
  auto path = l.server->PickFolder();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/p\xef\xbf\xbd");
  EXPECT_FALSE(l.log->Has("shelllink: a line from the shell could not be read"));
}

// A call waiting for its turn to write behind a write the shell does not
// read keeps its own time limit.
TEST(ShellLink, AWriterWaitingForItsTurnKeepsItsContext) {
  FakeClock clock;
  Options o;
  o.clock = &clock;
  Link l(std::move(o));
  auto s = l.attach();
  std::jthread stuck([&] {
    // Far more than the socket buffers hold, and the shell reads nothing.
    (void)l.server->Send("big", RawJson{"\"" + std::string(64u << 20, 'x') + "\""});
  });
  ASSERT_TRUE(WaitUntil([&] { return s->Unread() > 0; }));  // it has the turn
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(2), clock));
  Latch returned;
  Result<RawJson> got = RawJson{};
  std::jthread caller([&] {
    got = l.server->CallRaw(ctx, "clipboard");
    returned.Close();
  });
  clock.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return returned.Closed(); }));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << got.error().message();
  EXPECT_TRUE(l.server->Attached());  // the first write has its 5 s still
  s->Close();
}

TEST(ShellLink, LeaveKeepsAnotherCoresFileAndStopsAttaching) {
  Link a;
  auto s = a.attach();
  Options o;
  o.dir = a.dir;
  o.version = "2";
  o.log = a.log;
  Server b(std::move(o));
  ASSERT_TRUE(b.Start());
  a.server->Leave();
  ASSERT_TRUE(ReadState(a.dir));
  EXPECT_EQ(ReadState(a.dir)->version, "2");
  // After leaving, the attached shell's end reaches no on_detach.
  s->Close();
  EXPECT_TRUE(WaitUntil([&] { return !a.server->Attached(); }));
  EXPECT_EQ(a.detached.load(), 0);
  b.Leave();
  EXPECT_FALSE(std::filesystem::exists(a.dir + "/core.json"));
}

}  // namespace
}  // namespace varnel::desktop::shelllink
