// The core object in this process with a real runner, the fake hub and a
// fake agent session: the runner's thread commands become the states the
// session reports, as a turn engine would report them.
#include "desktop/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "desktop/app.h"
#include "desktop/core_rig_test.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "desktop/internal/shelllink/server.h"
#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using rig::kMachine;
using rig::kService;
using rig::RecordingShell;
using rig::Rig;
using testing::FakeHub;
using testing::WaitUntil;

// The exact text expected in sessions.json; doubled braces are fmt's escape for one. sessions(0,
// 1) gives working 0, waiting 1 and busy true, since a waiting thread counts as busy too. The pid
// is this process's own because the core runs inside the test.
std::string sessions(int working, int waiting) {
  return fmt::format(R"({{"working":{},"waiting":{},"busy":{},"pid":{}}})", working, waiting,
                     working + waiting > 0 ? "true" : "false", getpid());
}

// Walks two threads through working, waiting and idle, and after each step compares the status
// line, badge, sessions file, awake hold and Busy(). Those are read straight after the line
// arrives, so the core has to update them before it reports the line.
TEST(CoreObject, ThreadsThatWorkAndWaitDriveTheStatusBadgeAndSessionsFile) {
  Rig r;
  r.hub->SetThread("t1", "Fix the login page", kMachine);
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.shell->waitLine("Connected")) << r.shell->last().line;
  core->OnSession("s1");  // the window is signed in: titles can be read

  ASSERT_TRUE(r.become("t1", "working", "a"));
  ASSERT_TRUE(r.shell->waitLine("Connected \u00b7 1 working"));
  // The badge counts waiting threads only: one working leaves it empty, and t2 waiting below makes
  // it "1".
  EXPECT_EQ(r.shell->last().badge, "");
  EXPECT_EQ(r.sessionsFile(), sessions(1, 0));
  EXPECT_EQ(r.awake.load(), 1);
  EXPECT_TRUE(core->Busy());

  ASSERT_TRUE(r.become("t2", "waiting", "b"));
  ASSERT_TRUE(r.shell->waitLine("Connected \u00b7 1 working \u00b7 1 waiting"));
  EXPECT_EQ(r.shell->last().badge, "1");
  EXPECT_EQ(r.sessionsFile(), sessions(1, 1));

  ASSERT_TRUE(r.become("t1", "idle", "c"));
  ASSERT_TRUE(r.shell->waitLine("Connected \u00b7 1 waiting"));
  // Waiting threads alone let the computer sleep.
  EXPECT_EQ(r.awake.load(), 0);
  // Busy and the awake hold part ways here: t2 still waits, so the core is busy though the hold is
  // released.
  EXPECT_TRUE(core->Busy());

  // Two changes notify, t2 waiting and t1 going idle; the change to working does not. They are
  // sorted by path because the test does not rely on which arrives first.
  auto notes = r.shell->waitNotes(2);
  ASSERT_EQ(notes.size(), 2u);
  std::sort(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(notes[0].title, "Fix the login page");
  EXPECT_EQ(notes[0].body, "Finished.");
  EXPECT_EQ(notes[0].path, "/threads/t1");
  EXPECT_TRUE(notes[0].id.starts_with("varnel-t1-idle-"));
  EXPECT_EQ(notes[1].title, "A Varnel thread");  // the hub has no title for it
  EXPECT_EQ(notes[1].body, "Waiting for your answer.");

  // A pause forgets every thread at once: no badge, no hold, nobody busy.
  core->Pause();
  // Read without a wait, so Pause has to report the new status and rewrite the file before it
  // returns.
  EXPECT_EQ(r.shell->last().phase, "paused");
  EXPECT_EQ(r.shell->last().line, "Paused");
  EXPECT_EQ(r.shell->last().badge, "");
  EXPECT_EQ(r.sessionsFile(), sessions(0, 0));
  EXPECT_FALSE(core->Busy());
  core->Resume();
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  EXPECT_TRUE(r.hub->WaitConnections(2));

  core->Stop();
  // Stop removes the file, whereas the pause above left it in place with zero counts.
  EXPECT_FALSE(std::filesystem::exists(r.dir + "/sessions.json"));
}

