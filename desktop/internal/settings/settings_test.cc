/*
 * Runs the store against real files in temporary folders and judges it from the outside: by what
 * Get and Update hand back, by the raw bytes of settings.json, and by a second store opened on the
 * same folder. The raw bytes pin the file format, the second store shows that a change outlives
 * the process that made it. Write failures are forced by putting a folder where the file belongs,
 * which needs no special permissions. The concurrency test lets one reader watch the file while
 * several threads change it. The account functions are plain work on a Settings value, so their
 * test opens no store.
 */
#include "desktop/internal/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::desktop::settings {
namespace {

namespace fs = std::filesystem;

// The name is spelled out here and not asked of the store, so a store that wrote elsewhere would
// fail these tests.
std::string settingsFile(const std::string& dir) { return dir + "/settings.json"; }

// Lists the entries whose names begin with ".settings-"; rfind with position 0 can match only at
// the start, so "settings.json" is not among them. The prefix has to stay the one the store gives
// its temporary files, or an empty list proves nothing.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".settings-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Reports a failed open with EXPECT because gtest's ASSERT macros work only in functions that
// return void. The test goes on with a null pointer, so a caller needs its own ASSERT_TRUE to stop
// before using it.
std::shared_ptr<Store> mustOpen(const std::string& dir) {
  auto store = Store::Open(dir);
  EXPECT_TRUE(store) << ErrText(store);
  return store ? *store : nullptr;
}

TEST(SettingsOpen, FreshFolderIsMadePrivateAndNothingIsWritten) {
  // The last path component does not exist yet, so the mode checked below is the one Open gave the
  // folder and not the one MakeTempDir chose.
  std::string dir = testing::MakeTempDir("s") + "/Varnel";
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir(), dir);
  EXPECT_EQ(store->Get(), Settings{});
  EXPECT_FALSE(fs::exists(settingsFile(dir)));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A change function that changes nothing still causes a write. All fields are at their defaults,
  // so `folders`, the one key without FIELD_OMIT, is all the file holds.
  ASSERT_TRUE(store->Update([](Settings&) {}));
  EXPECT_EQ(testing::ReadFile(settingsFile(dir)), "{\n  \"folders\": []\n}\n");
  ASSERT_EQ(::stat(settingsFile(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFile, ExactBytesInKeyOrderWithOmits) {
  std::string dir = testing::MakeTempDir("s");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  auto updated = store->Update([](Settings& s) {
    // Set in another order than the file's, to show the file keeps its own.
    s.accounts.push_back(Account{.hub_url = "https://hub.example", .user_id = "u0", .machine_id = "m0"});
    // This account fills every field, the one before it only three. Together they show which
    // account keys vanish when empty and that `folders` stays, as [].
    s.accounts.push_back(Account{.hub_url = "https://b.example",
                                 .user_id = "u2",
                                 .name = "Bo",
                                 .email = "bo@example.com",
                                 .machine_id = "m2",
                                 .machine_name = "Bo's Mac",
                                 .token_in_file = true,
                                 .folders = {"/w"},
                                 .own = "work"});
    s.own = "home";
    s.window = frame::Rect{10, -20, 1280, 820};
    s.awake_off = true;
    s.port = 52100;
    // The quotation marks in the second path must come out escaped in the file.
    s.folders = {"/Users/a/p", "/Users/a/q \"x\""};
    s.user_id = "u1";
    s.machine_id = "m1";
    s.hub_url = "https://hub.example";
    s.open_with = "cursor";
    s.devices_offer_notice = true;
    s.antigravity_release = AntigravityRelease{.version = "1.4.5",
                                               .url = "https://dl.example/agy.zip",
                                               .sha256 = std::string(64, 'e'),
                                               .size = 52428800,
                                               .executable_bytes = 41943040,
                                               .harness_bytes = 10485760};
  });
  ASSERT_TRUE(updated) << ErrText(updated);
  // The expected order is that of the VARNEL_RECORD list. Settings left at their defaults, such as
  // `ports_off` and `name`, must not appear at all. The line break before the closing delimiter is
  // the file's final line feed, so it belongs to the comparison.
  const char* want = R"({
  "hub_url": "https://hub.example",
  "machine_id": "m1",
  "user_id": "u1",
  "folders": [
    "/Users/a/p",
    "/Users/a/q \"x\""
  ],
  "port": 52100,
  "awake_off": true,
  "open_with": "cursor",
  "window": {
    "x": 10,
    "y": -20,
    "width": 1280,
    "height": 820
  },
  "devices_offer_notice": true,
  "own": "home",
  "accounts": [
    {
      "hub_url": "https://hub.example",
      "user_id": "u0",
      "machine_id": "m0",
      "folders": []
    },
    {
      "hub_url": "https://b.example",
      "user_id": "u2",
      "name": "Bo",
      "email": "bo@example.com",
      "machine_id": "m2",
      "machine_name": "Bo's Mac",
      "token_in_file": true,
      "folders": [
        "/w"
      ],
      "own": "work"
    }
  ],
  "antigravity_release": {
    "version": "1.4.5",
    "url": "https://dl.example/agy.zip",
    "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
    "size": 52428800,
    "executable_bytes": 41943040,
    "harness_bytes": 10485760
  }
}
)";
  EXPECT_EQ(testing::ReadFile(settingsFile(dir)), want);
  EXPECT_EQ(*updated, store->Get());

  // Every key, and the store's view, survive a reopen.
  auto reopened = mustOpen(dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get(), store->Get());
}

TEST(SettingsOpen, UnknownKeysAreDroppedAndNullsReadAsEmpty) {
  std::string dir = testing::MakeTempDir("s");
  // Null stands once for a list, once for an optional and once for a list inside a kept account;
  // each has to read as empty and not as a type error.
  testing::WriteFile(settingsFile(dir),
                     R"({"hub_url":"h","later_key":{"a":[1]},"folders":null,"window":null,)"
                     R"("accounts":[{"hub_url":"h","user_id":"u","machine_id":"m","folders":null}]})");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  Settings s = store->Get();
  EXPECT_EQ(s.hub_url, "h");
  EXPECT_TRUE(s.folders.empty());
  EXPECT_FALSE(s.window);
  ASSERT_EQ(s.accounts.size(), 1u);
  // The empty change rewrites the file from the decoded settings alone. That is when `later_key`
  // disappears, and when the null `folders` becomes [].
  ASSERT_TRUE(store->Update([](Settings&) {}));
  std::string text = testing::ReadFile(settingsFile(dir));
  EXPECT_EQ(text.find("later_key"), std::string::npos);
  EXPECT_NE(text.find("\"folders\": []"), std::string::npos);
}

TEST(SettingsOpen, UndecodableFileIsAnErrorAndLeftAlone) {
  struct Case {
    const char* text;
    // Text the error must contain, here the key at fault. With "" the check passes for any
    // message, since an empty string is found everywhere.
    const char* detail;
  };
  // The first text is cut off, the second is valid JSON but no object, and the others hold a value
  // of the wrong type: a string as the port, a number among the folders, a fraction as a window
  // coordinate.
  const Case cases[] = {
      {"{\"port\": ", ""},
      {"[1,2]", ""},
      {R"({"port":"80"})", "port"},
      {R"({"folders":[1]})", "folders"},
      {R"({"window":{"x":1.5}})", "window"},
  };
  for (const auto& c : cases) {
    std::string dir = testing::MakeTempDir("s");
    testing::WriteFile(settingsFile(dir), c.text);
    auto store = Store::Open(dir);
    ASSERT_FALSE(store) << c.text;
    std::string msg = store.error().message();
    EXPECT_EQ(msg.rfind("settings: " + settingsFile(dir) + " could not be read: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
    // The same bytes must still be there, so that a file the app cannot read is not lost by
    // opening it.
    EXPECT_EQ(testing::ReadFile(settingsFile(dir)), c.text);
  }
}

// A first start's save waits for no disk: all a crash can leave of it, an
// empty file or its size in zero bytes, opens as a new profile, which the
// next save writes over.
TEST(SettingsOpen, AFileACrashLeftEmptyIsANewProfile) {
  // The zero bytes come from the count constructor; a string literal converted to std::string
  // would end at its first NUL.
  for (const std::string& text : {std::string(), std::string(300, '\0')}) {
    // Names the round by its length, 0 or 300, as the text itself would show nothing useful in a
    // failure.
    SCOPED_TRACE(text.size());
    std::string dir = testing::MakeTempDir("s");
    testing::WriteFile(settingsFile(dir), text);
    auto store = mustOpen(dir);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->Found());
    EXPECT_EQ(store->Get(), Settings{});
    store->Hold();
    ASSERT_TRUE(store->Update([](Settings& s) { s.port = 4242; }));
    ASSERT_TRUE(store->Save());
    EXPECT_EQ(testing::ReadFile(settingsFile(dir)), "{\n  \"folders\": [],\n  \"port\": 4242\n}\n");
    auto again = mustOpen(dir);
    ASSERT_TRUE(again);
    // Found is settled when a store is opened, so it takes a second store to see the saved file as
    // an existing profile.
    EXPECT_TRUE(again->Found());
    EXPECT_EQ(again->Get().port, 4242);
  }
  EXPECT_FALSE(mustOpen(testing::MakeTempDir("s"))->Found());
}

TEST(SettingsOpen, FolderThatCannotBeMade) {
  std::string base = testing::MakeTempDir("s");
  // A plain file as the parent makes creating the folder fail even for root, which missing
  // permissions would not.
  testing::WriteFile(base + "/file", "");
  auto store = Store::Open(base + "/file/Varnel");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("settings: ", 0), 0u);
}

TEST(SettingsCopies, NothingTheCallerChangesReachesTheStore) {
  std::string dir = testing::MakeTempDir("s");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  // Fills a list, an optional and a list nested in an account, the places where a shallow copy
  // could still share data with the store.
  auto updated = store->Update([](Settings& s) {
    s.folders = {"/a"};
    s.window = frame::Rect{1, 2, 3, 4};
    s.Keep(Account{.hub_url = "h", .user_id = "u", .folders = {"/k"}});
  });
  ASSERT_TRUE(updated);
  // Damages the copy from Update first and the one from Get after it. The third copy, read below,
  // must show neither "/leak" nor the width 99.
  updated->folders.push_back("/leak");
  Settings got = store->Get();
  got.folders[0] = "/changed";
  got.window->width = 99;
  got.accounts[0].folders.push_back("/leak");
  Settings again = store->Get();
  EXPECT_EQ(again.folders, std::vector<std::string>{"/a"});
  EXPECT_EQ(again.window->width, 3);
  EXPECT_EQ(again.accounts[0].folders, std::vector<std::string>{"/k"});
}

TEST(SettingsUpdate, FailedWriteChangesNothingAndLeavesNoTemporaryFile) {
  std::string dir = testing::MakeTempDir("s");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](Settings& s) { s.port = 1; }));
  std::string before = testing::ReadFile(settingsFile(dir));
  // A folder in the file's place makes the move fail, for root too.
  fs::rename(settingsFile(dir), dir + "/saved");
  fs::create_directories(settingsFile(dir) + "/blocker");
  auto failed = store->Update([](Settings& s) { s.port = 2; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("settings: ", 0), 0u) << failed.error().message();
  // The change ran on a copy, so the 2 is gone with the failed write and Get still gives the 1
  // that was saved.
  EXPECT_EQ(store->Get().port, 1);
  EXPECT_TRUE(tempLeftovers(dir).empty());
  fs::remove_all(settingsFile(dir));
  fs::rename(dir + "/saved", settingsFile(dir));
  EXPECT_EQ(testing::ReadFile(settingsFile(dir)), before);
}

