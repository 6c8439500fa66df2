// The logins of a login home: which folders count, the programs they give,
// their listings with versions and sign-in states, the added folders, the
// hub's runtimes and the account requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/accounts/accounts.h"
#include "internal/accounts/fakes_test.h"
#include "internal/agent/codex/codex.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A login home with Claude and Codex logins, stand-in `claude` and `codex`
// programs on its PATH that write each run to a file, and a gate that lets
// this process read them.
class Logins : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(testing::MakeTempDir("home")).string();
    outside_ = testing::MakeTempDir("outside");
    touch(home_ + "/.claude-work/history.jsonl");
    fs::create_directories(home_ + "/.claude-old");
    fs::create_directories(home_ + "/tools/claude");
    touch(outside_ + "/x/settings.json");
    fs::create_symlink(outside_ + "/x", home_ + "/.claude-x");
    touch(home_ + "/.codex-b/config.toml");
    fs::create_directories(home_ + "/.codex-old");
    bin_ = testing::MakeTempDir("bin");
    runs_ = bin_ + "/runs";
    script(bin_ + "/claude", "echo \"claude $*\" >> '" + runs_ +
                                 "'\ncase \"$1\" in --version) echo '2.1.3 (Claude Code)';; auth) echo "
                                 "'{\"loggedIn\":true,\"subscriptionType\":\"max\"}';; esac\n");
    script(bin_ + "/codex",
           "echo \"codex $* $CODEX_HOME\" >> '" + runs_ +
               "'\ncase \"$1\" in --version) echo 'codex-cli 0.46.0';; login) [ \"$CODEX_HOME\" = '" + home_ +
               "/.codex-b' ];; esac\n");
  }

  AccountSetup setup() {
    return AccountSetup{
        .Name = "Ada's Mac",
        .Home = home_,
        .Env = {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME"))},
        .Gate = gate_,
        .Agents = {{"codex", std::make_shared<agent::codex::Runner>()}}};
  }

  std::vector<std::string> ids(const std::vector<Account>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.provider + ":" + a.id + (a.added ? "+" : ""));
    return out;
  }

  std::string home_, outside_, bin_, runs_;
  std::shared_ptr<const logins::Gate> gate_ = std::make_shared<logins::Gate>(
      logins::Config{.real_home = std::getenv("HOME")}, logins::Decision{true, false, ""});
};

TEST_F(Logins, TheLoginsOfAHomeInOrder) {
  AccountBook book(setup());
  EXPECT_THAT(ids(book.accountsFound(home_)), ElementsAre("claude:.claude", "claude:.claude-work"));
  // An added folder is listed as added; an added ".claude-" name is found
  // by the scan, once, even without a marker.
  ASSERT_TRUE(book.setAccountFolders({"tools/claude", ".claude-old", "tools/claude"}));
  EXPECT_FALSE(book.setAccountFolders({".claude-old", "tools/claude"}));
  EXPECT_THAT(ids(book.accountsFound(home_)), ElementsAre("claude:.claude", "claude:.claude-old",
                                                          "claude:.claude-work", "claude:tools/claude+"));
  EXPECT_EQ(*book.accountDir("tools/claude"), home_ + "/tools/claude");
  EXPECT_EQ(*book.accountDir(".claude"), home_ + "/.claude");
  for (const char* refused :
       {"./tools/claude", "tools//claude", ".claude-x", "/abs", "..", "../x", "", "tools/"}) {
    auto dir = book.accountDir(refused);
    ASSERT_FALSE(dir) << refused;
    EXPECT_EQ(dir.error().message(),
              "Ada's Mac has no Claude account " + std::string(refused) +
                  " (a Claude config folder in the home folder). Pick one of its accounts on "
                  "the Devices page.");
  }
  EXPECT_THAT(ids(book.codexFound(home_)), ElementsAre("codex:.codex", "codex:.codex-b"));
  EXPECT_FALSE(book.codexDir(".codex-old"));
  ASSERT_TRUE(book.setAccountFoldersOf("codex", {".codex-old"}));
  EXPECT_TRUE(book.codexDir(".codex-old"));
  EXPECT_THAT(book.accountFoldersOf("codex"), ElementsAre(".codex-old"));
  EXPECT_THAT(book.accountFoldersOf("claude"), ElementsAre(".claude-old", "tools/claude"));
}