// Follows who notifies: the hub when its welcome says so, the core again after a reconnect, and
// neither while the window is in front or notifications are off. Since a silent case leaves
// nothing to wait for, each one is followed by something that can be seen, such as a status or a
// log line.
TEST(CoreObject, TheHubsOwnNotificationsSilenceTheCoresButNotTheHubs) {
  Rig r;
  r.hub->Plan({.welcome_extra = "\"notifies\":true"});
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  ASSERT_TRUE(r.become("t1", "working", "a"));
  ASSERT_TRUE(r.shell->waitLine("Connected \u00b7 1 working"));
  ASSERT_TRUE(r.become("t1", "failed", "a2", "The agent stopped.\nDetails"));
  ASSERT_TRUE(r.shell->waitLine("Connected"));  // handled, and not notified
  ASSERT_TRUE(r.hub->SendFrame(
      "notify", "", R"({"id":"n1","kind":"mention","title":"Ada","body":"Look","path":"/p","tag":"x"})"));
  auto notes = r.shell->waitNotes(1);
  // Exactly one: the hub's message came through, with "varnel-" put before its id n1, and the
  // failure of t1 before it added none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "varnel-n1");
  EXPECT_EQ(notes[0].body, "Look");

  // After a disconnection the core notifies again until the next welcome
  // says otherwise.
  r.hub->Drop();
  // The connection count comes first because "Connected" may still be the latest line from before
  // the drop, and would match at once.
  ASSERT_TRUE(r.hub->WaitConnections(2));
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  // A reason of spaces only counts as none, which gives the fixed text checked below.
  ASSERT_TRUE(r.become("t2", "failed", "b", "  "));
  notes = r.shell->waitNotes(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].body, "Failed: no reason was given.");
  EXPECT_EQ(notes[1].title, "A Varnel thread");

  // Nothing while the window is in front, or with notifications off.
  r.shell->focused.store(true);
  ASSERT_TRUE(r.become("t3", "failed", "c", "x"));
  // The focus may be given up only after t3 was handled. Without this wait the core could look at
  // the focus after it was set back to false, and would notify.
  ASSERT_TRUE(WaitUntil([&] { return r.log->Has("desktop: no notification while the window is in front"); }));
  r.shell->focused.store(false);
  ASSERT_TRUE(core->SetNotifications(false));
  EXPECT_TRUE(r.store->Get().notifications_off);
  ASSERT_TRUE(r.hub->SendFrame("notify", "", R"({"id":"n2","title":"t","body":"b"})"));
  ASSERT_TRUE(r.become("t4", "failed", "d", "x"));
  // The same thread's next state comes after the first one was handled.
  ASSERT_TRUE(r.become("t4", "working", "e"));
  ASSERT_TRUE(r.shell->waitLine("Connected \u00b7 1 working"));
  std::lock_guard lock(r.shell->mu);
  // Still the two from before, n1 and the failure of t2: t3 was held back by the focus, n2 and t4
  // by the setting.
  EXPECT_EQ(r.shell->notes.size(), 2u);
}

// One row is a refusal, whose message is passed on to the person. The other is a 201 whose machine
// id is in capitals, which the core does not accept even though the hub reported success. Both
// must end at sign-in with no pairing saved, no token in the keyring and no connection made.
TEST(CoreObject, PairingEndsWithAProblemTheHubCausedAndChangesNothing) {
  struct Case {
    int status;
    std::string answer;
    std::string problem;
  } cases[] = {
      {403, R"({"error":{"message":"This hub takes no new machines."}})",
       "This computer could not be connected to Varnel: This hub takes no new machines."},
      {201, R"({"machine":{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"},"token":"t"})",
       "This computer could not be connected to Varnel: Varnel's answer to pairing named this "
       "computer in a way Varnel does not use."},
  };
  for (const Case& c : cases) {
    Rig r(/*paired=*/false);
    r.hub->Answer("POST", "/api/v1/machines", c.status, c.answer);
    auto core = r.make();
    ASSERT_TRUE(core->Start());
    EXPECT_EQ(r.shell->last().phase, "sign_in");
    core->OnSession("s1");
    ASSERT_TRUE(r.shell->waitLine(c.problem, "sign_in")) << r.shell->last().line;
    EXPECT_FALSE(r.store->Get().Paired());
    EXPECT_FALSE(r.keyring->Peek(kService, kMachine));
    EXPECT_EQ(r.hub->Connections(), 0);
  }
}