// A held store writes nothing until Save, which writes every change made
// meanwhile at once; a Save that fails keeps them for the next Update, and
// after Save each Update writes again.
TEST(SettingsUpdate, HeldChangesAreWrittenOnceOnSave) {
  std::string dir = testing::MakeTempDir("s");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save());  // nothing changed: nothing is written
  EXPECT_FALSE(fs::exists(settingsFile(dir)));
  // From here both updates succeed and show in Get, while the file does not even exist.
  store->Hold();
  ASSERT_TRUE(store->Update([](Settings& s) { s.hub_url = "https://hub.example"; }));
  auto held = store->Update([](Settings& s) { s.port = 4242; });
  ASSERT_TRUE(held) << ErrText(held);
  EXPECT_EQ(held->port, 4242);
  EXPECT_EQ(store->Get().hub_url, "https://hub.example");
  EXPECT_FALSE(fs::exists(settingsFile(dir)));
  // The folder in the file's place makes the save fail; the changes stay.
  fs::create_directories(settingsFile(dir) + "/blocker");
  ASSERT_FALSE(store->Save());
  EXPECT_EQ(store->Get().port, 4242);
  EXPECT_TRUE(tempLeftovers(dir).empty());
  fs::remove_all(settingsFile(dir));
  // The failed Save has ended the hold, so this Update writes at once. It writes the whole
  // settings, which is how the hub and the port from before reach the file along with the name.
  ASSERT_TRUE(store->Update([](Settings& s) { s.name = "Ann"; }));
  auto read = DecodeJson<Settings>(testing::ReadFile(settingsFile(dir)));
  ASSERT_TRUE(read) << ErrText(read);
  EXPECT_EQ(read->hub_url, "https://hub.example");
  EXPECT_EQ(read->port, 4242);
  EXPECT_EQ(read->name, "Ann");

  // Second round, now with a file on disk: it must keep the old port 4242 while the store is held
  // and get 4343 only from Save.
  store->Hold();
  ASSERT_TRUE(store->Update([](Settings& s) { s.port = 4343; }));
  EXPECT_EQ(DecodeJson<Settings>(testing::ReadFile(settingsFile(dir)))->port, 4242);
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(DecodeJson<Settings>(testing::ReadFile(settingsFile(dir)))->port, 4343);
  ASSERT_TRUE(store->Update([](Settings& s) { s.port = 4444; }));  // not held: written at once
  EXPECT_EQ(DecodeJson<Settings>(testing::ReadFile(settingsFile(dir)))->port, 4444);
}

