/*
 * Checks how login keys and the shared folder are worked out, and how both stores pass a record
 * from one call to the next. The folder tests run With on a thread of its own while the test
 * thread moves a FakeClock, so a minute of lock polling takes no real minute. A second process
 * takes the lock through flock(1), which shows that the lock holds between processes as well as
 * between threads. The last suite runs one scenario on MemStore and on FileStore.
 */
#include "internal/limits/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::limits {
namespace {

using testing::MakeTempDir;

TEST(ShareKey, NamesOneFolderOnceAndEachProviderApart) {
  const std::string k = ShareKey("claude", "/home/a/.claude");
  EXPECT_EQ(k.rfind("claude-", 0), 0u);
  EXPECT_EQ(k.size(), std::string("claude-").size() + 16);
  // The search starts at 7, just past "claude-", so the rest of the key must be lower-case hex.
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(k, ShareKey("claude", "/home/a/.claude/"));
  // Cleaning drops the doubled slash and "/./" and folds "b/..", which leaves /home/a/.claude. Two
  // spellings of a folder must not get two locks and two records.
  EXPECT_EQ(k, ShareKey("claude", "/home//a/./b/../.claude"));
  // "codex-" has 6 characters and "claude-" 7, so this compares the digests alone: the provider
  // counts in the hash too, not just in the prefix.
  EXPECT_NE(ShareKey("codex", "/home/a/.claude").substr(6), k.substr(7));
}

TEST(DefaultLimitsShare, TakesTheSettingElseTheCacheFolder) {
  std::map<std::string, std::string> env{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}};
  auto get = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  env["VARNEL_LIMITS_SHARE"] = "/shared";
  EXPECT_EQ(DefaultLimitsShare(get), "/shared");
  // A setting that is present but empty counts as unset, so the cache folder is used.
  env["VARNEL_LIMITS_SHARE"] = "";
  EXPECT_EQ(DefaultLimitsShare(get), "/c/Varnel/limits");
  env.erase("XDG_CACHE_HOME");
  EXPECT_EQ(DefaultLimitsShare(get), "/h/.cache/Varnel/limits");
  env.erase("HOME");
  EXPECT_EQ(DefaultLimitsShare(get), "");
}

// Another process holding a key's lock file, through flock(1), until
// release() closes its input.
class Holder {
 public:
  // flock starts the shell once it has the lock, so reading "held" means that the key is taken
  // when the constructor returns. cat then keeps the lock until its input closes.
  explicit Holder(const std::string& lock_file) {
    auto p =
        Process::Start(Context::Background(),
                       ProcessOptions{.argv = {"flock", "-x", lock_file, "sh", "-c", "echo held; exec cat"},
                                      .pipe_stdin = true,
                                      .pipe_stdout = true});
    EXPECT_TRUE(p) << ErrText(p);
    p_ = std::move(*p);
    char c = 0;
    std::string line;
    while (c != '\n' && ::read(p_->StdoutFd(), &c, 1) == 1) line.push_back(c);
    EXPECT_EQ(line, "held\n");
  }
  // Closing the input ends cat and with it the lock. Wait returns after the process is gone, so
  // the key is free for the next try.
  void release() {
    p_->CloseStdin();
    EXPECT_TRUE(p_->Wait());
  }
  // A test that has already called release() must not wait for the process a second time.
  ~Holder() {
    if (!p_->Exited()) release();
  }

 private:
  std::unique_ptr<Process> p_;
};