// The paired person's session may fill in their name and email but must not register the machine
// again or restart the runner. A session the hub does not know must leave no trace.
TEST(CoreObject, TheSamePersonWithTheTokenRegistersNothingAndAnUnknownSessionNothingAtAll) {
  Rig r;
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  core->OnSession("stranger");  // the hub answers 401: not logged, nothing changes
  core->OnSession("s1");
  // Both sessions ask the hub who they are, and the refused one counts too, so two requests show
  // that both were taken up.
  ASSERT_TRUE(r.hub->WaitApiCount("GET", "/api/v1/me", 2));
  // The rig saves no name, so "Ada" can only have come from the hub's answer to s1. Waiting for it
  // makes sure the counts below are read after that answer was handled.
  ASSERT_TRUE(WaitUntil([&] { return r.store->Get().name == "Ada"; }));
  EXPECT_EQ(r.store->Get().email, "ada@example.com");
  EXPECT_EQ(r.hub->ApiCount("POST", "/api/v1/machines"), 0);
  EXPECT_FALSE(r.log->Has("who is signed in could not be read"));
  EXPECT_EQ(r.hub->Connections(), 1);
}

// The settings say paired but the keyring is empty. The core has to ask for a sign-in at start,
// then register once and put the new token in the keyring, not in the private file.
TEST(CoreObject, ThePersonsTokenGoneFromTheKeychainGetsANewMachine) {
  Rig r(/*paired=*/true, /*token=*/false);
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  EXPECT_EQ(r.shell->last().line, "This computer's key is missing. Sign in to Varnel again to connect it.");
  core->OnSession("s1");
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  EXPECT_EQ(r.hub->ApiCount("POST", "/api/v1/machines"), 1);
  EXPECT_TRUE(r.keyring->Peek(kService, kMachine));
  EXPECT_FALSE(r.store->Get().token_in_file);
  EXPECT_EQ(r.store->Get().own, "");  // the first account here has no label
}

// Built without make() so that the test's own clock can be passed in. The clock and the rig are
// declared before the core and so outlive it.
TEST(CoreObject, ACopiedSignInLinkOpensOnlyFreshAndOnlyTheHubsOwn) {
  Rig r(/*paired=*/false);
  FakeClock clock;
  auto s = std::make_unique<RecordingShell>();
  RecordingShell* shell = s.get();
  CoreObject core({.settings = r.store,
                   .tokens = {.service = kService, .dir = r.dir, .keyring = r.keyring},
                   .hub = r.hub->URL(),
                   .log = r.log},
                  {.shell = std::move(s), .clock = &clock});
  ASSERT_TRUE(core.Start());
  const std::string link = "/sign-in/verify?token=abc_DEF-1";
  struct Case {
    std::string clipboard;
    Duration after;
    bool opens;
  } cases[] = {
      {"  " + r.hub->URL() + link + "\n", seconds(1799), true},
      {r.hub->URL() + link, seconds(1860), false},
      {r.hub->URL() + "/threads/1", seconds(1), false},
      {"http://elsewhere.example" + link, seconds(1), false},
  };
  for (const Case& c : cases) {
    // The request comes before the clock moves, so `after` is the time between asking for a link
    // and the window gaining focus.
    core.OnLinkRequested();
    {
      std::lock_guard lock(shell->mu);
      shell->clipboard = c.clipboard;
      shell->shown.clear();
    }
    clock.Advance(c.after);
    core.Focused();
    std::lock_guard lock(shell->mu);
    // The window is shown the link through a one-time start link.
    std::vector<std::string> next;
    for (const std::string& shown : shell->shown) {
      EXPECT_TRUE(shown.starts_with(core.Origin() + "/desktop/start?")) << shown;
      // `next` carries only the path and query on the hub. For the first row the copied address
      // loses its spaces and its origin, and /sign-in/verify?token=abc_DEF-1 is left.
      next.push_back(proxy::QueryValue(shown.substr(shown.find('?') + 1), "next"));
    }
    // Comparing whole lists also checks the count: one address shown for a link that opens, and
    // none for the others.
    EXPECT_EQ(next, c.opens ? std::vector<std::string>{link} : std::vector<std::string>{}) << c.clipboard;
  }
}