TEST(SettingsUpdate, ConcurrentStormNeverTearsTheFile) {
  std::string dir = testing::MakeTempDir("s");
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  // 8 workers with 20 updates each make 160. Every update adds one to the port and one folder, so
  // a lost update leaves either count below 160.
  constexpr int kWorkers = 8;
  constexpr int kEach = 20;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      std::error_code ec;
      // Before the first write there is no file, which is not a torn one; such a round is not
      // counted as a read. The error_code overload keeps a failed check from throwing in this
      // thread.
      if (!fs::exists(settingsFile(dir), ec)) continue;
      std::string text = testing::ReadFile(settingsFile(dir));
      // A file caught half written would be empty, lack its final line feed or fail to decode.
      if (text.empty() || text.back() != '\n' || !DecodeJson<Settings>(text)) ++torn;
      ++reads;
    }
  });
  {
    // The block is there for its end: destroying the vector joins every worker, so `done` is set
    // only after the last update and the reader watches the whole storm.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // `w` is captured by value because the loop goes on changing it while the threads run.
      workers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // Adding to the old value is sound only because the read and the write happen inside one
          // change function, under the store's lock. Port from Get followed by a separate Update
          // would lose counts.
          auto r = store->Update([&](Settings& s) {
            s.port += 1;
            s.folders.push_back("/w" + std::to_string(w) + "/" + std::to_string(i));
          });
          EXPECT_TRUE(r) << ErrText(r);
          (void)store->Get();
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Without a single read, zero torn files would mean nothing.
  EXPECT_GT(reads, 0);
  Settings last = store->Get();
  EXPECT_EQ(last.port, kWorkers * kEach) << "no update lost";
  EXPECT_EQ(last.folders.size(), size_t{kWorkers * kEach});
  auto reopened = mustOpen(dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get(), last);
  EXPECT_TRUE(tempLeftovers(dir).empty());
}

