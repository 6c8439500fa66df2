#include "internal/logins/gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "internal/base/file.h"
#include "testing/support.h"

namespace varnel::logins {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

std::function<std::string(const std::string&)> lookup(Env env) {
  return [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(GateDecide, Table) {
  const std::string hub = "https://varnel.dev";
  struct Case {
    Env env;
    bool dev;
    std::string hub;
    bool open, forced;
    std::string reason;
  } cases[] = {
      {{{"VARNEL_READ_LIMITS", " 0 "}, {"VARNEL_READ_LOGINS", "1"}},
       false,
       hub,
       false,
       false,
       "VARNEL_READ_LIMITS=0"},
      {{{"VARNEL_READ_LIMITS", "1"}}, true, hub, false, false, "a development profile or test build"},
      {{{"VARNEL_READ_LIMITS", "00"}}, false, hub, true, false, ""},
      {{{"VARNEL_READ_LOGINS", " No"}}, false, hub, false, false, "VARNEL_READ_LOGINS=0"},
      {{{"VARNEL_READ_LOGINS", "false"}}, false, hub, false, false, "VARNEL_READ_LOGINS=0"},
      {{{"VARNEL_READ_LOGINS", "0"}}, false, hub, false, false, "VARNEL_READ_LOGINS=0"},
      {{{"VARNEL_READ_LOGINS", "TRUE"}}, true, "", true, true, ""},
      {{{"VARNEL_READ_LOGINS", "yes\n"}}, false, "http://localhost:3000", true, true, ""},
      {{{"VARNEL_READ_LOGINS", "1"}}, false, "", true, true, ""},
      {{{"VARNEL_READ_LOGINS", "off"}}, true, hub, false, false, "a development profile or test build"},
      {{}, false, "", false, false, "not paired with a hub"},
      {{}, false, "::not a url", false, false, "the hub's address could not be read"},
      {{}, false, "localhost:3000", false, false, "the hub's address could not be read"},
      {{}, false, "http:///path", false, false, "the hub's address could not be read"},
      {{}, false, "http://127.0.0.1:8080", false, false, "paired with a hub on this computer"},
      {{}, false, "http://[::1]:3000", false, false, "paired with a hub on this computer"},
      {{}, false, hub, true, false, ""},
  };
  for (const Case& c : cases) {
    Decision d = Decide(lookup(c.env), c.dev, c.hub);
    EXPECT_EQ(d.open, c.open) << c.hub << " " << c.reason;
    EXPECT_EQ(d.forced, c.forced) << c.hub << " " << c.reason;
    EXPECT_EQ(d.reason, c.reason) << c.hub;
  }
}

TEST(GateLocalHub, Hosts) {
  struct Case {
    std::string hub;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000/x", true},
      {"https://app.localhost", true},
      {"http://a.localhost:1", true},
      {"http://.localhost", true},
      {"http://LOCALHOST", false},
      {"http://notlocalhost", false},
      {"http://127.0.0.2", true},
      {"http://127.255.0.1:80", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://192.168.1.5", false},
      {"http://[::2]", false},
      {"https://varnel.dev", false},
      {"%%%", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalHub(c.hub), c.local) << c.hub;
}

TEST(GateNew, LogsEachDecisionTextOnce) {
  auto log = Logger::Memory();
  auto forced = Gate::New({.getenv = lookup({{"VARNEL_READ_LOGINS", "TRUE"}}), .dev = true, .log = log});
  EXPECT_TRUE(Open(forced.get()));
  Gate::New({.getenv = lookup({{"VARNEL_READ_LOGINS", "yes"}}), .log = log});
  auto closed = Gate::New({.getenv = lookup({}), .dev = true, .log = log});
  EXPECT_FALSE(Open(closed.get()));
  EXPECT_EQ(Why(closed.get()), "a development profile or test build");
  Gate::New({.getenv = lookup({}), .hub_url = "", .log = log});  // another reason, same text
  Gate::New({.getenv = lookup({}), .hub_url = "https://varnel.dev", .log = log});
  std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"logins: reading real logins: VARNEL_READ_LOGINS=1\""), std::string::npos);
  EXPECT_NE(
      lines[1].find("msg=\"logins: not reading real logins\" why=\"a development profile or test build\""),
      std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("msg=\"logins: reading this device's logins\""), std::string::npos);
  Gate::New({.getenv = lookup({}), .hub_url = "https://varnel.dev", .log = log});
  EXPECT_EQ(log->Lines().size(), 3u);
}

TEST(GateCheck, NoGateAndClosedGate) {
  EXPECT_FALSE(Open(nullptr));
  EXPECT_EQ(Why(nullptr), "no gate");
  EXPECT_TRUE(Is(Check(nullptr, nullptr, "/x").error(), kErrClosed));
  Gate closed({.getenv = lookup({})}, Decision{false, false, "not paired with a hub"});
  EXPECT_TRUE(Is(Check(&closed, nullptr, "/x").error(), kErrClosed));
  EXPECT_FALSE(KeychainHas(&closed, Context::Background(), nullptr, "/x", "s", "a").known);
  EXPECT_TRUE(Is(ReadSecretFile(&closed, nullptr, "/x", "/x/f").error(), kErrClosed));
}

TEST(GateCheck, ScratchHomes) {
  std::string real = testing::MakeTempDir("real");
  std::string scratchHome = testing::MakeTempDir("scratch");
  std::string agentHome = testing::MakeTempDir("agent");
  std::string link = testing::MakeTempDir("links") + "/real";
  fs::create_directory_symlink(real, link);
  fs::create_directories(scratchHome + "/.claude");
  const Decision open{true, false, ""};

  // HOME is the real home through a link: nothing is confined.
  Gate same({.getenv = lookup({{"HOME", link}}), .real_home = real}, open);
  EXPECT_TRUE(scratch(same, nullptr).empty());
  EXPECT_TRUE(Check(&same, nullptr, "/anywhere"));
  EXPECT_TRUE(Check(&same, nullptr, ""));

  Gate confined({.getenv = lookup({{"HOME", scratchHome}}), .real_home = real}, open);
  EXPECT_TRUE(Check(&confined, nullptr, scratchHome + "/.claude"));
  EXPECT_TRUE(Check(&confined, nullptr, scratchHome));
  EXPECT_TRUE(Check(&confined, nullptr, scratchHome + "/not-yet/there"));
  for (const std::string& place :
       {real + "/.claude", std::string(""), scratchHome + "/../real", scratchHome + "x"}) {
    auto st = Check(&confined, nullptr, place);
    ASSERT_FALSE(st) << place;
    EXPECT_TRUE(Is(st.error(), kErrScratchHome)) << place;
  }

  // The agent's own list counts too, and its last HOME entry wins.
  EnvList env = {"HOME=" + real, "HOME=" + agentHome, "HOME"};
  EXPECT_TRUE(Check(&same, &env, agentHome + "/.codex"));
  EXPECT_FALSE(Check(&same, &env, real + "/.codex"));
  EnvList secure = {"CLAUDE_SECURESTORAGE_CONFIG_DIR=" + real + "/secure"};
  EXPECT_TRUE(Check(&confined, &secure, real + "/secure/item"));
}

TEST(GateCheck, WithinAndClean) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b/c", "/a/b"));
  EXPECT_FALSE(within("/a/bc", "/a/b"));
  EXPECT_FALSE(within("/a", "/a/b"));
  EXPECT_FALSE(within("a/b", "/a"));
  EXPECT_TRUE(within("/a/b/..c", "/a/b"));
  EXPECT_EQ(clean(""), "");
  EXPECT_EQ(clean("/no/such//dir/../x/"), "/no/such/x");
}

class GateKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("keychain");
    fs::create_directories(dir_ + "/Claude Code-credentials");
    testing::WriteFile(dir_ + "/Claude Code-credentials/someone", "s3cret");
    log_ = dir_ + "/calls";
  }
  // An open, unconfined gate whose tool is the stand-in.
  Gate gate(Env extra = {}, const Clock* clock = nullptr) {
    Env env = {{"VARNEL_SECURITY_DIR", dir_}, {"VARNEL_SECURITY_LOG", log_}};
    env.insert(extra.begin(), extra.end());
    std::string stub = testing::SourceDir() + "/testing/stubs/security";
    Config c{.getenv = lookup({}),
             .security =
                 [stub, env](const Context& ctx, const std::vector<std::string>& args) {
                   ProcessOptions o;
                   o.argv = {stub};
                   o.argv.insert(o.argv.end(), args.begin(), args.end());
                   EnvList list = Environ();
                   for (const auto& [k, v] : env) list.push_back(k + "=" + v);
                   o.env = list;
                   return varnel::Run(ctx, o);
                 },
             .security_clock = clock};
    return Gate(std::move(c), Decision{true, false, ""});
  }
  std::string dir_, log_;
};