TEST_F(Logins, ListingsReadEveryStateAtOnceAndEachVersionOnce) {
  AccountBook book(setup());
  auto list = book.accounts(Context::Background());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(EncodeJson(list[0]),
            R"({"provider":"claude","id":".claude","path":")" + home_ +
                R"(/.claude","signed_in":true,"plan":"max","default":true,"version":"2.1.3","update":[")" +
                bin_ + R"(/claude","update"]})");
  EXPECT_EQ(list[1].id, ".claude-work");
  EXPECT_EQ(list[2].id, ".codex");
  EXPECT_FALSE(list[2].signed_in);
  EXPECT_EQ(list[3].id, ".codex-b");
  EXPECT_TRUE(list[3].signed_in);
  EXPECT_EQ(list[3].version, "0.46.0");
  EXPECT_FALSE(list[3].unchecked);
  const std::string runs = testing::ReadFile(runs_);
  size_t versions = 0;
  for (size_t at = 0; (at = runs.find("--version", at)) != std::string::npos; ++at) ++versions;
  EXPECT_EQ(versions, 2u) << runs;  // one per program, for two logins each

  // The default folder is the one CLAUDE_CONFIG_DIR names.
  AccountSetup named = setup();
  named.Env.push_back("CLAUDE_CONFIG_DIR=" + home_ + "/.claude-work");
  auto marked = AccountBook(named).claudeAccounts(Context::Background());
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_FALSE(marked[0].default_);
  EXPECT_TRUE(marked[1].default_);

  // A closed gate: signed in, unchecked, and no status program runs.
  fs::remove(runs_);
  AccountSetup closed = setup();
  closed.Gate = nullptr;
  for (const auto& a : AccountBook(closed).accounts(Context::Background())) {
    EXPECT_TRUE(a.signed_in && a.unchecked) << a.id;
    EXPECT_FALSE(a.version.empty());
  }
  EXPECT_THAT(testing::ReadFile(runs_), ::testing::Not(HasSubstr("auth")));
  EXPECT_THAT(testing::ReadFile(runs_), ::testing::Not(HasSubstr("login")));

  // Without a Codex adapter no Codex login is listed.
  AccountSetup noCodex = setup();
  noCodex.Agents.clear();
  EXPECT_TRUE(AccountBook(noCodex).codexAccounts(Context::Background()).empty());
}

TEST_F(Logins, AddingFoldersAnswersWithItsSentences) {
  AccountBook book(setup());
  fs::create_directories(home_ + "/work/claude-b");
  touch(home_ + "/afile");
  struct Case {
    const char* provider;  // "" for a request without account_add
    std::string path;
    bool create;
    std::string want;  // the id, or the sentence
  } cases[] = {
      {"", "~/work/claude-b", false, "work/claude-b"},
      {"", "work", false, "Give the folder's full path, for example ~/.claude-work."},
      {"", "~", false, "Pick a folder inside your home folder (" + home_ + ")."},
      {"", outside_, false, "Pick a folder inside your home folder (" + home_ + ")."},
      {"", "/nonexistent/x", false, "There is no folder at /nonexistent/x on Ada's Mac."},
      {"", home_ + "/afile", false, home_ + "/afile is not a folder."},
      {"gemini", "~/x", false, "Only Claude Code and Codex have more than one login on Ada's Mac."},
      {"codex", "work", false, "Give the folder's full path, for example ~/.codex-work."},
      {"codex", "~/.codex-new", true, ".codex-new"},
      {"codex", outside_ + "/made", true, "Pick a folder inside your home folder (" + home_ + ")."},
      {"codex", "~/missing/deeper", true, "Pick a folder inside your home folder (" + home_ + ")."},
      {"codex", "~/afile/sub", true, "The folder ~/afile/sub could not be made on Ada's Mac."},
      {"claude", "~/work//claude-b/", false, "work/claude-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string data = R"({"kind":"accounts_add","path":)" + WriteJson(boost::json::value(c.path)) + "}";
    if (*c.provider) {
      data = R"({"kind":"accounts_add","account_add":{"provider":")" + std::string(c.provider) +
             R"(","path":)" + WriteJson(boost::json::value(c.path)) + (c.create ? R"(,"create":true)" : "") +
             "}}";
    }
    Response r = book.accountsRequest(Context::Background(), data);
    if (!r.error.empty()) {
      EXPECT_EQ(r.error, c.want);
      continue;
    }
    auto got = DecodeJson<link::Accounts>(r.data.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->added, c.want);
    EXPECT_EQ(got->added_provider, c.provider);
  }
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/.codex-new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(book.accountFolders(), ElementsAre("work/claude-b"));
  EXPECT_THAT(book.accountFoldersOf("codex"), ElementsAre(".codex-new"));

  // The accounts request replaces the lists it carries, an empty one too.
  Response listed = book.accountsRequest(Context::Background(),
                                         R"({"kind":"accounts","account_folders":[],"with_agents":true})");
  EXPECT_TRUE(listed.error.empty());
  EXPECT_TRUE(book.accountFolders().empty());
  EXPECT_THAT(book.accountFoldersOf("codex"), ElementsAre(".codex-new"));
}

