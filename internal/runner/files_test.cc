/*
 * Exercises the saved agent state, the ending of agent processes recorded in it, and the fetching
 * of attachments, using real files, real child processes and a fake hub. Most state tests write or
 * build a JSON file, load it through StateStore::Load, change it by one method and then check a
 * snapshot or a second load of the same path. The process tests read /proc and run real `sleep`
 * commands, while the store's waits run on a FakeClock that onFakeClock moves on, so a grace
 * period of seconds passes quickly. Helpers that wait for real processes give up after 30 s.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/host/leftovers.h"
#include "internal/host/proc_start.h"
#include "internal/runner/state_file.h"
#include "internal/turns/attachments.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

// Loading a path that has neither file nor folder gives a usable store and writes nothing. The
// first change creates the missing `sub` folder and the file.
TEST(StateFile, FirstSaveHoldsTheThreeMapsOnly) {
  std::string dir = testing::MakeTempDir("state");
  std::string path = dir + "/sub/agent-state.json";
  auto s = StateStore::Load(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  s->setDir("T", "/p");
  // The whole text is compared, so this also pins the layout: two spaces of indent, no newline at
  // the end, the three maps present even when empty, and the other maps left out while they hold
  // nothing.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"worktrees\": {},\n  \"sources\": {},\n  \"dirs\": {\n    \"T\": \"/p\"\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto st = std::filesystem::status(path);
  // The mask leaves just the nine permission bits, which must be exactly 0600: the file is for its
  // owner alone.
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Loads a file that uses every map and saves it unchanged. Because the bytes must match, a key
// lost in decoding, a changed key order or an optional field written at its default all fail here.
TEST(StateFile, SurvivesARestartWithEveryKey) {
  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  const std::string text = R"({
  "worktrees": {
    "T": "/src/app/.varnel/worktrees/T"
  },
  "sources": {
    "T": "/src/app"
  },
  "dirs": {
    "R": "/private/R",
    "T": "/src/app/.varnel/worktrees/T"
  },
  "projects": {
    "P": {
      "name": "Shop",
      "key": "shop",
      "worktree": true,
      "folders": [
        {
          "name": "web",
          "path": "/p/web",
          "base": "/src/web"
        }
      ],
      "add_dirs": [
        "/p/docs"
      ],
      "repos": {
        "web": "/p/web"
      },
      "guest": true
    },
    "R": {
      "repos": null,
      "read_only": true
    },
    "S": {
      "repos": {},
      "side_dir": "/p/web"
    }
  },
  "reclaimed": {
    "T": [
      {
        "clone": "/src/app",
        "dir": "/src/app/.varnel/worktrees/T",
        "branch": "varnel/t"
      }
    ]
  },
  "agents": {
    "T": {
      "pid": 42,
      "started": 123456789,
      "runner": "7:99",
      "boot": "b1",
      "group": true
    }
  },
  "trash": {
    "x1": {
      "thread": "T",
      "move": "m1",
      "at": "2026-12-27T00:02:03.5Z",
      "parts": [
        {
          "from": "/a",
          "to": "/b",
          "clone": "/c",
          "moved": true,
          "admins": [
            "/c/.git/worktrees/T"
          ]
        }
      ],
      "bytes": 4096,
      "measured": true
    }
  }
})";
  testing::WriteFile(path, text);
  auto s = StateStore::Load(path);
  s->save();
  EXPECT_EQ(testing::ReadFile(path), text);
  // A null `repos` and an empty one are different states and must not be merged: R loads with no
  // value, S with a map of no entries, and the save above wrote each back as it was.
  std::optional<ProjectSession> r = s->project("R");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->repos);
  EXPECT_TRUE(s->project("S")->repos->empty());
}

TEST(StateFile, WorktreeSourcesAndForgetting) {
  // The source is the path with "/.varnel/worktrees/<thread>" taken out, so a folder below the
  // worktree keeps its tail: ".../worktrees/T/web" under "/p/app" gives "/p/app/web". The thread
  // must match a whole path segment, which is why "Tx" gives nothing for "T".
  EXPECT_EQ(sourceOf("T", "/p/app/.varnel/worktrees/T"), "/p/app");
  EXPECT_EQ(sourceOf("T", "/p/app/.varnel/worktrees/T/web"), "/p/app/web");
  EXPECT_EQ(sourceOf("T", "/p/app/.varnel/worktrees/Tx"), "");
  EXPECT_EQ(sourceOf("T", "/elsewhere/T"), "");

  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  // There is no `sources` map in this file, so the source of A checked below can come only from
  // the path of its worktree.
  testing::WriteFile(path, R"({"worktrees":{"A":"/src/app/.varnel/worktrees/A","B":"/elsewhere/B"},
    "dirs":{"A":"/src/app/.varnel/worktrees/A","B":"/elsewhere/B","C":"/gone/c","R":"/gone/r"},
    "projects":{"R":{"read_only":true,"repos":null},"C":{"repos":null}}})");
  auto s = StateStore::Load(path);
  std::vector<StateFile::Worktree> w = s->worktrees();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].source, "/src/app");
  // The predicate says which folders to keep. A passes; B and C fail and lose their entries, C
  // with its project. R fails too, but its project is read-only and so protects it.
  s->forget([](const std::string& p) { return p.starts_with("/src/"); });
  StateData d = s->snapshot();
  EXPECT_EQ(d.worktrees.size(), 1u);
  EXPECT_EQ(d.dirs.count("B"), 0u);
  EXPECT_EQ(d.dirs.count("C"), 0u);
  EXPECT_EQ(d.projects.count("C"), 0u);
  EXPECT_EQ(d.dirs.count("R"), 1u);  // a read-only thread keeps its folder
  s->dropReadOnly("A");              // an ordinary thread: nothing changes
  EXPECT_EQ(s->snapshot().dirs.count("A"), 1u);
  s->dropReadOnly("R");
  EXPECT_EQ(s->snapshot().dirs.count("R"), 0u);
}

// Saves from many threads at once leave one whole encoding, the latest.
TEST(StateFile, ConcurrentSavesKeepTheLastChange) {
  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  auto s = StateStore::Load(path);
  std::vector<std::thread> savers;
  // Each thread writes a key of its own, so a save built from an outdated copy of the map would
  // show up as a missing entry.
  for (int i = 0; i < 100; ++i) {
    savers.emplace_back([&, i] { s->setDir("T" + std::to_string(i), "/p/" + std::to_string(i)); });
  }
  // All savers must have finished before the last change; otherwise "last" would not be known to
  // be the latest save.
  for (std::thread& t : savers) t.join();
  s->setDir("last", "/p/last");
  Result<StateData> back = DecodeJson<StateData>(testing::ReadFile(path));
  ASSERT_TRUE(back);
  // The 100 entries of the threads and "last" make 101. That the text decodes at all shows that no
  // two saves were mixed in the file.
  EXPECT_EQ(back->dirs.size(), 101u);
  EXPECT_EQ(back->dirs["last"], "/p/last");
  auto again = StateStore::Load(path);
  EXPECT_EQ(again->dirOf("T57"), "/p/57");
}

// Follows one agent record from setAgent to clearAgent, with a real child so that its pid and
// start time can be checked against the system.
TEST(StateFile, AgentRecordsCarryTheRunnerInstance) {
  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  auto s = StateStore::Load(path);
  ASSERT_TRUE(s->knowsInstance());
  ProcessOptions p;
  p.argv = {"sleep", "30"};
  auto proc = Process::Start(Context::Background(), p);
  ASSERT_TRUE(proc);
  pid_t pid = (*proc)->Pid();
  s->setAgent("T", pid, true);
  AgentProc a = s->agents()["T"];
  EXPECT_EQ(a.pid, pid);
  EXPECT_EQ(a.started, *ProcessStartMicros(pid));
  // The runner is named by its pid and its start time in microseconds, as "pid:start". The start
  // time tells it apart from a later process that was given the same pid.
  EXPECT_EQ(a.runner, std::to_string(::getpid()) + ":" + std::to_string(*ProcessStartMicros(::getpid())));
  EXPECT_TRUE(a.group);
  // The pid has to match the record, so clearing on behalf of one process cannot remove the record
  // of another under the same thread.
  s->clearAgent("T", pid + 1);  // another pid: kept
  EXPECT_EQ(s->agents().size(), 1u);
  s->clearAgent("T", pid);
  EXPECT_TRUE(s->agents().empty());
  // Linux gives out no pid as high as 999999999, so tests use it for a process that cannot exist.
  s->setAgent("U", 999999999, true);  // no start time: nothing recorded
  EXPECT_TRUE(s->agents().empty());
  (void)(*proc)->Signal(SIGKILL);
  EXPECT_FALSE(ProcessStartMicros(999999999));
}

TEST(StateFile, InstanceIds) {
  EXPECT_EQ(ParseInstance("12:345")->pid, 12);
  EXPECT_EQ(ParseInstance("12:345")->start, 345);
  // Only the first two colons separate parts; the rest belongs to the boot text, so "b:c" keeps
  // its colon.
  EXPECT_EQ(ParseInstance("12:345:b:c")->boot, "b:c");
  // Both numbers must be there and be numbers: a missing part, an empty one or a letter gives no
  // instance at all.
  for (const char* bad : {"12", "12:x", "x:12", ":1", "1:", ""}) EXPECT_FALSE(ParseInstance(bad)) << bad;
  std::string self = instanceID();
  EXPECT_TRUE(RunnerAlive(self));
  EXPECT_FALSE(RunnerAlive(self + ":boot"));  // a boot part never counts as alive
}

// Runs `fn` in a worker while the fake clock moves on 50 ms whenever the
// worker waits on it; gives how far the clock moved. With `hold`, the clock
// stands still until it holds (in real time, at most 30 s): a real
// process's end then counts as coming at once, however long a busy machine
// takes to run it.
Duration onFakeClock(FakeClock& clock, const std::function<void()>& fn,
                     const std::function<bool()>& hold = nullptr) {
  std::atomic<bool> done{false};
  MonoTime t0 = clock.Now();
  // `done` is set after `fn` returns, so the loop below stops moving the clock only when the work
  // is over. The jthread joins when this function returns, so callers may read plain variables
  // that `fn` wrote.
  std::jthread worker([&] {
    fn();
    done = true;
  });
  // This bound is in real time because the fake clock stands still while `hold` is false. When it
  // passes, the clock moves anyway, and the caller's check fails instead of the test hanging.
  const MonoTime held_until = std::chrono::steady_clock::now() + seconds(30);
  while (!done) {
    if (hold && !hold() && std::chrono::steady_clock::now() < held_until) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    // The short real wait lets the loop look at `done` again when the worker ends without waiting
    // on the clock any more. In steps of 50 ms, a grace period of 3 s takes 60 steps.
    if (clock.WaitForPending(1, milliseconds(20))) clock.Advance(milliseconds(50));
  }
  return clock.Now() - t0;
}

// Gives null when the start fails. An ASSERT cannot be used in a function that returns a value, so
// callers have to check the pointer themselves.
std::unique_ptr<Process> startProcess(std::vector<std::string> argv) {
  ProcessOptions p;
  p.argv = std::move(argv);
  auto proc = Process::Start(Context::Background(), p);
  EXPECT_TRUE(proc);
  return proc ? std::move(*proc) : nullptr;
}

// Waits (in real time, bounded) until the process runs `comm`.
bool runs(pid_t pid, const std::string& comm) {
  MonoTime end = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // The kernel ends this name with a newline and changes it on exec, which shows when a shell
    // has become the program it execs. It keeps at most 15 bytes, so a longer `comm` would never
    // match.
    if (testing::ReadFile("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") return true;
    std::this_thread::yield();
  }
  return false;
}

// Puts four records in one file, one for each way a leftover can be judged, and checks that just
// the process that is still the recorded agent of a gone runner is ended.
TEST(StateFile, LeftoversOfGoneRunnersAreEnded) {
  auto runner = startProcess({"sleep", "1000"});  // a runner still alive
  auto kept = startProcess({"sleep", "1000"});    // its agent
  auto reused = startProcess({"sleep", "1000"});  // a pid now another process
  // An ignored signal stays ignored across exec, so the `sleep` that replaces the shell does not
  // react to SIGTERM and can be ended only by SIGKILL.
  auto stubborn = startProcess({"sh", "-c", "trap '' TERM; exec sleep 1000"});
  ASSERT_TRUE(runner && kept && reused && stubborn);
  ASSERT_TRUE(runs(stubborn->Pid(), "sleep"));  // SIGTERM is ignored from here on
  // `shift` moves the recorded start time away from the real one, in microseconds; 0 makes a
  // record that matches its process.
  auto rec = [](pid_t pid, std::int64_t shift, std::string by, bool group) {
    return AgentProc{pid, *ProcessStartMicros(pid) + shift, std::move(by), "", group};
  };
  StateData d;
  d.agents["live"] = rec(kept->Pid(), 0, instanceID(runner->Pid()), true);
  // One microsecond off is enough for the pid to count as reused: the process is left alone and
  // only the record goes.
  d.agents["reused"] = rec(reused->Pid(), 1, "999999999:5", true);
  // A runner text that cannot be parsed counts as a runner that is gone, so this agent is ended
  // rather than kept for good.
  d.agents["stubborn"] = rec(stubborn->Pid(), 0, "not an instance", true);
  d.agents["gone"] = AgentProc{999999999, 7, "1:2:boot", "", false};
  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  testing::WriteFile(path, EncodeJson(d));

  FakeClock clock;
  auto log = Logger::Memory();
  auto s = StateStore::Load(path, {.clock = &clock, .log = log});
  Duration waited = onFakeClock(clock, [&] { s->endLeftovers(); });

  Result<ExitStatus> ended = stubborn->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_GE(waited, seconds(3));  // SIGKILL only once SIGTERM had its 3 s
  EXPECT_FALSE(kept->Exited());
  EXPECT_FALSE(reused->Exited());
  // The other three records go whether or not there was a process to end, and the second load
  // shows that the file was changed as well as the memory.
  auto left = s->agents();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left.count("live"), 1u);
  EXPECT_EQ(StateStore::Load(path)->agents().size(), 1u);
  EXPECT_TRUE(log->Has("runner: ended an agent a previous run of Varnel left running"));
  EXPECT_EQ(log->Lines().size(), 1u);  // only the one it ended
}

TEST(StateFile, OwnAgentGroupsEndAtStop) {
  FakeClock clock;
  auto s = StateStore::Load("", {.clock = &clock});
  auto own = startProcess({"sleep", "1000"});
  ASSERT_TRUE(own);
  // The record carries this test process as its runner, which makes the agent one of the store's
  // own for endOwnAgents.
  s->setAgent("T", own->Pid(), true);
  bool stopped = false;
  onFakeClock(clock, [&] { s->endOwnAgents([&] { stopped = true; }); });
  EXPECT_TRUE(stopped);
  Result<ExitStatus> ended = own->Wait();
  ASSERT_TRUE(ended);
  // A plain `sleep` ends on SIGTERM, so SIGKILL must not have been needed.
  EXPECT_EQ(ended->signal, SIGTERM);
}

// Covers two separate things on one file: the marking of guest folders while loading, and
// forgetThread, which must touch just the thread it is given.
TEST(StateFile, GuestFoldersAreMarkedOnLoadAndAThreadIsForgotten) {
  StateData d;
  d.dirs = {{"G", "/w/g"}, {"O", "/w/o"}};
  d.projects["G"] =
      ProjectSession{.repos = std::map<std::string, std::string>{{"a", "/r/a"}, {"b", ""}}, .guest = true};
  d.projects["O"] =
      ProjectSession{.name = "ordinary", .repos = std::map<std::string, std::string>{{"c", "/r/c"}}};
  d.worktrees["G"] = "/w/g";
  d.reclaimed["G"] = {ReclaimedRepo{"/r/a", "/w/g/a", "b1"}};
  d.agents["G"] = AgentProc{5, 6, "7:8", "", false};
  std::string path = testing::MakeTempDir("state") + "/agent-state.json";
  testing::WriteFile(path, EncodeJson(d));
  std::vector<std::string> marked;
  auto s = StateStore::Load(path, {.mark_guest = [&](const std::string& f) { marked.push_back(f); }});
  // The session folder comes first, then the folders of its repositories. Repository "b" has no
  // folder and is skipped, and nothing of O is marked because it is not a guest.
  EXPECT_EQ(marked, (std::vector<std::string>{"/w/g", "/r/a"}));

  s->forgetThread("G");
  StateData back = s->snapshot();
  EXPECT_EQ(
      back.dirs.count("G") + back.worktrees.count("G") + back.projects.count("G") + back.reclaimed.count("G"),
      0u);
  // The agent record outlives the forgotten thread, so its process can still be found by the steps
  // that end agents.
  EXPECT_EQ(back.agents.count("G"), 1u);
  EXPECT_EQ(back.dirs.count("O"), 1u);
  EXPECT_FALSE(StateStore::Load(path)->project("G"));
}

// Members are initialised in the order they are declared, so `hub` and `log` must stay above `o`,
// which reads both. `o` holds a plain pointer to the logger that `log` owns. `dir` has its links
// resolved, so paths built from it can be compared as text.
struct Attach {
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::string dir = std::filesystem::canonical(testing::MakeTempDir("attach")).string();
  AttachOptions o{hub->URL(), "machine-token", "git", log.get()};
};

TEST(Attachments, FetchedLinkedAndListed) {
  Attach a;
  ProcessOptions init;
  init.argv = {"git", "init", "-q", a.dir};
  ASSERT_TRUE(varnel::Run(Context::Background(), init));
  a.hub->AddAttachment("id 1/x", "PNGDATA");
  // The first entry is on the hub and the second is not, so one call shows both outcomes. The
  // listed size is what the text reports: 1572864 bytes is 1.5 MB, although the hub serves only
  // seven bytes.
  std::vector<Attachment> list = {{"id 1/x", "../../shot.png", "image/png", 1572864, ""},
                                  {"missing", "b.txt", "text/plain", 5, ""}};
  std::string text =
      attach(Context::Background(), a.o, a.dir, list, "see [📎 ../../shot.png] and [📎 ../../shot.png]");
  // Id and name are each cut to their last path part, "id 1/x" to "x" and "../../shot.png" to
  // "shot.png", so neither can lead out of the attachments folder.
  std::string place = a.dir + "/.varnel/attachments/x/shot.png";  // the id is made a safe name too
  EXPECT_EQ(testing::ReadFile(place), "PNGDATA");
  EXPECT_EQ(text,
            "see [📎 ../../shot.png](" + place + ") and [📎 ../../shot.png](" + place +
                ")\n\nAttached files (each [📎 name] above links to its file; read them with your file tools):"
                "\n- ../../shot.png (image/png, 1.5 MB): " +
                place + "\n- b.txt: could not be fetched (the hub answered 404 Not Found)");
  EXPECT_TRUE(a.log->Has("runner: an attachment could not be fetched"));
  // The id travels as one path segment.
  EXPECT_EQ(a.hub->AttachmentRequests()[0], "/api/v1/machine-attachments/id%201%2Fx");
  // Git reads this file as ignore rules local to the repository, so the fetched files stay out of
  // its status without a change to a tracked file.
  EXPECT_NE(testing::ReadFile(a.dir + "/.git/info/exclude")
                .find("\n# Files attached to Varnel sessions\n/.varnel/\n"),
            std::string::npos);
  // A file in place is not fetched again.
  (void)attach(Context::Background(), a.o, a.dir, {list[0]}, "");
  // The two requests are those of the first call, one for each listed attachment; the second call
  // made none.
  EXPECT_EQ(a.hub->AttachmentRequests().size(), 2u);
  EXPECT_EQ(attach(Context::Background(), a.o, a.dir, {}, "plain"), "plain");
}

TEST(Attachments, TooLargeIsRefused) {
  Attach a;
  // The limit is 25 << 20, or 26214400 bytes, and is itself allowed: one byte more is refused,
  // exactly that many pass. Both attachments below state a size of 0, so the received data
  // decides.
  a.hub->AddAttachment("big", std::string((25 << 20) + 1, 'x'));
  a.hub->AddAttachment("fits", std::string(25 << 20, 'x'));
  Result<std::string> big = fetchAttachment(Context::Background(), a.o, a.dir, {"big", "b", "x", 0, ""});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "it is larger than 25 MB");
  // A refused download must not leave its partial file behind.
  EXPECT_FALSE(std::filesystem::exists(a.dir + "/.varnel/attachments/big/b.part"));
  EXPECT_TRUE(fetchAttachment(Context::Background(), a.o, a.dir, {"fits", "f", "x", 0, ""}));
}

// A link planted at the place, or on the way to it, is refused and nothing
// is written outside the work folder.
TEST(Attachments, PlantedLinksAreRefused) {
  Attach a;
  std::string outside = testing::MakeTempDir("outside");
  a.hub->AddAttachment("a1", "DATA");
  std::filesystem::create_directories(a.dir + "/.varnel/attachments/a1");
  // The target does not exist, so a check that follows links would report that nothing is in the
  // way. The link itself has to be noticed.
  std::filesystem::create_symlink(outside + "/victim", a.dir + "/.varnel/attachments/a1/f.txt");
  EXPECT_FALSE(fetchAttachment(Context::Background(), a.o, a.dir, {"a1", "f.txt", "t", 4, ""}));
  // A link at the name of the partial file does not stop the fetch, but the data must not go
  // through it: the result is a real file and `outside` stays empty.
  std::filesystem::create_symlink(outside + "/victim", a.dir + "/.varnel/attachments/a1/g.txt.part");
  EXPECT_TRUE(fetchAttachment(Context::Background(), a.o, a.dir, {"a1", "g.txt", "t", 4, ""}));
  EXPECT_FALSE(std::filesystem::is_symlink(a.dir + "/.varnel/attachments/a1/g.txt"));
  // Here the link is a folder on the way, named by the attachment's last field, so looking at the
  // final name alone would not be enough.
  std::filesystem::create_directory_symlink(outside, a.dir + "/design");
  EXPECT_FALSE(fetchAttachment(Context::Background(), a.o, a.dir, {"a1", "h.txt", "t", 4, "design"}));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(Attachments, NamesAndSizes) {
  struct Case {
    std::string in, want;
  };
  // Either kind of slash separates parts and the last part that is not empty is kept; colons and
  // control characters are dropped. When no usable name is left, as for "" or "..", it becomes
  // "file".
  for (const Case& c : std::vector<Case>{{"../../x", "x"},
                                         {"..", "file"},
                                         {"a:b", "ab"},
                                         {"", "file"},
                                         {"dir\\name.txt", "name.txt"},
                                         {"x/", "x"},
                                         {"\x01.", "."}}) {
    // The last case loses its control character and leaves ".", which is no usable file name, so
    // "file" is expected there as well.
    EXPECT_EQ(safeFileName(c.in), c.want == "." ? "file" : c.want) << c.in;
  }
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1 KB");
  // Kilobytes are cut down, not rounded: 2047 bytes is almost 2 KB but reads "1 KB". Megabytes
  // carry one decimal.
  EXPECT_EQ(sizeText(2047), "1 KB");
  EXPECT_EQ(sizeText(1572864), "1.5 MB");
}

// An agent group whose leader ends on SIGTERM while its other member
// ignores it; the member's pid, once it runs.
struct Group {
  std::unique_ptr<Process> leader;
  // Stays 0 when the member never reported its pid, which the tests check before they use it.
  pid_t member = 0;
};
Group startGroup() {
  const std::string file = testing::MakeTempDir("group") + "/member";
  ProcessOptions p;
  // The outer shell is the leader and waits for the inner one, whose pid it writes to the file.
  // The inner shell uses exec, so that pid stays valid for the `sleep` that ignores SIGTERM.
  p.argv = {"sh", "-c", "sh -c 'trap \"\" TERM; exec sleep 1000' & echo $! > '" + file + "'; wait"};
  Group g;
  Result<std::unique_ptr<Process>> started = Process::Start(Context::Background(), p);
  EXPECT_TRUE(started);
  if (!started) return g;
  g.leader = std::move(*started);
  MonoTime end = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::string pid = testing::ReadFile(file);
    // The file can be read before `echo` has written it whole. The newline comes last, so a pid
    // without it is not yet taken.
    if (!pid.empty() && pid.back() == '\n') {
      g.member = std::stoi(pid);
      // Running sleep, so SIGTERM is ignored from here on.
      if (testing::ReadFile("/proc/" + std::to_string(g.member) + "/comm") == "sleep\n") break;
    }
    std::this_thread::yield();
  }
  EXPECT_GT(g.member, 0);
  return g;
}

// A zombie counts as ended: it no longer runs but keeps its /proc entry until its parent collects
// it, and the member is not a child of this test.
bool ended(pid_t pid) {
  Result<ProcessStat> st = ReadProcessStat(pid);
  return !st || st->state == 'Z';
}

// After SIGTERM the leader is gone while the member lives on. The wait must go by the whole group,
// or the member would outlive the runner's start unnoticed.
TEST(Leftovers, AGroupWhoseLeaderEndsFirstIsEndedAsAGroupAtStart) {
  Group g = startGroup();
  ASSERT_TRUE(g.leader && g.member > 0);
  StateData d;
  d.agents["T"] = AgentProc{g.leader->Pid(), *ProcessStartMicros(g.leader->Pid()), "999999999:5", "", true};
  const std::string path = testing::MakeTempDir("state") + "/state.json";
  testing::WriteFile(path, EncodeJson(d));
  FakeClock clock;
  auto s = StateStore::Load(path, {.clock = &clock, .log = Logger::Memory()});
  Duration waited = onFakeClock(clock, [&] { s->endLeftovers(); });
  Result<ExitStatus> leader = g.leader->Wait();
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->signal, SIGTERM);
  EXPECT_TRUE(ended(g.member));  // killed with its group once SIGTERM had its 3 s
  EXPECT_GE(waited, seconds(3));
  EXPECT_TRUE(s->agents().empty());
}

// The opposite of the start: while the runner stops, it waits for the leader only and does not
// spend the grace period on a member that ignores SIGTERM.
TEST(Leftovers, AtStopTheWaitEndsWithTheLeader) {
  Group g = startGroup();
  ASSERT_TRUE(g.leader && g.member > 0);
  FakeClock clock;
  auto s = StateStore::Load("", {.clock = &clock});
  s->setAgent("T", g.leader->Pid(), true);
  ASSERT_EQ(s->agents().size(), 1u);
  const pid_t leader_pid = g.leader->Pid();
  // The clock is held until the leader has really ended, so the time measured is what the store
  // chose to wait and not how slow the machine was.
  Duration waited = onFakeClock(
      clock, [&] { s->endOwnAgents([] {}); }, [&] { return ended(leader_pid); });
  EXPECT_LT(waited, seconds(2));
  Result<ExitStatus> leader = g.leader->Wait();
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->signal, SIGTERM);
  // The member survives endOwnAgents here, so the test has to kill it itself.
  EXPECT_FALSE(ended(g.member));
  ::kill(g.member, SIGKILL);
}

TEST(Leftovers, StartTimesCountFromTheEpoch) {
  Result<std::int64_t> self = ProcessStartMicros(::getpid());
  ASSERT_TRUE(self);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  EXPECT_LE(*self, now);
  // Linux reports start times relative to boot; a value without the boot time added would be far
  // too small and fail here. The product needs 64 bits, since 86400 * 1000000 alone is beyond a
  // 32-bit int.
  EXPECT_GT(*self, now - std::int64_t{86400} * 1000000 * 30);  // started within the last month
}

}  // namespace
}  // namespace varnel::runner
