/*
 * Drives a whole runner through its frame entry point and compares the JSON it queues in the
 * outbox. A test fills an Options with its own handlers, clock or state, and Fixture builds a
 * runner on it with one allowed and one outside folder; ask then sends a request frame and waits
 * for a response with the same id. Handlers run apart from the test's thread, so what they record
 * is kept behind a mutex, and answers are counted once the runner has settled. The last tests
 * cover clean-up at construction, reclaimed worktrees, special files and steps left for after an
 * answer.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/queue.h"
#include "internal/git/run.h"
#include "internal/helperruns/helpers.h"
#include "internal/host/requests.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

// The user id in the frame is the same u1 that Fixture puts in the runner's options.
Frame request(std::string thread, std::string data, std::string id = "r1") {
  return Frame{"request", std::move(id), std::move(thread), "u1", RawJson{std::move(data)}};
}

// What one handler was asked.
struct Seen {
  std::string kind;
  std::string folder;
  bool deadline = false;
  // Empty when the handler's context had no deadline, which is the case for kinds whose table row
  // gives none.
  std::optional<MonoTime> until;
};

// A runner with one allowed folder whose handlers the test sets.
struct Fixture {
  // Members are initialised in the order they are declared, so root must stay above the two
  // folders built from it.
  std::string root = testing::MakeTempDir("req");
  std::string allowed = root + "/work";
  std::string outside = root + "/outside";
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  // Overwrites UserID, Name, Log, Folders and Commands whatever the caller put there; handlers,
  // clock and state pass through untouched. The log is shared with the runner so that a test can
  // search it.
  explicit Fixture(Options o = {}) {
    std::filesystem::create_directories(allowed);
    std::filesystem::create_directories(outside);
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Folders = {allowed};
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
  }

  // Sends the request and gives the one response to it.
  Frame ask(const Frame& f) {
    // Counting first means that an id used twice still waits for a new response. If none comes,
    // the expectation fails and an empty Frame is returned, so the caller's own comparison fails
    // too instead of reading past an empty list.
    size_t before = responses(f.id).size();
    r->handle(Context::Background(), f);
    EXPECT_TRUE(testing::WaitUntil([&] { return responses(f.id).size() > before; })) << f.data.text;
    std::vector<Frame> got = responses(f.id);
    return got.empty() ? Frame{} : got.back();
  }
  std::vector<Frame> responses(const std::string& id) {
    std::vector<Frame> v;
    for (Frame& f : r->outbox().frames()) {
      // Both type and id must match, since the outbox holds the frames of the whole runner and the
      // tests count answers per request.
      if (f.type == "response" && f.id == id) v.push_back(f);
    }
    return v;
  }
};

// Neither argument is escaped, so both must be free of quotes and backslashes. For example, files
// and /w give {"kind":"files","work_dir":"/w"}.
std::string kindData(std::string_view kind, const std::string& work_dir) {
  return fmt::format(R"({{"kind":"{}","work_dir":"{}"}})", kind, work_dir);
}

TEST(Requests, EveryKindReachesItsHandlerThroughItsTier) {
  std::mutex mu;
  std::map<std::string, Seen> seen;
  Options o;
  for (const KindRow& row : RequestKinds()) {
    // The kind is copied into the handler because row ends with its loop turn, while the handler
    // runs much later; seen and mu are captured by reference and outlive the runner.
    o.Handlers[std::string(row.kind)] = [&, kind = std::string(row.kind)](const Context& ctx, const Ask& a) {
      std::lock_guard lock(mu);
      seen[a.frame.id] = Seen{kind, a.folder, ctx.Deadline().has_value(), ctx.Deadline()};
      return Done();
    };
  }
  // One handler stands for the whole family. The dispatch maps each device_move_ kind to this
  // prefix before it looks for a handler, so the ones the loop set under the full names are not
  // reached.
  o.Handlers["device_move_"] = [&](const Context&, const Ask& a) {
    std::lock_guard lock(mu);
    seen[a.frame.id] = Seen{"device_move_", a.folder, false, std::nullopt};
    return Done();
  };
  // With time standing still, the deadline a handler sees is exactly now plus the row's limit, so
  // the check below can use equality.
  FakeClock clock;
  o.Now = &clock;
  Fixture fx(std::move(o));
  // Handlers are given the resolved folder, so a temporary folder that is reached through a link
  // would not equal the plain string.
  std::string real = *git::realPath(fx.allowed);

  int n = 0;
  for (const KindRow& row : RequestKinds()) {
    if (row.kind == "steer") continue;  // waits in the thread's queue instead
    std::string id = "k" + std::to_string(++n);
    Frame got = fx.ask(request("t1", kindData(row.kind, fx.allowed), id));
    EXPECT_EQ(got.data.text, R"({"data":{}})") << row.kind;
    EXPECT_EQ(got.thread_id, "t1");
    std::lock_guard lock(mu);
    // The handler records before it returns its answer, and ask has seen that answer, so the entry
    // is already there.
    const Seen& s = seen[id];
    bool device_move = row.kind.starts_with("device_move_");
    EXPECT_EQ(s.kind, device_move ? "device_move_" : std::string(row.kind));
    // Session kinds get a checked folder and a deadline. The other tiers skip the folder check,
    // get an empty folder, and have a deadline only where the row sets one, which here is clone.
    if (row.tier == Tier::kSession) {
      EXPECT_EQ(s.folder, real) << row.kind;
      ASSERT_TRUE(s.until) << row.kind;
      EXPECT_EQ(*s.until - clock.Now(), row.deadline) << row.kind;
    } else {
      EXPECT_EQ(s.folder, "") << row.kind;
      EXPECT_EQ(s.deadline, row.kind == "clone") << row.kind;
    }
  }
  // The session deadlines by kind, and the machine's clone limit.
  auto deadline = [](std::string_view kind) { return LookupKind(kind)->deadline; };
  EXPECT_EQ(deadline("commit"), seconds(80));
  EXPECT_EQ(deadline("commit_message"), seconds(80));
  EXPECT_EQ(deadline("side_chat"), seconds(170));
  EXPECT_EQ(deadline("frame_shot"), seconds(60));
  EXPECT_EQ(deadline("files"), seconds(30));
  EXPECT_EQ(deadline("clone"), hours(2));
  // The name after the prefix is free: a made-up device_move_ kind still finds a row, while a kind
  // outside the family has to be in the table.
  EXPECT_EQ(LookupKind("device_move_anything")->tier, Tier::kThread);
  EXPECT_EQ(LookupKind("nonsense"), nullptr);

  // Any kind of the handoff prefix reaches the handoff handler.
  Frame got = fx.ask(request("t1", R"({"kind":"device_move_whatever"})", "dm"));
  EXPECT_EQ(got.data.text, R"({"data":{}})");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen["dm"].kind, "device_move_");
}

TEST(Requests, StandInsAnswerEveryKindOnce) {
  Fixture fx;
  int n = 0;
  for (const KindRow& row : RequestKinds()) {
    if (row.kind == "steer") continue;
    std::string id = "s" + std::to_string(++n);
    Frame got = fx.ask(request("t1", kindData(row.kind, fx.allowed), id));
    EXPECT_FALSE(got.data.text.empty()) << row.kind;
  }
  // Waiting for the runner to settle gives a second answer from work still running the chance to
  // show up in the count.
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->settled(); }));
  for (int i = 1; i <= n; ++i) EXPECT_EQ(fx.responses("s" + std::to_string(i)).size(), 1u);
}

TEST(Requests, DispatchOwnRefusals) {
  Fixture fx;
  struct Case {
    std::string thread;
    std::string data;
    std::string want;
  };
  std::string unknown_in = kindData("nonsense", fx.allowed);
  std::string unknown_out = kindData("nonsense", fx.outside);
  // The wanted texts follow the order of the dispatch: decoding, then the folder, then the
  // repository, then the unknown kind. deploy_logs and remote_status name no folder and still
  // reach their handlers, as their tiers skip that check. In the repository case the name web"x is
  // quoted once for the message, as "web\"x", and escaped again as JSON, which gives \"web\\\"x\"
  // in the answer.
  const Case cases[] = {
      {"t1", "not json", R"({"error":"The request could not be read."})"},
      {"t1", R"({"kind":7})", R"({"error":"The request could not be read."})"},
      {"t1", "", R"({"error":"The request could not be read."})"},
      // A kind no tier knows is told so only once its folder passed.
      {"t1", unknown_in, R"({"error":"This runner does not know that request."})"},
      {"t1", unknown_out,
       R"({"error":"This thread's folder is not one Varnel may use on this machine any more."})"},
      {"", kindData("files", fx.outside),
       R"({"error":"This thread's folder is not one Varnel may use on this machine any more."})"},
      {"t1", kindData("diff", ""),
       R"({"error":"This thread's folder is not one Varnel may use on this machine any more."})"},
      {"t1", R"({"kind":"status","work_dir":")" + fx.allowed + R"(","repo":"web\"x"})",
       R"({"error":"This session has no repository called \"web\\\"x\" on this machine."})"},
      {"t1", R"({"kind":"merge","work_dir":")" + fx.allowed + R"("})",
       R"({"error":"Say which branch to merge into which."})"},
      {"t1", R"({"kind":"deploy_logs","deploy_logs":{"environment":"prod","lines":5}})",
       R"({"error":"This device runs no deployments."})"},
      {"t1", R"({"kind":"device_move_check"})", R"({"error":"Say which session to hand off."})"},
      {"t1", R"({"kind":"device_move_nonsense","device_move":{}})",
       R"({"error":"This request is not one Varnel knows."})"},
      {"t1", R"({"kind":"steer_now","steer_now":{}})", R"({"error":"The message could not be read."})"},
      {"t1", R"({"kind":"shell_busy"})", R"({"data":{}})"},
      {"t1", R"({"kind":"providers","providers":[{"provider":"claude","binary":"/opt/claude"}]})",
       R"({"data":{}})"},
      {"t1", R"({"kind":"terminal_busy","terminal":2})", R"({"data":{}})"},
      {"t1", R"({"kind":"remote_status"})",
       R"({"data":{"shell":true,"home":")" + HomeDir() +
           R"(","desktop":{"supported":false,"on":false,"control":false}}})"},
      {"t1", kindData("servers", fx.allowed), R"({"data":{"servers":[],"supported":true}})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "c" + std::to_string(++n);
    Frame got = fx.ask(request(c.thread, c.data, id));
    EXPECT_EQ(got.data.text, c.want) << c.data;
    // A response carries the thread of its request, also when that thread is empty.
    EXPECT_EQ(got.thread_id, c.thread);
  }
}

TEST(Requests, ACrashIsAnsweredOnceAndOthersGoOn) {
  Options o;
  o.Handlers["files"] = [](const Context&, const Ask& a) -> Response {
    // The path decides whether the handler throws, so the same handler serves both the crash and
    // the request after it.
    if (a.req.path == "boom") throw std::runtime_error("bad path");
    return Done();
  };
  Fixture fx(std::move(o));
  std::string boom = R"({"kind":"files","path":"boom","work_dir":")" + fx.allowed + R"("})";
  std::string fine = R"({"kind":"files","path":"ok","work_dir":")" + fx.allowed + R"("})";
  Frame got = fx.ask(request("t1", boom, "b1"));
  EXPECT_EQ(
      got.data.text,
      R"({"error":"Varnel on Test Mac hit a problem answering this. Nothing else stopped; try again."})");
  EXPECT_TRUE(fx.log->Has("runner: a request crashed"));
  EXPECT_EQ(fx.ask(request("t1", fine, "b2")).data.text, R"({"data":{}})");
  // Settling first makes the count final: the exception became one answer, with no second one
  // behind it.
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->settled(); }));
  EXPECT_EQ(fx.responses("b1").size(), 1u);
}

TEST(Requests, AHandlerThatHangsIsAnsweredAtItsDeadline) {
  // The clock and the latch are declared before the fixture, so they are destroyed after the
  // runner that holds pointers and references to them.
  FakeClock clock;
  Latch release;
  Options o;
  o.Now = &clock;
  // Ignores its context on purpose: only the dispatch can answer in time.
  o.Handlers["commit"] = [&](const Context&, const Ask&) -> Response {
    (void)release.Wait(Context::Background());
    return Done();
  };
  Fixture fx(std::move(o));
  Frame f = request("t1", kindData("commit", fx.allowed), "h1");
  // Calls handle directly, because ask would wait for an answer that cannot come until the clock
  // moves.
  fx.r->handle(Context::Background(), f);
  // The deadline counts from the moment the dispatch starts its timer. Moving the clock before
  // that timer exists would start the 80 seconds later, and the steps below would no longer reach
  // it.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(79));
  // At 79 of the 80 seconds that commit is allowed nothing may be out yet; the next second reaches
  // the limit exactly.
  EXPECT_TRUE(fx.responses("h1").empty());
  clock.Advance(seconds(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.responses("h1").size() == 1; }));
  EXPECT_EQ(
      fx.responses("h1")[0].data.text,
      R"({"error":"Varnel on Test Mac did not finish this within 80 s, so it stopped waiting for it. Try again."})");
  // Lets the handler return Done after its request was already answered. That late result must be
  // dropped, so the count stays at one.
  release.Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->settled(); }));
  EXPECT_EQ(fx.responses("h1").size(), 1u);
}

TEST(Requests, ReadOnlyRuleByKindAndSession) {
  auto state = StateStore::Load("");
  // Without a live session that says so, the dispatch takes the read-only mark from this stored
  // project; t1 has no such entry and counts as ordinary.
  state->setProject("ro", ProjectSession{.read_only = true});
  Options o;
  o.StateStore = state;
  for (const KindRow& row : RequestKinds()) {
    o.Handlers[std::string(row.kind)] = [](const Context&, const Ask&) { return Done(); };
  }
  o.Handlers["device_move_"] = [](const Context&, const Ask&) { return Done(); };
  o.Handlers["nonsense"] = [](const Context&, const Ask&) { return Done(); };
  Fixture fx(std::move(o));
  const std::string refused =
      R"({"error":"This session only reads: Varnel runs and changes nothing for it on this device."})";
  // Each kind, asked by a read-only session, an ordinary one and none.
  int n = 0;
  for (const KindRow& row : RequestKinds()) {
    if (row.kind == "steer") continue;
    // The empty thread stands for a request made outside any session, for which the read-only
    // check is skipped.
    for (const std::string thread : {"ro", "t1", ""}) {
      std::string id = "o" + std::to_string(++n);
      Frame got = fx.ask(request(thread, kindData(row.kind, fx.allowed), id));
      // Only the pair of a read-only thread and a kind that changes something is refused. For
      // example, files is answered for all three threads, while places would be refused for ro.
      bool refuse = thread == "ro" && !ReadOnlyKind(row.kind);
      EXPECT_EQ(got.data.text, refuse ? refused : R"({"data":{}})") << row.kind << " from " << thread;
    }
  }
  EXPECT_TRUE(ReadOnlyKind("files"));
  EXPECT_TRUE(ReadOnlyKind("stop_task"));
  EXPECT_FALSE(ReadOnlyKind("places"));
  // A read-only session's own files pass the rule and then meet the folder
  // checks like any other.
  EXPECT_EQ(fx.ask(request("ro", kindData("files", fx.outside), "x1")).data.text,
            R"({"error":"This thread's folder is not one Varnel may use on this machine any more."})");
  // Its steer is refused by the reader, never queued.
  EXPECT_EQ(fx.ask(request("ro", R"({"kind":"steer","steer":{"id":"m","text":"x"}})", "x2")).data.text,
            refused);
}

TEST(Requests, NamingAndSideQuestions) {
  struct Call {
    // The rules field holds two things: the branch and title rules joined by a bar for a naming
    // call, and the folder for a side question.
    std::string account, text, rules, helper;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::string side_answer = "it is fine";
  Options o;
  o.Namer = [&](const Context& ctx, const std::string& account, const std::string& text,
                const std::string& branch_rules, const std::string& title_rules) -> Result<Naming> {
    std::lock_guard lock(mu);
    calls.push_back({account, text, branch_rules + "|" + title_rules, HelperThread(ctx)});
    if (text == "fail") return Failf("no login");
    // A title of spaces alone is not an error from the namer, yet the request must end in the same
    // refusal as a failed call.
    if (text == "blank") return Naming{"  ", "b"};
    return Naming{"Fix the login", "fix-login"};
  };
  o.SideAsker = [&](const Context& ctx, const std::string& account, const std::string& folder,
                    const SideAsk& ask) -> Result<SideAnswer> {
    std::lock_guard lock(mu);
    calls.push_back({account, ask.prompt, folder, HelperThread(ctx)});
    if (ask.prompt == "fail") return Failf("not signed in");
    return SideAnswer{side_answer, ask.model};
  };
  Fixture fx(std::move(o));
  std::string real = *git::realPath(fx.allowed);
  // Names no work_dir, as naming is not bound to a session's folder; a session kind sent like this
  // would be refused.
  auto name = [&](std::string message) {
    return R"({"kind":"name","account":"a1","title_rules":"short","message":")" + message + R"("})";
  };
  // The side value is pasted in as raw JSON, so a case can pass null as well as an object.
  auto sideChat = [&](std::string side) {
    return R"({"kind":"side_chat","account":"a2","work_dir":")" + fx.allowed + R"(","side":)" + side + "}";
  };
  const std::string not_named =
      R"({"error":"Claude could not name the session on Test Mac. Check that Claude Code is signed in there."})";
  // Only the title comes back; the branch name that the namer also gave is not part of the answer.
  EXPECT_EQ(fx.ask(request("t1", name("fix it"), "n1")).data.text, R"({"data":{"title":"Fix the login"}})");
  // A message of spaces is refused before the namer runs, which the count of calls at the end
  // confirms.
  EXPECT_EQ(fx.ask(request("t1", name("   "), "n2")).data.text,
            R"({"error":"There is nothing to name the session from."})");
  EXPECT_EQ(fx.ask(request("t1", name("fail"), "n3")).data.text, not_named);
  EXPECT_EQ(fx.ask(request("", name("blank"), "n4")).data.text, not_named);
  EXPECT_TRUE(fx.log->Has("runner: naming the session again failed"));

  EXPECT_EQ(
      fx.ask(request("t1", sideChat(R"({"session_id":"s1","prompt":"why?","model":"m1"})"), "s1")).data.text,
      R"({"data":{"text":"it is fine","model":"m1"}})");
  EXPECT_EQ(fx.ask(request("t1", sideChat(R"({"session_id":"s1","prompt":""})"), "s2")).data.text,
            R"({"error":"The side question is empty."})");
  EXPECT_EQ(fx.ask(request("t1", sideChat("null"), "s3")).data.text,
            R"({"error":"The side question is empty."})");
  EXPECT_EQ(
      fx.ask(request("t1", sideChat(R"({"session_id":"s1","prompt":"fail"})"), "s4")).data.text,
      R"({"error":"Claude could not answer on Test Mac. Check that Claude Code is signed in there and that the session has had its first answer."})");
  EXPECT_TRUE(fx.log->Has("runner: a side question failed"));

  std::lock_guard lock(mu);
  // The five calls are n1, n3, n4, s1 and s4, in the order they were asked, so index 2 is the
  // blank title and index 3 the first side question.
  ASSERT_EQ(calls.size(), 5u);  // the blank message and the empty questions ran nothing
  EXPECT_EQ(calls[0].account, "a1");
  // The request gave title rules but no branch rules, so the part before the bar is empty.
  EXPECT_EQ(calls[0].rules, "|short");
  EXPECT_EQ(calls[0].helper, "t1");
  // The helper's thread comes from the request frame, and n4 was sent with an empty one.
  EXPECT_EQ(calls[2].helper, "");
  EXPECT_EQ(calls[3].account, "a2");
  EXPECT_EQ(calls[3].rules, real);
  EXPECT_EQ(calls[3].helper, "t1");
}

TEST(Requests, NamingAndSideQuestionsOff) {
  // With agents of the caller's own and no namer or side asker, both are off.
  Options o;
  o.Agents["claude"] = std::make_shared<testing::ScriptedAgent>();
  Fixture fx(std::move(o));
  EXPECT_EQ(fx.ask(request("t1", R"({"kind":"name","message":"x"})", "n1")).data.text,
            R"({"error":"Naming sessions is off on Test Mac."})");
  // The prompt is not empty, so the answer shows the feature being off and not the refusal of an
  // empty question.
  std::string side = R"({"kind":"side_chat","work_dir":")" + fx.allowed + R"(","side":{"prompt":"q"}})";
  EXPECT_EQ(fx.ask(request("t1", side, "s1")).data.text,
            R"({"error":"Side questions are off on Test Mac."})");
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

TEST(Runner, NewRemovesOldPrivateFoldersAndTakesTheLimitsDefault) {
  std::string root = testing::MakeTempDir("assist");
  std::string assist = root + "/.varnel-assist";
  for (const char* d : {"/old/sub", "/fresh", "/old-but-touched"})
    std::filesystem::create_directories(assist + d);
  // The files are written before the times are set back, because making a file in a folder renews
  // that folder's own time.
  testing::WriteFile(assist + "/old/sub/notes.md", "x");
  testing::WriteFile(assist + "/old-but-touched/notes.md", "x");
  auto ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(73);
  // The note in old-but-touched is left out on purpose: its folder looks 73 hours old, but one
  // file inside is fresh.
  for (const char* p : {"/old", "/old/sub", "/old/sub/notes.md", "/old-but-touched"}) {
    std::filesystem::last_write_time(assist + p, ago);
  }
  Options o;
  o.CloneRoot = root;
  o.ReadLimits = true;
  o.Log = Logger::Memory();
  o.Commands = [](Host&, const Context&, const Frame&) {};
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  // Age is judged by the contents too: old goes because everything in it is old, while a single
  // recent file is enough to keep old-but-touched.
  EXPECT_FALSE(std::filesystem::exists(assist + "/old"));
  EXPECT_TRUE(std::filesystem::exists(assist + "/fresh"));
  EXPECT_TRUE(std::filesystem::exists(assist + "/old-but-touched"));
  // LimitsEvery was left unset, so with ReadLimits on the runner fills in five minutes.
  EXPECT_EQ(r->options().LimitsEvery, minutes(5));
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// Exists to carry a number that JSON cannot express, so that encoding the answer fails after the
// handler itself succeeded.
struct Reading {
  double value = 0;
};
VARNEL_RECORD(Reading, FIELD(value));

TEST(Requests, ReclaimedWorktreesAndAnswersThatCannotBeSent) {
  std::string profile = testing::MakeTempDir("reclaim");
  // The file must be in place before the fixture is built, as the runner takes its state from
  // StatePath.
  testing::WriteFile(profile + "/agent-state.json",
                     R"({"reclaimed":{"t9":[{"clone":"/c","dir":"/c/.varnel/worktrees/t9","branch":"b"}]}})");
  Options o;
  o.StatePath = profile + "/agent-state.json";
  // Only t1 gets as far as this handler; NaN has no JSON form, so its answer turns into an error
  // the asker can read.
  o.Handlers["status"] = [](const Context&, const Ask&) { return Answer(Reading{std::nan("")}); };
  Fixture fx(std::move(o));
  // The reclaimed rule comes before the folder checks, and only for that
  // thread.
  EXPECT_EQ(
      fx.ask(request("t9", kindData("status", fx.outside), "r1")).data.text,
      R"({"error":"This session's worktree was removed to save space. Its branch is kept: send a message and it is made again."})");
  EXPECT_EQ(fx.ask(request("t1", kindData("status", fx.allowed), "r2")).data.text,
            R"({"error":"The answer could not be sent."})");
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A pipe that no one writes to, or a socket, in a thread's folder is
// refused at once; files beside them are still read.
TEST(Requests, FilesRefusesWhatIsNeitherAFileNorAFolder) {
  Fixture fx;
  // Opening a pipe for reading normally blocks until a writer comes, so a plain open here would
  // hold the request until its deadline.
  ASSERT_EQ(::mkfifo((fx.allowed + "/pipe").c_str(), 0600), 0);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = fx.allowed + "/sock";
  // The copy below includes the closing zero byte, so the path must be strictly shorter than the
  // array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding alone creates the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testing::WriteFile(fx.allowed + "/note.txt", "hi\n");
  int n = 0;
  for (const char* name : {"pipe", "sock"}) {
    std::string data = fmt::format(R"({{"kind":"files","path":"{}","work_dir":"{}"}})", name, fx.allowed);
    EXPECT_EQ(fx.ask(request("t1", data, "p" + std::to_string(++n))).data.text,
              R"({"error":"That file could not be read."})")
        << name;
  }
  std::string note = fmt::format(R"({{"kind":"files","path":"note.txt","work_dir":"{}"}})", fx.allowed);
  // Searches for one field, as the answer may hold others. In the raw string \n is two characters,
  // the way JSON writes the newline.
  EXPECT_NE(fx.ask(request("t1", note, "p9")).data.text.find(R"("text":"hi\n")"), std::string::npos);
}

// A handler's steps for after its answer run once the answer is queued,
// in order.
TEST(Requests, StepsLeftForAfterTheAnswerRunOnceItIsOut) {
  struct Steps {
    std::mutex mu;
    std::vector<std::string> steps;
  };
  auto seen = std::make_shared<Steps>();
  // The handlers are set before the runner exists, so they reach it through this pointer, which
  // must be filled in before the first request.
  Runner* runner = nullptr;
  auto answered = [&runner](const std::string& id) {
    for (const Frame& f : runner->outbox().frames()) {
      if (f.type == "response" && f.id == id) return true;
    }
    return false;
  };
  Options o;
  o.Handlers["file_raw"] = [seen, &answered](const Context&, const Ask& a) {
    for (const char* name : {"first", "second"}) {
      // The id is copied, because the step runs when the handler has returned and its Ask is gone.
      ThenAfterAnswer(a, [seen, &answered, id = a.frame.id, name] {
        std::lock_guard lock(seen->mu);
        // Looks in the outbox at the moment the step runs, so a step that came too early would be
        // recorded as "first before".
        seen->steps.push_back(std::string(name) + (answered(id) ? " after" : " before"));
      });
    }
    return Done();
  };
  Fixture fx(std::move(o));
  runner = fx.r.get();
  EXPECT_EQ(fx.ask(request("t1", kindData("file_raw", fx.allowed), "a1")).data.text, R"({"data":{}})");
  // The answer is queued before the steps run, so ask can return while they are still to come.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return seen->steps.size() == 2;
  }));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->steps, (std::vector<std::string>{"first after", "second after"}));
}

}  // namespace
}  // namespace varnel::runner