TEST_F(Logins, ProgramsAndRuntimes) {
  AccountSetup s = setup();
  s.Programs["claude"] = Program{.binary = "/configured/claude"};
  AccountBook book(s);
  book.setRuntimes({{.provider = "claude", .binary = "first"},
                    {.provider = "claude", .binary = "~/bin/claude", .env = {{"K", "v"}}},
                    {.provider = "claude", .account = ".claude-work", .args = {"--x"}}});
  EXPECT_THAT(book.runtimeProviders(), ElementsAre("claude"));
  Program plain = book.program("claude", "");
  EXPECT_EQ(plain.binary, home_ + "/bin/claude");
  EXPECT_EQ(plain.env.at("K"), "v");
  // The runtime of the empty account does not reach the default login named.
  Program def = book.program("claude", ".claude");
  EXPECT_EQ(def.binary, "/configured/claude");
  EXPECT_TRUE(def.no_config_dir);
  EXPECT_TRUE(def.env.empty());
  Program work = book.program("claude", ".claude-work");
  EXPECT_EQ(work.config_dir, home_ + "/.claude-work");
  EXPECT_THAT(work.args, ElementsAre("--x"));
  EXPECT_EQ(work.binary, "/configured/claude");
  Program gemini = book.program("gemini", "x");
  EXPECT_EQ(gemini.error, "Only Claude Code and Codex have more than one login on Ada's Mac.");
  EXPECT_TRUE(gemini.config_dir.empty());
  EXPECT_EQ(book.program("codex", ".codex-b").config_dir, home_ + "/.codex-b");
  EXPECT_THAT(book.program("claude", "nope").error, HasSubstr("has no Claude account nope"));
  EXPECT_EQ(book.expandHome("~"), "~");
  // A thread's own runtime: its binary, else the configured one.
  EXPECT_EQ(
      book.withRuntime(Program{.binary = "hub"}, "claude", {.provider = "claude", .args = {"-v"}}).binary,
      "/configured/claude");
  EXPECT_EQ(book.withRuntime(Program{}, "claude", {.provider = "claude", .binary = "~/b/c"}).binary,
            home_ + "/b/c");

  Response r = book.providersRequest(R"({"kind":"providers"})");
  EXPECT_EQ(r.data.text, "{}");
  EXPECT_TRUE(book.runtimeProviders().empty());
  EXPECT_EQ(book.program("claude", "").binary, "/configured/claude");
}

