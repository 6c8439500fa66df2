/*
 * Drives a real runner in-process: a test hands hub frames to handle() and then checks what
 * reached the outbox, the log, the callbacks or the recorded commands. Part of the work happens
 * inside handle() itself, such as acknowledgements, refusals and cancels, and is checked straight
 * away. Thread commands run later on queue workers, so a test must wait for their effect before it
 * reads the shared record. Fakes for the state file, sessions, terminals and clock take the place
 * of the disk, live agents and real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/queue.h"
#include "internal/link/terminal.h"
#include "internal/runner/dispatch.h"
#include "internal/runner/runner.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

// The person is "u1", the same as the fixture's UserID, so a frame passes the person check unless
// a test overwrites user_id. The data is taken as raw text and may be empty or fail to parse,
// which some tests rely on.
Frame hubFrame(std::string type, std::string thread, std::string data, std::string id = "") {
  return Frame{std::move(type), std::move(id), std::move(thread), "u1", RawJson{std::move(data)}};
}

// A runner whose thread commands are recorded, and may be held.
struct Fixture {
  std::mutex mu;
  std::vector<Frame> ran;  // guarded by mu
  // Closing it lets the held command go and also those that come later, so tests leave hold set
  // after the release.
  Latch release;
  std::atomic<bool> hold{false};
  std::atomic<int> peak_workers{0};  // the most queue workers a command saw
  std::shared_ptr<Logger> log = Logger::Memory();
  // Declared last so that it is destroyed first: the command callback captures the fixture and
  // uses the members above, which must outlive the runner.
  std::unique_ptr<Runner> r;

  // UserID, Name and Log are overwritten whatever the caller passes, and the expected sentences
  // depend on the name "Test Mac". Commands is filled in only when unset.
  explicit Fixture(Options o = {}) {
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    if (!o.Commands) {
      o.Commands = [this](Host& run, const Context& ctx, const Frame& f) {
        // Keeps a running maximum without a lock, as several workers may be here at once. With a
        // peak of 3 and 5 seen, the exchange stores 5. If another worker stored 4 in between, the
        // failed exchange reloads 4 and the loop tries again; had it stored 6, the loop would end
        // and leave the 6.
        for (int seen = r->queueWorkers(), was = peak_workers.load();
             seen > was && !peak_workers.compare_exchange_weak(was, seen);) {
        }
        if (hold.load()) (void)release.Wait(ctx);
        {
          // The frame is recorded before the state is set, so a test that has seen the "state"
          // frame can count on finding the command in ran. The lock ends with this block and is
          // not held during the call back into the runner.
          std::lock_guard lock(mu);
          ran.push_back(f);
        }
        if (carriesTurn(f.type)) run.setState(f.thread_id, State{.state = "working"});
      };
    }
    r = Runner::New(std::move(o));
  }
  // Takes mu, which is not recursive, so a test must do its waiting on this count before it locks
  // mu to read ran.
  size_t ranCount() {
    std::lock_guard lock(mu);
    return ran.size();
  }
  std::vector<Frame> out() { return r->outbox().frames(); }
  std::vector<Frame> outOfType(const std::string& type) {
    std::vector<Frame> v;
    for (Frame& f : out()) {
      if (f.type == type) v.push_back(f);
    }
    return v;
  }
};

// An empty user_id is refused just like a different one. The start is refused without a frame in
// return, while the request gets an error response that carries its id and thread, so that the
// asker can match it.
TEST(Dispatch, RefusesAnotherPerson) {
  Fixture fx;
  Frame start = hubFrame("start", "t1", R"({"turn":"a"})");
  start.user_id = "";
  fx.r->handle(Context::Background(), start);
  Frame req = hubFrame("request", "t2", R"({"kind":"diff"})", "r7");
  req.user_id = "someone-else";
  fx.r->handle(Context::Background(), req);

  EXPECT_TRUE(fx.log->Has("runner: refused a command for another person"));
  std::vector<Frame> out = fx.out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "response");
  EXPECT_EQ(out[0].id, "r7");
  EXPECT_EQ(out[0].thread_id, "t2");
  EXPECT_EQ(out[0].user_id, "");
  EXPECT_EQ(out[0].data.text, R"({"error":"This machine works only for the person it was paired as."})");
  EXPECT_EQ(fx.ranCount(), 0u);
}

TEST(Dispatch, RepeatedTurnIsAcknowledgedDroppedAndItsStateResent) {
  Fixture fx;
  Frame send = hubFrame("send", "t1", R"({"turn":"turn-1","text":"hi"})");
  fx.r->handle(Context::Background(), send);
  // The first state has to exist before the frame is repeated, or there would be nothing to send
  // again.
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.outOfType("state").size() == 1; }));
  fx.r->handle(Context::Background(), send);

  // No wait is needed here: the second acknowledgement and the resent state are put in the outbox
  // by handle() itself. The repeat never reaches the command callback, so one command has run for
  // two frames.
  std::vector<Frame> out = fx.out();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, "turn_received");
  EXPECT_EQ(out[0].data.text, R"({"turn":"turn-1"})");
  EXPECT_EQ(out[1].type, "state");
  EXPECT_EQ(out[2].type, "turn_received");
  EXPECT_EQ(out[3].type, "state");
  EXPECT_EQ(out[3].data.text, out[1].data.text);
  EXPECT_EQ(fx.ranCount(), 1u);
}

// With no turn there is nothing to acknowledge, yet the command still runs. The frame without a
// thread has no queue to go to, so the count stays at one.
TEST(Dispatch, TurnlessStartIsQueuedWithoutAck) {
  Fixture fx;
  fx.r->handle(Context::Background(), hubFrame("start", "t1", R"({"text":"x"})"));
  fx.r->handle(Context::Background(), hubFrame("mode", "", R"({"mode":"ask"})"));  // no thread: dropped
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == 1; }));
  EXPECT_TRUE(fx.outOfType("turn_received").empty());
}

TEST(Dispatch, StopRuleAndCancelOfAStartInPreparation) {
  Fixture fx;
  int cancels = 0;
  fx.r->handle(Context::Background(), hubFrame("start", "t1", R"({"turn":"a"})"));
  // Registers how to cancel a start still being prepared. The callback is not used up by a call:
  // the same one is counted three times below. It runs inside handle(), so a plain int is enough.
  fx.r->setStarting("t1", [&] { ++cancels; });

  // The last acknowledged turn is "a", so this stop is for a different turn: it neither cancels
  // nor enters the queue. An interrupt has no such rule and cancels whatever its data holds.
  fx.r->handle(Context::Background(), hubFrame("stop", "t1", R"({"turn":"other"})"));
  EXPECT_EQ(cancels, 0);
  fx.r->handle(Context::Background(), hubFrame("interrupt", "t1", ""));
  EXPECT_EQ(cancels, 1);
  fx.r->handle(Context::Background(), hubFrame("stop", "t1", R"({"turn":"a"})"));
  EXPECT_EQ(cancels, 2);
  // The last turn is forgotten, so a stop naming it no longer applies.
  fx.r->handle(Context::Background(), hubFrame("stop", "t1", R"({"turn":"a"})"));
  EXPECT_EQ(cancels, 2);
  // A stop without a turn always applies.
  fx.r->handle(Context::Background(), hubFrame("stop", "t1", "{}"));
  EXPECT_EQ(cancels, 3);

  // Six frames were sent and four run. The stop for "other" and the second stop for "a" did not
  // apply and were dropped before the queue, which leaves start, interrupt, the first stop for "a"
  // and the stop without a turn.
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == 4; }));
  std::lock_guard lock(fx.mu);
  EXPECT_EQ(fx.ran[0].type, "start");
  EXPECT_EQ(fx.ran[1].type, "interrupt");
  EXPECT_EQ(fx.ran[2].type, "stop");
  EXPECT_EQ(fx.ran[3].type, "stop");
}

TEST(Dispatch, FullQueueMakesTheReaderWaitAndKeepsOrder) {
  Fixture fx;
  fx.hold = true;
  auto mode = [](const std::string& thread, int n) {
    return hubFrame("mode", thread, R"({"n":)" + std::to_string(n) + "}");
  };
  // One command of t1 runs (held); 64 more fill its queue. t2 is served
  // meanwhile.
  for (int i = 0; i <= static_cast<int>(Runner::kQueueSize); ++i) {
    if (i == 0) {
      fx.r->handle(Context::Background(), mode("t1", i));
      // The first command must have left the queue and be running before the rest are sent.
      // Otherwise it would still take up one of the 64 places, and the last call of this loop
      // would block the test thread, which is the one that opens the latch.
      ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->runningThreads().size() == 1; }));
    } else {
      fx.r->handle(Context::Background(), mode("t1", i));
    }
  }
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    // Number 0 is running and 1 to 64 fill the queue, so number 65 finds no room and handle()
    // blocks. It needs its own thread because the test thread has to go on and open the latch.
    fx.r->handle(Context::Background(), mode("t1", 65));  // waits for room
    fx.r->handle(Context::Background(), mode("t2", 0));
    reader_done = true;
  });
  // Nothing lets the reader on while t1 is held: it must still wait.
  EXPECT_FALSE(testing::WaitUntil([&] { return reader_done.load(); }, milliseconds(200)));
  // The frame for t2 comes after the blocked one on the same reader, so t2 cannot have started
  // yet.
  EXPECT_EQ(fx.r->runningThreads(), std::vector<std::string>{"t1"});

  // Has to come before the join: the reader returns only once a command of t1 has finished and
  // made room.
  fx.release.Close();
  reader.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == 67; }));
  std::lock_guard lock(fx.mu);
  int next = 0;
  // The total of 67 is 66 commands of t1 and one of t2. Order is promised within a thread, not
  // between threads, so the t2 frame may be anywhere and is skipped, while those of t1 must count
  // from 0 to 65 without a gap.
  for (const Frame& f : fx.ran) {
    if (f.thread_id != "t1") continue;
    EXPECT_EQ(f.data.text, R"({"n":)" + std::to_string(next) + "}");
    ++next;
  }
  EXPECT_EQ(next, 66);
}

// Builds the runner without the fixture, which would fill in Commands; here the runner's own
// default has to answer. The start names no folder, which is why the expected sentence has gaps
// where a folder would be.
TEST(Dispatch, DefaultsAnswerWithSentences) {
  Options o;
  o.Commands = nullptr;
  std::atomic<int> crashed{0};
  o.Requests = [&](Host&, const Context&, const Frame& f) {
    if (f.id == "boom") {
      ++crashed;
      throw std::runtime_error("bad");
    }
  };
  auto log = Logger::Memory();
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = log;
  auto r = Runner::New(std::move(o));
  r->handle(Context::Background(), hubFrame("start", "t1", R"({"turn":"a"})"));
  r->handle(Context::Background(), hubFrame("request", "t2", R"({"kind":"diff"})", "boom"));
  r->handle(Context::Background(), hubFrame("request", "t3", R"({"kind":"steer"})", "s1"));
  // The four frames are the acknowledgement and the failed state for t1 and one response each for
  // t2 and t3. They come from different threads in no fixed order, hence the lookup by type and
  // thread below.
  ASSERT_TRUE(testing::WaitUntil([&] { return r->outbox().size() == 4; }));
  std::map<std::string, std::string> by_type_thread;
  for (const Frame& f : r->outbox().frames()) by_type_thread[f.type + "/" + f.thread_id] = f.data.text;
  EXPECT_EQ(
      by_type_thread["state/t1"],
      R"({"state":"failed","text":"Varnel may not use  on Test Mac. Add it there with `varnel-agent folders add `, then send a message to try again."})");
  EXPECT_EQ(
      by_type_thread["response/t2"],
      R"({"error":"Varnel on Test Mac hit a problem answering this. Nothing else stopped; try again."})");
  EXPECT_EQ(
      by_type_thread["response/t3"],
      R"({"error":"The agent is not running, so there is no turn to steer. Send this as a normal message."})");
  EXPECT_TRUE(log->Has("runner: a request crashed"));
  // Both parts must be on the same log line, so that the text of the exception is tied to the
  // request that crashed.
  bool with_panic = false;
  for (const std::string& l : log->Lines())
    with_panic |=
        l.find("a request crashed") != std::string::npos && l.find("panic=bad") != std::string::npos;
  EXPECT_TRUE(with_panic);
}

// Quiet covers the states up to and including the next "idle", then wears off: the idle frame
// still carries the mark and the "working" after it does not.
TEST(Dispatch, QuietUntilIdle) {
  Fixture fx;
  fx.r->setQuiet("t1");
  fx.r->setState("t1", State{.state = "working"});
  fx.r->setState("t1", State{.state = "idle"});
  fx.r->setState("t1", State{.state = "working"});
  std::vector<Frame> states = fx.outOfType("state");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].data.text, R"({"state":"working","quiet":true})");
  EXPECT_EQ(states[1].data.text, R"({"state":"idle","quiet":true})");
  EXPECT_EQ(states[2].data.text, R"({"state":"working"})");
}

// These frames carry no thread and act on the machine as a whole, inside handle(). Data that does
// not fit, such as a number for the title, means no callback, and an unknown type is ignored. None
// of them may put a frame in the outbox, not even the refused deployment.
TEST(Dispatch, MachineFrames) {
  std::vector<std::string> seen;
  Options o;
  o.OnNotify = [&](const Notify& n) { seen.push_back("notify " + n.title); };
  o.OnOpenToOthers = [&](bool open) { seen.push_back(open ? "open" : "closed"); };
  Fixture fx(std::move(o));
  fx.r->handle(Context::Background(), hubFrame("notify", "", R"({"id":"1","title":"Done"})"));
  fx.r->handle(Context::Background(), hubFrame("notify", "", R"({"title":7})"));  // does not read
  fx.r->handle(Context::Background(), hubFrame("open_to_others", "", R"({"open":true})"));
  fx.r->handle(Context::Background(), hubFrame("company_device", "", R"({"lent":false})"));
  EXPECT_TRUE(fx.r->notLent());
  fx.r->handle(Context::Background(), hubFrame("company_device", "", R"({"lent":true})"));
  EXPECT_FALSE(fx.r->notLent());
  fx.r->handle(Context::Background(), hubFrame("deploy", "", R"({"id":"job-1"})"));
  fx.r->handle(Context::Background(), hubFrame("welcome", "", R"({"user_id":"x"})"));
  fx.r->handle(Context::Background(), hubFrame("no_such_type", "t1", "{}"));
  EXPECT_EQ(seen, (std::vector<std::string>{"notify Done", "open"}));
  EXPECT_TRUE(fx.log->Has("runner: refused a deployment: this device is not tagged deploy"));
  EXPECT_TRUE(fx.out().empty());
}

struct FakeStateFile : StateFile {
  std::vector<Worktree> trees;
  // Session folders the state file records, and which of them the last
  // forget kept.
  std::vector<std::string> sessions;
  std::vector<std::string> kept;
  std::vector<Worktree> worktrees() override { return trees; }
  // Records what the runner's rule would keep and leaves sessions untouched, so each call judges
  // the full list again. Clearing first means kept shows the latest call alone.
  void forget(const std::function<bool(const std::string&)>& keep) override {
    kept.clear();
    for (const std::string& s : sessions) {
      if (keep(s)) kept.push_back(s);
    }
  }
  void endLeftovers() override {}
  bool knowsInstance() override { return true; }
};

TEST(Dispatch, AllowedFolders) {
  std::string root = testing::MakeTempDir("folders");
  std::string repo = root + "/allowed/repo";
  std::string tree = root + "/elsewhere/.varnel/worktrees/t1";
  std::filesystem::create_directories(repo + "/sub");
  std::filesystem::create_directories(tree + "/src");
  std::filesystem::create_directories(root + "/other");
  std::filesystem::create_symlink(repo, root + "/link");
  auto state = std::make_shared<FakeStateFile>();
  // The worktree lies outside the allowed folders. It is allowed through the repository it belongs
  // to, which is inside one.
  state->trees.push_back({tree, repo});
  Options o;
  o.Folders = {root + "/allowed", root + "/missing"};
  o.StateStore = state;
  Fixture fx(std::move(o));
  EXPECT_TRUE(fx.log->Has("runner: folder left out"));

  EXPECT_TRUE(fx.r->allowed(repo + "/sub"));
  // The link itself is outside the allowed folders but leads to the repository, so the rule must
  // judge where a path ends up and not how it is spelled.
  EXPECT_TRUE(fx.r->allowed(root + "/link"));
  EXPECT_TRUE(fx.r->allowed(tree + "/src"));
  EXPECT_FALSE(fx.r->allowed(root + "/other"));
  EXPECT_FALSE(fx.r->allowed(root + "/allowed-not"));
  EXPECT_FALSE(fx.r->allowed(root + "/missing"));

  fx.r->SetFolders({root + "/other"});
  EXPECT_FALSE(fx.r->allowed(repo));
  EXPECT_TRUE(fx.r->allowed(root + "/other"));
  std::vector<Frame> folders = fx.outOfType("folders");
  // One frame for one SetFolders call: the folders given in the options when the runner was made
  // are not announced this way.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].data.text, R"({"folders":[")" + root + R"(/other"]})");
}

// For the host name, ".local" is removed only at the very end, so "studio.local.lan" stays whole,
// and an empty result becomes "My computer". For the terminal error, leading white space goes
// first, line breaks included, and then the text is cut at the first line break: "  \n pty: no
// room \nmore" gives "pty: no room " with its trailing space kept.
TEST(Runner, HostnameAndTerminalError) {
  EXPECT_FALSE(Hostname().empty());
  const std::pair<const char*, const char*> hosts[] = {
      {"studio.local", "studio"},         {"studio.local.lan", "studio.local.lan"},
      {"studio.locals", "studio.locals"}, {"studio", "studio"},
      {".local", "My computer"},          {"", "My computer"},
  };
  for (const auto& [in, want] : hosts) EXPECT_EQ(hostnameFrom(in), want) << in;
  const std::pair<const char*, const char*> errors[] = {{"fork failed\nmore", "fork failed"},
                                                        {"  \n pty: no room \nmore", "pty: no room "},
                                                        {" \n\t", "no reason given"}};
  for (const auto& [in, want] : errors) {
    EXPECT_EQ(terminalError(Error(in)), std::string("The terminal could not start on this machine: ") + want)
        << in;
  }
}

// Live sessions as the folder rule sees them.
struct FakeThreads : Threads {
  std::mutex mu;
  std::map<std::string, std::string> dirs;  // guarded by mu
  std::vector<std::string> stopped;         // guarded by mu
  std::vector<std::string> alive() override {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (const auto& [id, d] : dirs) v.push_back(id);
    return v;
  }
  bool isAlive(const std::string& id) override {
    std::lock_guard lock(mu);
    return dirs.count(id) != 0;
  }
  // Atomic and apart from mu because shutdown() runs on another thread while the test polls this
  // count.
  std::atomic<int> stop_alls{0};
  void stopAll() override { ++stop_alls; }
  // Returns a copy, so the caller can go through it and call stop(), which erases from dirs,
  // without upsetting its loop.
  std::map<std::string, std::string> workDirs() override {
    std::lock_guard lock(mu);
    return dirs;
  }
  void stop(const std::string& id) override {
    std::lock_guard lock(mu);
    stopped.push_back(id);
    dirs.erase(id);
  }
};

// SetFolders compares the folder of each live session with the new list. t-a works below the
// removed folder, so it is stopped and gets a failed state through both the outbox and OnState,
// while t-b is left alone.
TEST(Runner, RemovingAFolderStopsItsThreads) {
  struct Case {
    const char* help;
    std::string want_help;  // with "{}" for the thread's folder
  };
  const Case cases[] = {
      {"In the Varnel app, open Folders and add it", "In the Varnel app, open Folders and add it"},
      {"", "Add it there with `varnel-agent folders add {}`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help);
    std::string root = testing::MakeTempDir("stopoutside");
    std::filesystem::create_directories(root + "/a/work");
    std::filesystem::create_directories(root + "/b");
    auto threads = std::make_shared<FakeThreads>();
    threads->dirs = {{"t-a", root + "/a/work"}, {"t-b", root + "/b"}};
    std::vector<std::pair<std::string, State>> on_state;
    Options o;
    o.Folders = {root + "/a", root + "/b"};
    o.FolderHelp = c.help;
    o.Sessions = threads;
    o.OnState = [&](const std::string& id, const State& st) { on_state.emplace_back(id, st); };
    Fixture fx(std::move(o));
    fx.r->SetFolders({root + "/b"});

    EXPECT_EQ(threads->stopped, std::vector<std::string>{"t-a"});
    EXPECT_TRUE(fx.log->Has("runner: the thread's folder was removed; stopping its agent"));
    std::vector<Frame> states = fx.outOfType("state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].thread_id, "t-a");
    std::string help = c.want_help;
    // A given FolderHelp appears as it is. Without one, the hint names the thread's own folder,
    // here root/a/work, and not the removed folder root/a above it.
    if (size_t at = help.find("{}"); at != std::string::npos) help.replace(at, 2, root + "/a/work");
    State want{.state = "failed",
               .text =
                   "Its folder was removed from the folders Varnel may use on Test Mac, so its agent was "
                   "stopped. " +
                   help + ", then send a message to go on."};
    EXPECT_EQ(states[0].data.text, EncodeJson(want));
    ASSERT_EQ(on_state.size(), 1u);
    EXPECT_EQ(on_state[0].second.text, want.text);
    // The frame "folders" follows the failed state.
    EXPECT_EQ(fx.out().back().type, "folders");
  }
}

struct FakeTerms : Terminals {
  std::map<std::string, std::string> open;  // key to folder
  void input(const std::string&, const TerminalInput&) override {}
  void closeWhere(const std::function<bool(const std::string&, const std::string&)>& drop) override {
    // Judges each terminal by key and folder and erases those the runner's rule wants dropped, so
    // what is left in open is the result a test checks.
    std::erase_if(open, [&](const auto& kv) { return drop(kv.first, kv.second); });
  }
  void closeAll() override { open.clear(); }
  bool openFor(const std::string& thread_id) override {
    return std::ranges::any_of(open,
                               [&](const auto& kv) { return link::TerminalThread(kv.first) == thread_id; });
  }
};

// A configured folder that is missing for a while (a drive not mounted) is
// left out of the allowed folders but still keeps its sessions and is still
// listed; terminals outside the folders close, machine shells stay.
TEST(Runner, SetFoldersKeepsSessionsOfAMissingFolder) {
  std::string root = testing::MakeTempDir("setfolders");
  std::filesystem::create_directories(root + "/b/repo");
  std::filesystem::create_directories(root + "/gone");
  auto state = std::make_shared<FakeStateFile>();
  state->sessions = {root + "/drive/projects/x", root + "/b/repo", root + "/gone", root + "/drive-other"};
  auto terms = std::make_shared<FakeTerms>();
  terms->open = {{"t1", root + "/gone"}, {"t2#2", root + "/b/repo"}, {"shell:t3", root + "/gone"}};
  Options o;
  o.StateStore = state;
  o.Terms = terms;
  o.ReadLimits = true;
  Fixture fx(std::move(o));
  EXPECT_EQ(fx.r->options().LimitsEvery, minutes(5));  // limits are on: the default interval

  fx.r->SetFolders({root + "/drive/projects", root + "/b"});
  EXPECT_TRUE(fx.log->Has("runner: folder left out"));
  // The first session is kept because its folder is configured, though it does not exist on disk.
  // "/gone" exists but is no longer configured, and "/drive-other" is not inside
  // "/drive/projects", so both are forgotten.
  EXPECT_EQ(state->kept, (std::vector<std::string>{root + "/drive/projects/x", root + "/b/repo"}));
  EXPECT_FALSE(fx.r->allowed(root + "/drive/projects"));
  std::vector<std::string> left;
  for (const auto& [key, folder] : terms->open) left.push_back(key);
  // In the order of the map's keys. t1 was in a folder outside the list and closed; the shell is
  // in that same folder and stays because of the kind of its key.
  EXPECT_EQ(left, (std::vector<std::string>{"shell:t3", "t2#2"}));
  std::vector<Frame> folders = fx.outOfType("folders");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].data.text, EncodeJson(Folders{{root + "/drive/projects", root + "/b"}}));
}

// A named engine that the runner knows is told first, even when Chrome is there too. With no
// engine, Chrome counts if it is found, and an unknown engine without Chrome is reported as
// "none".
TEST(Runner, RendererChangedTellsTheHub) {
  struct Case {
    std::string engine;
    bool chrome;
    std::string want;
  };
  const Case cases[] = {{"riradur", true, "riradur"}, {"", true, "chrome"}, {"other", false, "none"}};
  for (const Case& c : cases) {
    Options o;
    o.FrameRenderer = [&] { return c.engine; };
    o.FindChrome = [&] { return c.chrome; };
    Fixture fx(std::move(o));
    fx.r->RendererChanged();
    std::vector<Frame> out = fx.outOfType("renderer");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.text, R"({"renderer":")" + c.want + R"("})");
  }
}

// Limits are read only with ReadLimits set and NoLimits unset; NoLimits wins when both are set. In
// the other three combinations the given five minutes are replaced by -1, which stands for off.
TEST(Runner, PlanLimitsOffWithTheGateClosed) {
  for (auto [read, no] : {std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
    Options o;
    o.ReadLimits = read;
    o.NoLimits = no;
    o.LimitsEvery = minutes(5);
    EXPECT_EQ(Runner::New(std::move(o))->options().LimitsEvery, Duration(-1));
  }
}

TEST(Runner, ShutdownGivesUpAfterTenSeconds) {
  FakeClock clock;
  auto threads = std::make_shared<FakeThreads>();
  Options o;
  o.Now = &clock;
  o.Sessions = threads;
  Fixture fx(std::move(o));
  fx.hold = true;
  fx.r->handle(Context::Background(), hubFrame("mode", "t1", "{}"));
  // The command must be under way before the shutdown begins, or there might be nothing for it to
  // wait for.
  ASSERT_TRUE(testing::WaitUntil([&] { return !fx.r->idle(); }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    fx.r->shutdown();
    returned = true;
  });
  // The command is still under way: nothing ends the wait but the 10 s.
  // The wait's start falls just after the threads were stopped, so it is
  // found a second at a time.
  ASSERT_TRUE(testing::WaitUntil([&] { return threads->stop_alls.load() == 1; }));
  // The clock moves one second for each 50 ms poll that finds shutdown() still waiting. If its
  // wait began before the first step, the tenth step ends it and waited is 10; if the first step
  // came too early to count, it is 11.
  int waited = 0;
  while (waited < 20 && !testing::WaitUntil([&] { return returned.load(); }, milliseconds(50))) {
    clock.Advance(seconds(1));
    ++waited;
  }
  stopper.join();
  EXPECT_GE(waited, 10);
  EXPECT_LE(waited, 11);
  EXPECT_TRUE(fx.log->Has("runner: stopped with work still under way"));
  // The held command outlives the shutdown and still finishes, which makes the recorded count 1.
  // That is why the check for a dropped command below looks for more than one.
  fx.release.Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->idle(); }));
  // Stopped: a later command is dropped.
  fx.r->handle(Context::Background(), hubFrame("mode", "t1", "{}"));
  EXPECT_FALSE(testing::WaitUntil([&] { return fx.ranCount() > 1; }, milliseconds(100)));
}

// A thread queue worker ends once it has found no queue to serve for a while,
// so a flood of thread ids leaves no threads behind; the thread's next frame
// starts a new worker and runs in order.
TEST(Dispatch, IdleQueueWorkersEndAndComeBack) {
  FakeClock clock;
  Options o;
  o.Now = &clock;
  Fixture fx(std::move(o));
  constexpr int kThreads = 40;
  for (int i = 0; i < kThreads; ++i) {
    fx.r->handle(Context::Background(), hubFrame("interrupt", "t" + std::to_string(i), ""));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == kThreads; }));
  // Workers are shared between threads: no more than the threads, and
  // every one of them is now idle.
  const int workers = fx.r->queueWorkers();
  EXPECT_GE(workers, 1);
  EXPECT_LE(workers, kThreads);
  ASSERT_TRUE(clock.WaitForPending(workers));
  // The worker waits must be pending on the clock before this step. A worker that began to wait
  // afterwards would count its idle time from the later moment, and nothing would move the clock
  // again to end it.
  clock.Advance(Runner::kQueueIdle);
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->queueWorkers() == 0; }));

  fx.r->handle(Context::Background(), hubFrame("mode", "t1", R"({"mode":"ask"})"));
  fx.r->handle(Context::Background(), hubFrame("model", "t1", R"({"model":"m"})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == kThreads + 2; }));
  std::lock_guard lock(fx.mu);
  // The first 40 commands fill places 0 to 39, so the two sent after all workers had ended are at
  // 40 and 41. They belong to one thread and must keep their order.
  EXPECT_EQ(fx.ran[kThreads].type, "mode");
  EXPECT_EQ(fx.ran[kThreads + 1].type, "model");
}

// A flood of thread ids costs queued frames, not threads: the queues share
// a bounded set of workers, the reader waits once kQueuedThreads threads
// hold commands, and every thread's commands still run, in order.
TEST(Dispatch, ManyThreadIdsShareABoundedSetOfWorkers) {
  FakeClock clock;
  Options o;
  o.Now = &clock;
  Fixture fx(std::move(o));
  fx.hold = true;
  constexpr int kIds = 20000;
  // Sent from a thread of its own because handle() blocks when too many threads hold commands, and
  // the latch is opened by the test thread. The types form the outer loop, so the two commands of
  // one thread are 20000 frames apart and its queue may have emptied in between.
  std::thread hub([&] {
    for (const char* type : {"interrupt", "mode"}) {
      for (int i = 0; i < kIds; ++i) {
        fx.r->handle(Context::Background(), hubFrame(type, "t" + std::to_string(i), ""));
      }
    }
  });
  // Every worker holds one thread's command; the other threads wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->queueWorkers() == Runner::kQueueWorkers; }));
  // All workers are held before they record anything, so none of the commands counts as run yet.
  EXPECT_EQ(fx.ranCount(), 0u);
  fx.release.Close();
  hub.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == 2u * kIds; }, seconds(120)));
  // The peak is taken inside the commands while the flood is served; the count on the next line
  // shows only the moment after it.
  EXPECT_LE(fx.peak_workers.load(), Runner::kQueueWorkers);
  EXPECT_LE(fx.r->queueWorkers(), Runner::kQueueWorkers);
  {
    std::lock_guard lock(fx.mu);
    std::map<std::string, std::vector<std::string>> by_thread;
    for (const Frame& f : fx.ran) by_thread[f.thread_id].push_back(f.type);
    ASSERT_EQ(by_thread.size(), static_cast<size_t>(kIds));
    for (const auto& [thread, types] : by_thread) {
      ASSERT_EQ(types, (std::vector<std::string>{"interrupt", "mode"})) << thread;
    }
  }
  // Idle workers end and leave no queue behind.
  ASSERT_TRUE(clock.WaitForPending(fx.r->queueWorkers()));
  clock.Advance(Runner::kQueueIdle);
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.r->queueWorkers() == 0; }));
}

// A thread the system refuses fails that one frame and nothing else.
TEST(Dispatch, RefusedThreadFailsOnlyThatFrame) {
  Fixture fx;
  // Refuses the next thread the runner asks for. No worker exists yet, so the start needs a new
  // one and fails inside handle(), which is why the failed state can be read without waiting.
  RefuseThreadsForTest(1);
  fx.r->handle(Context::Background(), hubFrame("start", "t1", R"({"turn":"a","text":"hi"})"));
  std::vector<Frame> states = fx.outOfType("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(
      states[0].data.text,
      R"({"state":"failed","text":"Varnel on Test Mac could not take this now: it is running as many tasks as it can. Wait a moment, then send it again."})");
  RefuseThreadsForTest(1);
  fx.r->handle(Context::Background(), hubFrame("request", "t2", R"({"kind":"diff"})", "r1"));
  std::vector<Frame> answers = fx.outOfType("response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].data.text.find("could not take this now"), std::string::npos);

  // The refusal is used up, so this one gets its thread. Its turn is new, so it cannot be taken
  // for a repeat of the failed one, and a count of one shows that the failed start was not run
  // later.
  fx.r->handle(Context::Background(), hubFrame("start", "t1", R"({"turn":"b","text":"again"})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return fx.ranCount() == 1; }));
}

// The options stay as New made them; the folders live in the runner's own
// guarded state, read and replaced from any thread.
TEST(Runner, FoldersAreGuardedStateNotOptions) {
  std::string root = testing::MakeTempDir("guarded");
  std::filesystem::create_directories(root + "/a");
  std::filesystem::create_directories(root + "/b");
  Options o;
  o.Folders = {root + "/a"};
  Fixture fx(std::move(o));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Must hold at each moment during the changes: a list is replaced as a whole, so a reader
      // sees the old one or the new one, never an empty one in between.
      EXPECT_FALSE(fx.r->folders().empty());
      (void)fx.r->allowed(root + "/a");  // only the race matters here
    }
  });
  // The last round is number 49, which is odd, so the folders end as root/a.
  for (int i = 0; i < 50; ++i) fx.r->SetFolders({i % 2 == 0 ? root + "/b" : root + "/a"});
  done = true;
  reader.join();
  EXPECT_EQ(fx.r->options().Folders, std::vector<std::string>{root + "/a"});
  EXPECT_EQ(fx.r->folders(), std::vector<std::string>{root + "/a"});
}

}  // namespace
}  // namespace varnel::runner