TEST_F(GateKeychain, FoundMissingAndArguments) {
  Gate g = gate();
  auto secret = KeychainSecret(&g, Context::Background(), nullptr, "", "Claude Code-credentials", "someone");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "s3cret\n");
  Presence has = KeychainHas(&g, Context::Background(), nullptr, "", "Claude Code-credentials", "someone");
  EXPECT_TRUE(has.known && has.present);

  has = KeychainHas(&g, Context::Background(), nullptr, "", "Claude Code-credentials", "nobody");
  EXPECT_TRUE(has.known);
  EXPECT_FALSE(has.present);
  auto missing = KeychainSecret(&g, Context::Background(), nullptr, "", "Claude Code-credentials", "nobody");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("exit status 44"), std::string::npos) << missing.error().message();
  EXPECT_EQ(missing.error().message().find("s3cret"), std::string::npos);

  EXPECT_EQ(testing::ReadFile(log_),
            "find-generic-password -a someone -w -s Claude Code-credentials\n"
            "find-generic-password -s Claude Code-credentials -a someone\n"
            "find-generic-password -s Claude Code-credentials -a nobody\n"
            "find-generic-password -a nobody -w -s Claude Code-credentials\n");
}

TEST_F(GateKeychain, OtherFailuresKnowNothing) {
  Gate g = gate();
  // The stand-in refuses a name holding a slash with exit status 2.
  Presence has = KeychainHas(&g, Context::Background(), nullptr, "", "a/b", "c");
  EXPECT_FALSE(has.known);
  Gate broken({.getenv = lookup({}), .security_path = dir_ + "/no-such-tool"}, Decision{true, false, ""});
  EXPECT_FALSE(KeychainHas(&broken, Context::Background(), nullptr, "", "s", "a").known);
  EXPECT_FALSE(KeychainSecret(&broken, Context::Background(), nullptr, "", "s", "a"));
}

