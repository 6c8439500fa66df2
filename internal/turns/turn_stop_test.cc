#include "internal/turns/turns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "internal/host/state_file.h"
#include "internal/turns/secrets.h"
#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

// Secrets the session carries live in a private folder until the stop,
// which also ends the agent and forgets the thread's context.
TEST(Turns, StopEndsTheAgentAndItsSecrets) {
  Turn t;
  t.answerWith({"ok"});
  std::string data = t.startData(
      R"(,"env":{"API_TOKEN":"sekrit"},"secret_files":[{"name":"CERT_FILE","file_name":"../c.pem","data":"cGVt"}])");
  t.hub("start", "t1", data);
  ASSERT_TRUE(t.waitState("idle"));
  std::string cert = secretsDir("t1") + "/files/CERT_FILE/c.pem";
  EXPECT_EQ(testing::ReadFile(cert), "pem");
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  EXPECT_EQ(*EnvLookup(*s->opts.env, "API_TOKEN"), "sekrit");
  EXPECT_EQ(*EnvLookup(*s->opts.env, "CERT_FILE"), cert);
  EXPECT_EQ(::access(secretsDir("t1").c_str(), F_OK), 0);

  t.hub("stop", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Closes() == 1; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return ::access(secretsDir("t1").c_str(), F_OK) != 0; }));
  // Until its pump has ended, a start would go to the stopped agent.
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.r->options().Sessions->isAlive("t1"); }));
  // The context is gone: a new start without secrets carries none.
  t.hub("start", "t1", R"({"turn":"b","provider":"claude","text":"again","folder":")" + t.root + "\"}");
  ASSERT_TRUE(t.agent->WaitSessions(2));
  EXPECT_FALSE(EnvLookup(*t.agent->Sessions().at(1)->opts.env, "API_TOKEN"));
}

// The stop of a read-only session removes its private folder wherever the
// runner keeps its clones (its clone root, else "Varnel" in its home
// folder), and only that: a link planted in its place is refused as the
// session's folder and left, with what it names; an ordinary session's
// folder of the same name stays.
TEST(Turns, StopRemovesAReadOnlySessionsPrivateFolder) {
  for (bool own_root : {true, false}) {
    SCOPED_TRACE(own_root ? "clone root" : "home folder");
    std::shared_ptr<StateStore> store = StateStore::Load("");
    store->setProject("ro", ProjectSession{.read_only = true});
    store->setProject("linked", ProjectSession{.read_only = true});
    std::string clones;
    auto stops = std::make_shared<std::atomic<int>>(0);
    Turn t([&](Options& o) {
      if (own_root) {
        o.CloneRoot = clones = o.Folders[0] + "/clones";
      } else {
        o.Home = o.Folders[0] + "/home";
        clones = o.Home + "/Varnel";
      }
      o.StateStore = store;
      o.OnStop = [stops](const std::string&) { ++*stops; };
    });
    std::string assist = clones + "/.varnel-assist";
    std::filesystem::create_directories(assist + "/ro/sub");
    std::filesystem::create_directories(assist + "/ordinary");
    std::filesystem::create_directories(t.root + "/target");
    testing::WriteFile(t.root + "/target/keep", "x");
    std::filesystem::create_directory_symlink(t.root + "/target", assist + "/linked");
    for (const char* id : {"ro", "linked", "ordinary"}) t.hub("stop", id, "");
    ASSERT_TRUE(testing::WaitUntil([&] { return *stops == 3; }));
    EXPECT_FALSE(std::filesystem::exists(assist + "/ro"));
    EXPECT_TRUE(std::filesystem::is_symlink(assist + "/linked"));
    EXPECT_EQ(testing::ReadFile(t.root + "/target/keep"), "x");
    EXPECT_TRUE(std::filesystem::exists(assist + "/ordinary"));
  }
}

// A ".varnel-assist" that is a link elsewhere is never removed through.
TEST(Turns, StopNeverRemovesThroughALinkedAssistFolder) {
  std::shared_ptr<StateStore> store = StateStore::Load("");
  store->setProject("ro", ProjectSession{.read_only = true});
  std::string clones;
  auto stops = std::make_shared<std::atomic<int>>(0);
  Turn t([&](Options& o) {
    o.CloneRoot = clones = o.Folders[0] + "/clones";
    o.StateStore = store;
    o.OnStop = [stops](const std::string&) { ++*stops; };
  });
  std::filesystem::create_directories(t.root + "/elsewhere/ro");
  testing::WriteFile(t.root + "/elsewhere/ro/keep", "x");
  std::filesystem::create_directories(clones);
  std::filesystem::create_directory_symlink(t.root + "/elsewhere", clones + "/.varnel-assist");
  t.hub("stop", "ro", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return *stops == 1; }));
  EXPECT_EQ(testing::ReadFile(t.root + "/elsewhere/ro/keep"), "x");
}

}  // namespace
}  // namespace varnel::runner