TEST(SettingsAccounts, PairedShownShowKeepTake) {
  Settings s;
  s.hub_url = "h";
  s.user_id = "u";
  EXPECT_FALSE(s.Paired()) << "no machine id";
  s.machine_id = "m";
  EXPECT_TRUE(s.Paired());

  s.name = "Ann";
  s.token_in_file = true;
  s.folders = {"/a"};
  s.own = "own";
  // The port is no account field; it is set to show further down that Show leaves it alone.
  s.port = 9;
  Account shown = s.Shown();
  EXPECT_EQ(shown, (Account{.hub_url = "h",
                            .user_id = "u",
                            .name = "Ann",
                            .machine_id = "m",
                            .token_in_file = true,
                            .folders = {"/a"},
                            .own = "own"}));
  // Fields not named here hold their defaults, and Show copies those too: the name, the token
  // flag, the folders and the label of the first account must all be gone.
  s.Show(Account{.hub_url = "h2", .user_id = "u2", .machine_id = "m2"});
  EXPECT_EQ(s.Shown(), (Account{.hub_url = "h2", .user_id = "u2", .machine_id = "m2"}));
  EXPECT_TRUE(s.folders.empty());
  EXPECT_EQ(s.port, 9) << "only the account fields change";

  // Keeping u, v and then u again gives first [u old], then [u old, v], then [v, u new]: the older
  // entry of the same hub and person is replaced, and the new one goes to the end.
  s.Keep(Account{.hub_url = "h", .user_id = "u", .name = "old"});
  s.Keep(Account{.hub_url = "h", .user_id = "v"});
  s.Keep(Account{.hub_url = "h", .user_id = "u", .name = "new"});
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0].user_id, "v");
  EXPECT_EQ(s.accounts[1].name, "new");

  EXPECT_FALSE(s.Take("h", "w")) << "hub matches, user does not";
  EXPECT_FALSE(s.Take("H", "u")) << "exact comparison";
  EXPECT_EQ(s.accounts.size(), 2u);
  auto taken = s.Take("h", "u");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->name, "new");
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].user_id, "v");
}

}  // namespace
}  // namespace varnel::desktop::settings