TEST_F(GateKeychain, HangingToolIsKilledAtTheLimit) {
  FakeClock clock;
  Gate g = gate({{"VARNEL_SECURITY_HANG", "1"}}, &clock);
  auto has = std::async(std::launch::async,
                        [&] { return KeychainHas(&g, Context::Background(), nullptr, "", "s", "a"); });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(clock.NextIn(), kSecurityLimit);
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(log_); }));
  clock.Advance(kSecurityLimit);
  Presence p = has.get();
  EXPECT_FALSE(p.known);

  auto secret = std::async(std::launch::async,
                           [&] { return KeychainSecret(&g, Context::Background(), nullptr, "", "s", "a"); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kSecurityLimit);
  auto r = secret.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
}

TEST_F(GateKeychain, DefaultToolPathIsASetting) {
  // The real default is kept for macOS; tests point the setting elsewhere.
  EXPECT_EQ(Config{}.security_path, "/usr/bin/security");
  EXPECT_EQ(Config{}.security_limit, seconds(10));
  setenv("VARNEL_SECURITY_DIR", dir_.c_str(), 1);
  Gate g({.getenv = lookup({}), .security_path = testing::SourceDir() + "/testing/stubs/security"},
         Decision{true, false, ""});
  auto secret = KeychainSecret(&g, Context::Background(), nullptr, "", "Claude Code-credentials", "someone");
  unsetenv("VARNEL_SECURITY_DIR");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "s3cret\n");
}

TEST(GateReadSecretFile, StaysInsideThePlace) {
  std::string place = testing::MakeTempDir("place");
  std::string outside = testing::MakeTempDir("outside");
  testing::WriteFile(place + "/creds.json", "{}");
  testing::WriteFile(outside + "/other.json", "secret");
  fs::create_symlink(outside + "/other.json", place + "/link.json");
  Gate g({.getenv = lookup({}), .read_file = [](const std::string& p) { return varnel::ReadFile(p); }},
         Decision{true, false, ""});
  auto ok = ReadSecretFile(&g, nullptr, place, place + "/creds.json");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "{}");
  for (const std::string& path : {outside + "/other.json", place + "/link.json", place + "/../outside/x"}) {
    auto r = ReadSecretFile(&g, nullptr, place, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(Is(r.error(), kErrScratchHome)) << path;
  }
  EXPECT_TRUE(Is(ReadSecretFile(&g, nullptr, "", place + "/creds.json").error(), kErrScratchHome));
}

}  // namespace
}  // namespace varnel::logins