// Signing in as someone else puts the first pairing aside in `accounts` and registers a second.
// When the first person returns, the kept pairing is used again, so the count of registrations
// stays at 1.
TEST(CoreObject, AnotherPersonIsPairedBesideTheFirstWhoComesBackWithoutANewMachine) {
  Rig r;
  r.hub->AddSession("s2", {.id = "user-2", .name = "Grace", .email = "grace@example.com"});
  r.hub->Plan({});                          // the first person's runner
  r.hub->Plan({.welcome_user = "user-2"});  // the second person's
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  core->OnSession("s2");
  ASSERT_TRUE(r.hub->WaitApiCount("POST", "/api/v1/machines", 1));
  // The hub counts the request before the core has saved the answer, so the count alone does not
  // mean the settings have changed.
  ASSERT_TRUE(WaitUntil([&] { return r.store->Get().user_id == "user-2"; }));
  settings::Settings s = r.store->Get();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].user_id, "user-1");
  EXPECT_EQ(s.accounts[0].machine_id, kMachine);
  // Paired while another account is kept: a label of its own.
  EXPECT_EQ(s.own, OwnLabel(r.hub->URL(), "user-2"));
  EXPECT_TRUE(s.own.starts_with("127.0.0.1-"));
  EXPECT_EQ(s.hub_url, r.hub->URL());
  ASSERT_TRUE(r.shell->waitLine("Connected"));

  // The first person signs in again: their kept pairing is shown.
  core->OnSession("s1");
  ASSERT_TRUE(WaitUntil([&] { return r.log->Has("desktop: showing another account"); }));
  EXPECT_EQ(r.store->Get().user_id, "user-1");
  EXPECT_EQ(r.hub->ApiCount("POST", "/api/v1/machines"), 1);
  // The empty label belongs to the first pairing and comes back with it. One account is still set
  // aside, so switching back and forth does not make the list grow.
  EXPECT_EQ(r.store->Get().own, "");
  EXPECT_EQ(r.store->Get().accounts.size(), 1u);
}

// The settings hold the fake hub's address while the options name another, which is what the core
// takes for a move. In both runs the old pairing is set aside and the person must sign in; only
// the notification depends on hub_from_env.
TEST(CoreObject, AMovedHubPutsTheAccountAsideAndSaysSoUnlessTheEnvironmentMovedIt) {
  for (bool from_env : {false, true}) {
    Rig r;
    auto s = std::make_unique<RecordingShell>();
    RecordingShell* shell = s.get();
    CoreOptions o = r.options();
    o.hub = "https://hub.example.com";
    o.hub_from_env = from_env;
    CoreObject core(std::move(o), {.shell = std::move(s)});
    ASSERT_TRUE(core.Start());
    settings::Settings saved = r.store->Get();
    EXPECT_EQ(saved.hub_url, "https://hub.example.com");
    EXPECT_FALSE(saved.Paired());
    ASSERT_EQ(saved.accounts.size(), 1u);
    EXPECT_EQ(saved.accounts[0].hub_url, r.hub->URL());
    EXPECT_NE(saved.port, 0);  // chosen anew and saved
    EXPECT_EQ(shell->last().phase, "sign_in");
    EXPECT_TRUE(r.log->Has("desktop: moved to the hub"));
    std::lock_guard lock(shell->mu);
    if (from_env) {
      EXPECT_TRUE(shell->notes.empty());
    } else {
      ASSERT_EQ(shell->notes.size(), 1u);
      EXPECT_EQ(shell->notes[0].id, "hub-moved");
      EXPECT_EQ(shell->notes[0].title, "Varnel moved");
      EXPECT_EQ(shell->notes[0].body, "Varnel now connects to hub.example.com. Sign in there to go on.");
    }
  }
}

// The address is checked when the core starts, and a scheme the proxy cannot use comes back as
// Start's error, with the address quoted in it.
TEST(CoreObject, AHubAddressTheWindowCannotUseEndsTheStart) {
  Rig r(/*paired=*/false);
  CoreOptions o = r.options();
  o.hub = "ftp://hub.example.com";
  CoreObject core(std::move(o));
  EXPECT_EQ(ErrText(core.Start()), "proxy: \"ftp://hub.example.com\" is not a hub address");
}

// Goes through the core's own port, as the window does, instead of calling OnSession. A request
// without the window's secret is still served the hub's page with 200, but its session must not be
// taken up, which shows as no request for /api/v1/me.
TEST(CoreObject, OnlyTheWindowWithItsSecretReportsTheSession) {
  Rig r(/*paired=*/false);
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  net::HttpClient http;
  auto ask = [&](const std::string& cookies) {
    auto res =
        http.Do(Context::Background(), {.url = core->Origin() + "/", .headers = {{"Cookie", cookies}}});
    return res ? res->status : 0;
  };
  // Through the proxy to the hub's page; only the window's session counts.
  EXPECT_EQ(ask("varnel_session=s1"), 200);
  EXPECT_EQ(ask("varnel_desktop=" + std::string(64, '0') + "; varnel_session=s1"), 200);
  EXPECT_EQ(r.hub->ApiCount("GET", "/api/v1/me"), 0);
  EXPECT_EQ(ask("varnel_desktop=" + core->WindowSecret() + "; varnel_session=s1"), 200);
  // Nothing in this test calls OnSession, so reaching "Connected" proves that the cookie with the
  // secret carried the session to the core and paired the computer.
  ASSERT_TRUE(r.shell->waitLine("Connected"));
  EXPECT_EQ(core->WindowSecret().size(), 64u);
}