struct FileFixture : ::testing::Test {
  // The "limits" part does not exist yet, so Open has to create it and SetUp can check its mode.
  std::string dir = MakeTempDir("share") + "/limits";
  FakeClock clock;
  std::shared_ptr<Logger> log = Logger::Memory();
  std::shared_ptr<FileStore> store;
  void SetUp() override {
    auto s = FileStore::Open(dir, &clock, log);
    ASSERT_TRUE(s) << ErrText(s);
    store = *s;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Runs one With on a thread of its own; the result lands in `st`.
  std::thread with(const std::string& key, Change change, std::atomic<bool>& done, Status& st) {
    // `done` and `st` are held by reference and must outlive the thread. `done` is set after `st`,
    // so whoever sees it true finds the status in place.
    return std::thread([this, key, change, &done, &st] {
      st = store->With(Context::Background(), key, change);
      done = true;
    });
  }
};

TEST_F(FileFixture, BrokenRecordReadsAsEmptyAndIsRewritten) {
  // JSON cut off in the middle, as a half-written record would look. With must still succeed and
  // hand out an empty Entry.
  testing::WriteFile(dir + "/k.json", "{\"tried\": ");
  Entry seen;
  ASSERT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) {
    seen = e;
    e.email = "a@b.c";
    e.fails = 2;
  }));
  EXPECT_EQ(seen.email, "");
  Result<Entry> back = DecodeJson<Entry>(testing::ReadFile(dir + "/k.json"));
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(back->email, "a@b.c");
  EXPECT_EQ(back->fails, 2);
  const std::string text = testing::ReadFile(dir + "/k.json");
  // `tried` is written even when unset, as the zero time of year 1, while an empty `error` is left
  // out of the text.
  EXPECT_NE(text.find("\"tried\":\"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/k.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileFixture, AnotherProcessHoldingTheLockDelaysTheCall) {
  ASSERT_TRUE(store->With(Context::Background(), "k", [](Entry& e) { e.email = "first@x"; }));
  Holder holder(dir + "/k.lock");
  std::atomic<bool> done{false};
  Status st;
  std::string seen;
  const MonoTime start = clock.Now();
  std::thread t = with(
      "k", [&](Entry& e) { seen = e.email; }, done, st);
  // Two seconds of 100 ms tries while the other process holds the key.
  for (int i = 0; i < 20; ++i) {
    // The store must be sleeping on the clock before time moves. An earlier Advance would not
    // count as one of its 100 ms tries.
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_FALSE(done);
    clock.Advance(milliseconds(100));
  }
  holder.release();
  ASSERT_TRUE(testing::WaitUntil([&] {
    // The call may still be in its last sleep after the release, so time moves one poll at a time
    // until it returns. The upper bound of 2300 ms leaves room for three such steps after the
    // first 2000.
    if (clock.Pending() > 0) clock.Advance(milliseconds(100));
    return done.load();
  }));
  t.join();
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(seen, "first@x");
  EXPECT_GE(clock.Now() - start, seconds(2));
  EXPECT_LE(clock.Now() - start, milliseconds(2300));
}

TEST_F(FileFixture, ALockHeldAMinuteFailsWithoutCallingTheFunction) {
  Holder holder(dir + "/k.lock");
  std::atomic<bool> done{false};
  std::atomic<bool> called{false};
  Status st;
  std::thread t = with(
      "k", [&](Entry&) { called = true; }, done, st);
  while (!done) {
    // A minute of 100 ms tries takes about 600 rounds. The 50 ms bound brings the loop back to
    // `done` once the call has returned and no sleep is pending.
    if (clock.WaitForPending(1, milliseconds(50))) clock.Advance(milliseconds(100));
  }
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrLoginHeld));
  EXPECT_EQ(st.error().message(),
            "Another Varnel app on this device is reading this login; try again in a moment.");
  EXPECT_FALSE(called);
}

TEST_F(FileFixture, AnUnwritableRecordKeepsItsChangesForTheNextCall) {
  // A folder where the record goes: the rename over it fails, whoever runs
  // the test.
  ASSERT_EQ(::mkdir((dir + "/k.json").c_str(), 0700), 0);
  const WallTime paused = clock.Wall() + minutes(5);
  // The call succeeds although the file cannot be replaced: the change has run, and the store
  // keeps the result in memory and logs the failure.
  ASSERT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) {
    e.paused = paused;
    e.fails = 3;
  }));
  bool logged = false;
  for (const std::string& line : log->Lines()) {
    logged |= line.find("runner: a limits record could not be written") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  Entry seen;
  // The record still cannot be read, just as when the write failed, so the kept entry is handed
  // out.
  ASSERT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) { seen = e; }));
  EXPECT_EQ(seen.paused, paused);
  EXPECT_EQ(seen.fails, 3);
  // Once the file is readable again it is the truth.
  ASSERT_EQ(::rmdir((dir + "/k.json").c_str()), 0);
  testing::WriteFile(dir + "/k.json", R"({"fails": 1})");
  ASSERT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) { seen = e; }));
  // The kept entry had 3 failures. It is dropped because the file can now be read and no longer
  // matches the state it was kept for.
  EXPECT_EQ(seen.fails, 1);
}

// A store of either kind: calls for one key take turns, the second sees the
// first's change, and a waiter whose context ends stops waiting.
class EveryStore : public ::testing::TestWithParam<bool> {};

TEST_P(EveryStore, OneKeyAtATimeAndACancelledWaitEnds) {
  FakeClock clock;
  std::shared_ptr<Store> store = std::make_shared<MemStore>();
  // false runs the scenario on MemStore, true on FileStore.
  if (GetParam()) {
    auto s = FileStore::Open(MakeTempDir("keys"), &clock, Logger::Memory());
    ASSERT_TRUE(s);
    store = *s;
  }
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    EXPECT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) {
      inside = true;
      // Staying inside the change keeps the key locked until the test sets `release`.
      ASSERT_TRUE(testing::WaitUntil([&] { return release.load(); }));
      e.fails = 1;
    }));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return inside.load(); }));
  // A cancelled waiter gives up with the held sentence.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> gave_up{false};
  std::thread waiter([&, c = ctx] {
    Status st = store->With(c, "k", [](Entry&) { ADD_FAILURE() << "called after the wait ended"; });
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrLoginHeld));
    }
    gave_up = true;
  });
  // The cancel may come before or after the waiter starts to wait. Both orders must end in the
  // held error without running the change.
  cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return gave_up.load(); }));
  waiter.join();
  // Another key is not held up.
  EXPECT_TRUE(store->With(Context::Background(), "other", [](Entry&) {}));
  // -1 means that the change did not run, 0 that it ran without seeing the holder's change, and 1
  // that the calls took turns.
  int seen = -1;
  std::thread second(
      [&] { EXPECT_TRUE(store->With(Context::Background(), "k", [&](Entry& e) { seen = e.fails; })); });
  release = true;
  holder.join();
  second.join();
  EXPECT_EQ(seen, 1);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFolder, EveryStore, ::testing::Bool());

}  // namespace
}  // namespace varnel::limits
