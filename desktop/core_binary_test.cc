// End-to-end tests of the built varnel-core: real processes, a real profile
// folder, the fake shell over loopback TCP. The tests of the core at its
// limits are in core_limits_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "desktop/core_binary_test.h"
#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using corebin::Core;
using corebin::Home;
using corebin::kBinary;
using corebin::run;
using corebin::runProgram;
using corebin::waiting;
using testing::FakeShell;
using testing::WaitUntil;

bool lockIsFree(const std::string& dir) {
  int fd = ::open((dir + "/core.lock").c_str(), O_RDWR);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(CoreBinary, PathsForEachProfile) {
  Home h;
  const std::string cfg = h.root + "/config";
  struct Case {
    EnvList env;
    std::string line;
  };
  const Case cases[] = {
      {{},
       "{\"dir\":\"" + cfg +
           "/Varnel\",\"title\":\"Varnel\",\"app_id\":\"org.quillbarrow.varnel\",\"version\":\"dev\"}\n"},
      {{"VARNEL_DESKTOP_PROFILE=beta"},
       "{\"dir\":\"" + cfg +
           "/Varnel-beta\",\"title\":\"Varnel (beta)\",\"app_id\":\"org.quillbarrow.varnel.beta\",\"version\":\"dev\"}\n"},
      {{"VARNEL_DESKTOP_PROFILE=beta", "VARNEL_DESKTOP_DIR=/some/where"},
       "{\"dir\":\"/some/where\",\"title\":\"Varnel (beta)\",\"app_id\":\"org.quillbarrow.varnel.beta\",\"version\":\"dev\"}\n"},
      {{"VARNEL_DESKTOP_PROFILE=beta", "VARNEL_DESKTOP_KEYRING_SERVICE=Other"},
       "{\"dir\":\"" + cfg +
           "/Varnel-beta\",\"title\":\"Varnel (beta)\",\"app_id\":\"org.quillbarrow.varnel.beta\",\"version\":\"dev\"}\n"},
  };
  for (const Case& c : cases) {
    RunOutput out = run(h.env(c.env), {"--paths"});
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.out, c.line);
  }
  RunOutput bad = run(h.env({"VARNEL_DESKTOP_PROFILE=Beta_1"}), {"--paths"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "Varnel could not start: VARNEL_DESKTOP_PROFILE must be lower-case letters, digits and "
            "dashes, not \"Beta_1\"\n");
  EXPECT_FALSE(std::filesystem::exists(cfg + "/Varnel"));  // --paths makes nothing

  RunOutput helper = run(h.env(), {"--varnel-finish-update", h.root + "/no-handoff"});
  EXPECT_EQ(helper.status.code, 1);
  EXPECT_TRUE(helper.err.starts_with("Varnel could not start: ")) << helper.err;
  EXPECT_FALSE(std::filesystem::exists(cfg + "/Varnel"));
}

// The program as it sits in an app bundle, reached through a symbolic link
// that must not be resolved: the bundle is the link's, not the build's.
TEST(CoreBinary, ANamedProfileInTheReleasedBundleFailsBeforePaths) {
  Home h;
  const std::string contents = h.root + "/Varnel.app/Contents";
  std::filesystem::create_directories(contents + "/MacOS");
  const std::string program = contents + "/MacOS/varnel-core";
  std::filesystem::create_symlink(kBinary, program);
  const auto plist = [&](const std::string& id) {
    testing::WriteFile(contents + "/Info.plist", "<plist><dict><key>CFBundleIdentifier</key>\n  <string>" +
                                                     id + "</string></dict></plist>");
  };
  plist("org.quillbarrow.varnel");
  RunOutput refused = runProgram(program, h.env({"VARNEL_DESKTOP_PROFILE=beta"}), {"--paths"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Varnel could not start: profile \"beta\" must not run as org.quillbarrow.varnel: make "
            "desktop, then desktop/build/darwin/dev.sh beta, and run bin/Varnel-beta.app\n");
  // The released profile runs from the released bundle; the named one from
  // any other.
  EXPECT_EQ(runProgram(program, h.env(), {"--paths"}).status.code, 0);
  plist("org.quillbarrow.varnel.beta");
  RunOutput named = runProgram(program, h.env({"VARNEL_DESKTOP_PROFILE=beta"}), {"--paths"});
  EXPECT_EQ(named.status.code, 0) << named.err;
  EXPECT_TRUE(named.out.starts_with("{\"dir\":")) << named.out;
}

TEST(CoreBinary, ASecondCoreFindsTheFirstAndSigtermShutsDown) {
  Home h;
  std::string dir = h.root + "/profile";
  Core first(h, dir, {"--paths", "ignored"});  // not "--paths" alone: an ordinary start
  ASSERT_TRUE(first.started());
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::string log_before = first.log();

  RunOutput second = run(h.env({"VARNEL_DESKTOP_DIR=" + dir}));
  EXPECT_EQ(second.status.code, 0);
  EXPECT_EQ(second.err, "");  // it left before opening its log
  EXPECT_EQ(first.log(), log_before);

  auto shell = FakeShell::Attach(dir);
  ASSERT_TRUE(shell);
  ASSERT_TRUE((*shell)->WaitFor("welcome"));
  ASSERT_TRUE(waiting(first.proc->Pid()));
  ASSERT_EQ(::kill(first.proc->Pid(), SIGHUP), 0);  // ignored
  ASSERT_TRUE((*shell)->Send({.id = "1", .kind = "ready"}));
  ASSERT_TRUE((*shell)->WaitFor("ready", "1"));  // still answering

  // A core.json that no longer describes this core is left alone.
  std::string other = "{\"addr\":\"127.0.0.1:1\",\"secret\":\"Y\",\"pid\":1,\"version\":\"dev\"}";
  testing::WriteFile(dir + "/core.json", other);
  ASSERT_EQ(::kill(first.proc->Pid(), SIGTERM), 0);
  EXPECT_TRUE((*shell)->WaitClosed());
  EXPECT_EQ(first.exit(), 0);
  EXPECT_EQ(testing::ReadFile(dir + "/core.json"), other);
  EXPECT_TRUE(lockIsFree(dir));
  std::string log = first.log();
  EXPECT_NE(log.find("msg=\"desktop: the core stopped\" pid=" + std::to_string(first.proc->Pid())),
            std::string::npos)
      << log;
}

TEST(CoreBinary, AStaleCoreFileAndAHeldLockLeaveAfterTheLockDeadline) {
  Home h;
  std::string dir = h.root + "/profile";
  std::filesystem::create_directories(dir);
  auto gone = net::Listener::Listen();
  std::string addr = (*gone)->Addr();
  gone->reset();  // nothing answers at the address the stale file names
  testing::WriteFile(dir + "/core.json",
                     "{\"addr\":\"" + addr + "\",\"secret\":\"X\",\"pid\":1,\"version\":\"dev\"}");
  int fd = ::open((dir + "/core.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunOutput out = run(h.env({"VARNEL_DESKTOP_DIR=" + dir}));
  ::close(fd);
  EXPECT_EQ(out.status.code, 0);
  std::string log = testing::ReadFile(dir + "/varnel.log");
  EXPECT_NE(log.find("level=WARN msg=\"desktop: another core has this folder; this one leaves\" err="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the core started"), std::string::npos);
}

TEST(CoreBinary, TheFirstAppStillRunningEndsWithStatus3) {
  net::Router router;
  router.Handle("GET", "/desktop/api/state", [](const net::ServerRequest&) {
    return net::ServerResponse{
        .status = 403,
        .body = "{\"error\":{\"message\":\"This is only for the Varnel app's own window.\"}}\n"};
  });
  auto old_app = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(old_app);
  Home h;
  std::string dir = h.root + "/profile";
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/settings.json",
                     "{\"folders\":[],\"port\":" + std::to_string((*old_app)->Port()) + "}\n");
  RunOutput out = run(h.env({"VARNEL_DESKTOP_DIR=" + dir}));
  EXPECT_EQ(out.status.code, 3);
  EXPECT_NE(
      testing::ReadFile(dir + "/varnel.log")
          .find(
              "level=ERROR msg=\"desktop: the first Varnel app is running with this folder; quit it first\""),
      std::string::npos);
  EXPECT_TRUE(lockIsFree(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/core.json"));
}

TEST(CoreBinary, TheShellLink) {
  Home h;
  std::string dir = h.root + "/profile";
  Core core(h, dir);
  ASSERT_TRUE(core.started());
  auto file = testing::ReadCoreFile(dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, "dev");

  // Refused first lines: the connection closes and nothing is written.
  std::string wrong = file->secret;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  for (const std::string& first : {"{\"secret\":\"" + wrong + "\"}\n", std::string()}) {
    auto s = FakeShell::Connect(file->addr);
    ASSERT_TRUE(s);
    if (!first.empty()) {
      ASSERT_TRUE((*s)->Write(first));
    }
    int sent = -1;
    EXPECT_TRUE((*s)->WaitClosed(seconds(20), &sent));  // a silent one waits out the 5 s
    EXPECT_EQ(sent, 0);
  }

  auto probe = FakeShell::Connect(file->addr);
  ASSERT_TRUE(probe);
  ASSERT_TRUE((*probe)->SendFirst(file->secret, /*probe=*/true));
  auto pw = (*probe)->Next();
  ASSERT_TRUE(pw);
  EXPECT_EQ(EncodeJson(*pw), "{\"kind\":\"welcome\",\"data\":{\"version\":\"dev\"}}");
  EXPECT_TRUE((*probe)->WaitClosed());

  auto first = FakeShell::Attach(dir);
  ASSERT_TRUE(first);
  auto welcome = (*first)->Next();
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->data.text.starts_with(
      "{\"version\":\"dev\",\"shell\":{\"title\":\"Varnel\",\"app_id\":\"org.quillbarrow.varnel\","
      "\"dev\":true,\"about\":\"Development build\\nVarnel: your team's work, and your agents on this computer\",\"appearance\":\"\",\"origin\":\"http://127.0.0.1:"))
      << welcome->data.text;
  ASSERT_TRUE((*first)->Send({.id = "h", .kind = "hello", .data = {"{\"pid\":7}"}}));
  auto show = (*first)->WaitFor("show");
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->data.text.starts_with("{\"url\":\"http://127.0.0.1:")) << show->data.text;
  auto frame = (*first)->WaitFor("hello", "h");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->data.text.starts_with("{\"frame\":{")) << frame->data.text;

  // A line of exactly 64 MiB with its line feed is read; one byte more ends
  // the connection.
  const std::string head = "{\"id\":\"big\",\"kind\":\"nothing\",\"data\":\"";
  const std::string tail = "\"}\n";
  std::string line = head + std::string((64u << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_TRUE((*first)->Write(line));
  auto big = (*first)->WaitFor("nothing", "big", seconds(120));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->error, "the core does not know that message");
  line.insert(head.size(), "x");
  (void)(*first)->Write(line);
  EXPECT_TRUE((*first)->WaitClosed(seconds(120)));
  EXPECT_TRUE(WaitUntil(
      [&] { return core.log().find("shelllink: the shell's connection ended") != std::string::npos; }));

  // A second shell replaces the one before it.
  auto second = FakeShell::Attach(dir);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->WaitFor("welcome"));
  auto third = FakeShell::Attach(dir);
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->WaitFor("welcome"));
  EXPECT_TRUE((*second)->WaitClosed());

  // "stop" with if_idle: nothing is busy here, so it stops too.
  ASSERT_TRUE((*third)->Send({.id = "s", .kind = "stop", .data = {"{\"if_idle\":true}"}}));
  auto stopped = (*third)->WaitFor("stop", "s");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->data.text, "{\"stopped\":true}");
  EXPECT_TRUE((*third)->WaitClosed());
  EXPECT_EQ(core.exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/core.json"));
  EXPECT_TRUE(lockIsFree(dir));
  std::string log = core.log();
  EXPECT_NE(log.find("desktop: the core stopped"), std::string::npos);
}

// Half-written files of a core killed before its rename go at the next
// start; a SIGTERM that comes as soon as core.json exists, before the wait
// loop runs, still ends in the orderly shutdown.
TEST(CoreBinary, StaleTemporaryFilesGoAndAnEarlySigtermShutsDown) {
  Home h;
  std::string dir = h.root + "/profile";
  ASSERT_TRUE(MakeDirs(dir, 0700));
  for (const char* name : {".settings-Q3ZT", ".core-7HJK.json", ".sessions-AB", "keep.json"}) {
    testing::WriteFile(dir + "/" + name, "{\"secret\":\"old\"}");
  }
  std::filesystem::create_directories(dir + "/.core-folder");
  Core core(h, dir);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir + "/core.json"); }, seconds(60)));
  ASSERT_EQ(::kill(core.proc->Pid(), SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/core.json"));
  for (const char* name : {".settings-Q3ZT", ".core-7HJK.json", ".sessions-AB"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/keep.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.core-folder"));
  EXPECT_NE(core.log().find("desktop: the core stopped"), std::string::npos) << core.log();
}

// The ended device uses of the profile are read at start: a use still
// ended stays, one whose time has passed is dropped from the file.
TEST(CoreBinary, EndedDeviceUsesKeepOnlyTheLiveRows) {
  Home h;
  std::string dir = h.root + "/profile";
  ASSERT_TRUE(MakeDirs(dir, 0700));
  const auto now = std::chrono::system_clock::now();
  auto at = [](WallTime t) {
    std::string s;
    json_detail::AppendTime(s, t);
    return s;
  };
  const std::string live = at(now + std::chrono::hours(1));
  testing::WriteFile(
      dir + "/devices-ended.json",
      "[{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + live +
          "},{\"device\":\"ios:B\",\"person\":\"u-bo\",\"until\":" + at(now - std::chrono::hours(1)) + "}]");
  Core core(h, dir);
  ASSERT_TRUE(core.started()) << core.log();
  EXPECT_EQ(
      testing::ReadFile(dir + "/devices-ended.json"),
      "[\n  {\n    \"device\": \"ios:A\",\n    \"person\": \"u-bo\",\n    \"until\": " + live + "\n  }\n]");
  ASSERT_EQ(::kill(core.proc->Pid(), SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// A first start saves its settings and its first offer of the devices
// without waiting for the disk, so a crash soon after may leave either
// file missing or empty (or its size alone, zero bytes). The next start
// takes such a file as absent and makes the first offer again while the
// person has not been told of it; a person's choice stays as it is.
TEST(CoreBinary, AFirstStartsFilesACrashLeftEmptyOrMissingAreMadeAgain) {
  const std::string zeros(40, '\0');
  const std::string told = R"({"folders":[],"devices_offer_written":true})";
  const std::string owed = R"({"folders":[],"devices_offer_written":true,"devices_offer_notice":true})";
  const std::string offered = "{\n  \"offer\": true\n}";
  struct Case {
    const char* name;
    std::optional<std::string> settings, devices;  // nullopt: no file
    std::string want_devices;                      // "": no file
    bool want_notice;
  };
  const Case cases[] = {
      {"both empty", "", "", offered, true},
      {"both zero bytes", zeros, zeros, offered, true},
      {"settings empty, the offer in place", "", offered, offered, true},
      {"no settings, the offer in place", std::nullopt, offered, offered, true},
      {"no settings, the person turned the offer off", std::nullopt, R"({"offer":false})",
       R"({"offer":false})", false},
      {"the offer noted, its file missing", owed, std::nullopt, offered, true},
      {"the offer noted, its file zero bytes", owed, zeros, offered, true},
      {"the offer told, its file missing", told, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string dir = h.root + "/profile";
    ASSERT_TRUE(MakeDirs(dir, 0700));
    if (c.settings) testing::WriteFile(dir + "/settings.json", *c.settings);
    if (c.devices) testing::WriteFile(dir + "/devices-host.json", *c.devices);
    Core core(h, dir);
    ASSERT_TRUE(core.started()) << core.log();
    EXPECT_EQ(core.log().find("device choices could not be read"), std::string::npos) << core.log();
    if (c.want_devices.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir + "/devices-host.json"));
    } else {
      EXPECT_EQ(testing::ReadFile(dir + "/devices-host.json"), c.want_devices);
    }
    const std::string settings = testing::ReadFile(dir + "/settings.json");
    EXPECT_NE(settings.find("\"devices_offer_written\": true"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("\"devices_offer_notice\": true") != std::string::npos, c.want_notice)
        << settings;
    EXPECT_NE(settings.find("\"port\": "), std::string::npos) << settings;
    ASSERT_EQ(::kill(core.proc->Pid(), SIGTERM), 0);
    EXPECT_EQ(core.exit(), 0);
  }
}

// Without a session bus no keychain answers, so the machine token is read
// from the private file of the profile folder.
TEST(CoreBinary, APairedCoreConnectsAndQuitsOnSigterm) {
  Home h;
  std::string dir = h.root + "/profile";
  auto hub = testing::FakeHub::Start();
  ASSERT_TRUE(MakeDirs(dir, 0700));
  testing::WriteFile(dir + "/settings.json", "{\"hub_url\":\"" + hub->URL() +
                                                 "\",\"machine_id\":\"machine-1\",\"user_id\":\"user-1\","
                                                 "\"machine_name\":\"Studio Mac\",\"folders\":[]}\n");
  ASSERT_TRUE(WriteFileAtomic(dir + "/machine-token-machine-1", "machine-token\n", {.mode = 0600}));

  Core core(h, dir, {}, {"VARNEL_HUB=" + hub->URL()});
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(hub->WaitFrame("hello")) << core.log();
  EXPECT_NE(hub->FramesOfType("hello")[0].data.find("\"name\":\"Studio Mac\""), std::string::npos);
  ASSERT_TRUE(hub->WaitFrame("caught_up"));  // the socket is the runner's open connection
  // The runner reads this machine's vitals through the system's collector:
  // the first reading comes about a second after the welcome.
  ASSERT_TRUE(hub->WaitFrame("vitals")) << core.log();
  const std::string vitals = hub->FramesOfType("vitals")[0].data;
  EXPECT_NE(vitals.find("\"os\":\"linux\""), std::string::npos) << vitals;
  EXPECT_NE(vitals.find("\"every\":"), std::string::npos) << vitals;
  ASSERT_TRUE(waiting(core.proc->Pid()));

  ASSERT_EQ(::kill(core.proc->Pid(), SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return hub->MachineClose(1).has_value(); }));
  auto closed = hub->MachineClose(1);
  ASSERT_TRUE(closed) << core.log();
  EXPECT_EQ(closed->first, 4410);
  EXPECT_EQ(closed->second, "quit");
}

}  // namespace
}  // namespace varnel::desktop