// Gives a fixed reading, so that 12.5 in a frame at the hub shows the frame was made from this
// reader.
struct OneVitals : runner::VitalsReader {
  Result<RawJson> Read(const Context&, const std::map<std::string, int>& pids) override {
    return RawJson{fmt::format(R"({{"cpu":12.5,"processes":{}}})", pids.size())};
  }
};

// The factory counts its calls. A pause and resume start the runner a second time, so the count
// must be 2; a collector kept from the first run would leave it at 1.
TEST(CoreObject, EveryRunnerStartGetsAFreshVitalsCollector) {
  Rig r;
  int made = 0;
  auto s = std::make_unique<RecordingShell>();
  RecordingShell* shell = s.get();
  CoreObject core(r.options(), {.shell = std::move(s), .vitals = [&made] {
                                  ++made;
                                  return std::make_shared<OneVitals>();
                                }});
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(shell->waitLine("Connected"));
  ASSERT_TRUE(r.hub->WaitFrame("vitals"));
  EXPECT_NE(r.hub->FramesOfType("vitals")[0].data.find("\"cpu\":12.5"), std::string::npos);
  core.Pause();
  core.Resume();
  // The second connection means the resumed runner is up, so its collector has been asked for by
  // the time the count is read.
  ASSERT_TRUE(r.hub->WaitConnections(2));
  EXPECT_EQ(made, 2);
}

// The shell's "stop" that asks only when idle, over the real shell link.
TEST(CoreObject, AStopIfIdleIsRefusedWhileAThreadWorks) {
  Rig r;
  profile::Profile p{
      .app_id = "org.quillbarrow.varnel", .dir = r.dir, .service = kService, .title = "Varnel"};
  App app(p, r.store, r.log, "");
  app.link = std::make_shared<shelllink::Server>(app.LinkOptions("dev"));
  CoreOptions o = r.options();
  o.shell = app.link;
  app.core = std::make_unique<CoreObject>(std::move(o));
  ASSERT_TRUE(app.core->Start());
  ASSERT_TRUE(app.link->Start());
  auto shell = testing::FakeShell::Attach(r.dir);
  ASSERT_TRUE(shell);
  // Reads statuses in turn and drops those with another line, so a line passed over cannot be
  // waited for again. It gives up when WaitFor returns nothing.
  auto statusLine = [&](const std::string& line) {
    for (;;) {
      auto m = (*shell)->WaitFor("status");
      if (!m) return false;
      auto st = DecodeJson<shelllink::ShellStatus>(m->data.text);
      if (st && st->line == line) return true;
    }
  };
  ASSERT_TRUE(statusLine("Connected"));
  ASSERT_TRUE(r.become("t1", "working", "a"));
  ASSERT_TRUE(statusLine("Connected \u00b7 1 working"));

  // The id ties the answer to its request. A failed send or a missing answer gives an empty
  // string, which matches neither expected reply.
  auto stopIfIdle = [&](const std::string& id) -> std::string {
    if (!(*shell)->Send({.id = id, .kind = "stop", .data = {R"({"if_idle":true})"}})) return "";
    auto answer = (*shell)->WaitFor("stop", id);
    return answer ? answer->data.text : "";
  };
  EXPECT_EQ(stopIfIdle("s1"), R"({"stopped":false})");
  EXPECT_FALSE(app.Leaving());

  ASSERT_TRUE(r.become("t1", "idle", "b"));
  // The idle state has to reach the core before the second request, or the stop could be refused
  // again for a thread that has already finished.
  ASSERT_TRUE(statusLine("Connected"));
  EXPECT_EQ(stopIfIdle("s2"), R"({"stopped":true})");
  EXPECT_TRUE(app.Leaving());
  app.Shutdown();
}

}  // namespace
}  // namespace varnel::desktop