TEST_F(Logins, AResumedSessionRunsOnTheLoginHoldingItsTranscript) {
  AccountBook book(setup());
  const std::string id = "5b0c2d9e-0000-4000-8000-000000000001";
  touch(home_ + "/.claude-b/projects/-work-app/" + id + ".jsonl");
  touch(home_ + "/.claude-b/projects/-work-app/a-b.jsonl");
  SessionLogin s{.provider = "claude", .session_id = id, .resume = true};
  Program p = book.resumeProgramFor(book.program("claude", ""), s);
  EXPECT_EQ(p.config_dir, home_ + "/.claude-b");
  EXPECT_EQ(book.runsOn(s), ".claude-b");
  EXPECT_EQ(book.resumeProgram(book.program("claude", ""), "claude", "", id).config_dir,
            home_ + "/.claude-b");
  // Ids that a pattern would read otherwise match nothing.
  for (const char* odd : {"*", "a-?", "[a]-b",
                          "../.claude-b/projects/-work-app/"
                          "5b0c2d9e-0000-4000-8000-000000000001"}) {
    SessionLogin o{.provider = "claude", .session_id = odd, .resume = true};
    Program q = book.resumeProgramFor(book.program("claude", ""), o);
    EXPECT_TRUE(q.config_dir.empty()) << odd;
    EXPECT_FALSE(q.no_config_dir) << odd;
  }
  // A session that names its account, or does not resume, stays.
  EXPECT_TRUE(book.resumeProgramFor(book.program("claude", ""), {.provider = "claude", .session_id = id})
                  .config_dir.empty());
  EXPECT_EQ(book.runsOn({.provider = "codex", .session_id = id}), "");
  fs::create_directories(home_ + "/.claude");
  EXPECT_EQ(book.runsOn({.provider = "claude"}), ".claude");
}

TEST_F(Logins, SessionAccountsNameTheOneLoginHoldingEach) {
  AccountBook book(setup());
  touch(home_ + "/.claude-b/projects/p/only-b.jsonl");
  touch(home_ + "/.claude-b/projects/p/both.jsonl");
  touch(home_ + "/.claude-work/projects/q/both.jsonl");
  touch(home_ + "/.claude/projects/r/late.jsonl");
  std::string sessions = R"(["only-b","both","*","missing")";
  for (int i = 0; i < 500; ++i) sessions += R"(,"pad")";
  sessions += R"(,"late"])";
  Response r = book.sessionAccounts(R"({"kind":"session_accounts","sessions":)" + sessions + "}");
  EXPECT_EQ(r.data.text, R"({"accounts":{"only-b":".claude-b"}})");
}

TEST_F(Logins, TheRunnersDispatchReachesTheAccountHandlers) {
  Options o;
  o.UserID = "u1";
  o.Name = "Ada's Mac";
  o.Home = home_;
  o.Env = setup().Env;
  o.Log = Logger::Memory();
  o.Commands = [](Host&, const Context&, const Frame&) {};
  auto r = Runner::New(std::move(o));
  auto ask = [&](const std::string& id, const std::string& data) {
    r->handle(Context::Background(), Frame{"request", id, "", "u1", RawJson{data}});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : r->outbox().frames()) {
        if (f.type == "response" && f.id == id) got = f.data.text;
      }
      return !got.empty();
    }));
    return got;
  };
  EXPECT_THAT(ask("a", R"({"kind":"accounts_add","account_add":{"provider":"gemini","path":"~/x"}})"),
              HasSubstr(R"("error":"Only Claude Code and Codex have more than one login on Ada's Mac.")"));
  EXPECT_THAT(
      ask("b",
          R"({"kind":"accounts_add","account_add":{"provider":"codex","path":"~/.codex-c","create":true}})"),
      HasSubstr(R"("added":".codex-c","added_provider":"codex")"));
  EXPECT_THAT(ask("c", R"({"kind":"providers","providers":[{"provider":"codex","binary":"/x"}]})"),
              HasSubstr("{}"));
  EXPECT_EQ(r->options().Book->program("codex", "").binary, "/x");
  touch(home_ + "/.claude-work/projects/p/s1.jsonl");
  EXPECT_THAT(ask("d", R"({"kind":"session_accounts","sessions":["s1"]})"),
              HasSubstr(R"({"accounts":{"s1":".claude-work"}})"));
}

}  // namespace
}  // namespace varnel::runner
