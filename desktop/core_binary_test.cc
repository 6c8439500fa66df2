// End-to-end tests of the built varnel-core: real processes, a real profile
// folder, the fake shell over loopback TCP.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeShell;
using testing::ShellMessage;
using testing::WaitUntil;

constexpr char kBinary[] = VARNEL_CORE_BINARY;

// A home and configuration folder of its own for each run, and nothing of
// ours that the core reads.
struct Home {
  Home() : root(testing::MakeTempDir("core")) {
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/config");
  }
  EnvList env(EnvList extra = {}) const {
    EnvList base =
        EnvWithout(Environ(), {"VARNEL_DESKTOP_PROFILE", "VARNEL_DESKTOP_DIR",
                               "VARNEL_DESKTOP_KEYRING_SERVICE", "VARNEL_UPDATE_MARKER",
                               "VARNEL_DESKTOP_DEV_FILE", "VARNEL_HUB", "DBUS_SESSION_BUS_ADDRESS"});
    extra.push_back("HOME=" + root + "/home");
    extra.push_back("XDG_CONFIG_HOME=" + root + "/config");
    return EnvWith(std::move(base), std::move(extra));
  }
  std::string root;
};

RunOutput runProgram(const std::string& program, const EnvList& env, std::vector<std::string> args = {}) {
  args.insert(args.begin(), program);
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  auto out = Run(ctx, {.argv = args, .env = env});
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : RunOutput{};
}
RunOutput run(const EnvList& env, std::vector<std::string> args = {}) {
  return runProgram(kBinary, env, std::move(args));
}

// A core that runs in the background on `dir`.
struct Core {
  Core(const Home& home, std::string profile_dir, std::vector<std::string> args = {}, EnvList extra = {})
      : dir(std::move(profile_dir)) {
    args.insert(args.begin(), kBinary);
    extra.push_back("VARNEL_DESKTOP_DIR=" + dir);
    auto p = Process::Start(Context::Background(), {.argv = args, .env = home.env(std::move(extra))});
    EXPECT_TRUE(p) << p.error().message();
    proc = std::move(*p);
  }
  // Until core.json names it and its start is logged.
  bool started() {
    return WaitUntil([&] {
      auto f = testing::ReadCoreFile(dir);
      return f && f->pid == proc->Pid() && log().find("desktop: the core started") != std::string::npos;
    });
  }
  std::string log() const {
    auto text = ReadFile(dir + "/varnel.log");
    return text ? *text : "";
  }
  // The exit code, or -1 when it did not end within `limit`.
  int exit(Duration limit = seconds(30)) {
    ScopedContext ctx(WithTimeout(Context::Background(), limit));
    if (!proc->WaitNoReap(ctx)) return -1;
    auto st = proc->Wait();
    return st && st->signal == 0 ? st->code : -1;
  }
  std::string dir;
  std::unique_ptr<Process> proc;
};

// Whether the process ignores (SigIgn) or catches (SigCgt) the signal, as
// Linux reports it: the wait loop has begun once both hold.
bool signalState(pid_t pid, const char* field, int sig) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + std::strlen(field) + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}
bool waiting(pid_t pid) {
  return WaitUntil([&] { return signalState(pid, "SigIgn", SIGHUP) && signalState(pid, "SigCgt", SIGTERM); });
}

// How many entries /proc/<pid>/<what> holds: open descriptors ("fd") or
// threads ("task").
int countOf(pid_t pid, const char* what) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Sets a limit of the running core, as `ulimit` would have before its start.
// The sanitizers reserve their shadow memory when the program starts, so an
// address-space cap can only come afterwards.
bool capLimit(pid_t pid, int resource, rlim_t value) {
  rlimit lim{.rlim_cur = value, .rlim_max = value};
  return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &lim, nullptr) == 0;
}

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

// Opens `n` connections to the core of `dir` that never send a first line,
// holds each until the core closes it, then closes them all.
void holdSilently(const std::string& dir, int n) {
  auto file = testing::ReadCoreFile(dir);
  ASSERT_TRUE(file);
  std::vector<std::unique_ptr<FakeShell>> silent;
  for (int i = 0; i < n; ++i) {
    auto s = FakeShell::Connect(file->addr);
    ASSERT_TRUE(s) << s.error().message();
    silent.push_back(std::move(*s));
  }
  for (auto& s : silent) EXPECT_TRUE(s->WaitClosed(seconds(20)));
}

// Silent connections beyond what the link lets wait for a first line are
// turned away at once, those it lets wait go after their 5 s, and each
// connection's descriptors are freed as its worker ends: under the 256
// descriptors macOS gives desktop programs the real shell still gets in.
TEST(CoreBinary, SilentConnectionsCannotLockTheShellOut) {
  Home h;
  std::string dir = h.root + "/profile";
  Core core(h, dir, {}, {testing::AtTheDescriptorLimit()});
  ASSERT_TRUE(core.started());
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));
  holdSilently(dir, 70);
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 64; })) << countOf(pid, "fd");

  auto shell = FakeShell::Attach(dir);
  ASSERT_TRUE(shell);
  EXPECT_TRUE((*shell)->WaitFor("welcome", {}, seconds(2)));
  std::string log = core.log();
  size_t first = log.find("shelllink: accept");
  EXPECT_EQ(first == std::string::npos ? first : log.find("shelllink: accept", first + 1), std::string::npos)
      << "an accept error is logged once per change: " << log;
}

// The size of the core's address space now, from /proc/<pid>/status.
rlim_t addressSpace(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmSize:");
  if (at == std::string::npos) return 0;
  return static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024;
}

// With the address space capped just above what the core uses, a flood of
// connections gets no thread for some of them: those are closed, the rest
// are served, and the core lives on with its threads back near idle.
TEST(CoreBinary, AFloodUnderAnAddressSpaceCapIsRefusedPiecemeal) {
  Home h;
  std::string dir = h.root + "/profile";
  Core core(h, dir);
  ASSERT_TRUE(core.started());
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(waiting(pid));
  const int idle = countOf(pid, "task");
  ASSERT_TRUE(capLimit(pid, RLIMIT_AS, addressSpace(pid) + (48u << 20)));
  holdSilently(dir, 200);
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "task") <= idle + 1; }))
      << countOf(pid, "task") << " threads, " << idle << " when idle";

  auto shell = FakeShell::Attach(dir);
  ASSERT_TRUE(shell);
  EXPECT_TRUE((*shell)->WaitFor("welcome")) << core.log();
  (*shell)->Close();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

struct DevFile {
  std::string cookie, origin, secret;
};
VARNEL_RECORD(DevFile, FIELD(cookie), FIELD(origin), FIELD(secret));

// The development file the started core wrote at `path`.
std::optional<DevFile> devFile(const std::string& path) {
  std::optional<DevFile> got;
  WaitUntil([&] {
    auto text = ReadFile(path);
    auto f = text ? DecodeJson<DevFile>(*text) : Result<DevFile>(Fail(Error("no file")));
    if (f && !f->secret.empty()) got = *f;
    return got.has_value();
  });
  return got;
}

// The window's request, as the window makes it: with the window secret's
// cookie, through the proxy to the hub's page. Its status, 0 when none.
int windowRequest(const DevFile& dev) {
  net::HttpClient http(net::HttpClientOptions{.timeout = seconds(90)});
  auto res = http.Do(Context::Background(),
                     {.url = dev.origin + "/", .headers = {{"Cookie", dev.cookie + "=" + dev.secret}}});
  return res ? res->status : 0;
}

// Connections to 127.0.0.1:port that send `first` (nothing when empty) and
// then nothing more, until closed.
struct Idle {
  Idle(int port, int n, const std::string& first = "") {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~Idle() { Close(); }
  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

// The port of a listening socket of `pid`, other than those in `known`, that
// answers as a grant server does: a request without a bearer token is 401.
int grantPort(pid_t pid, const std::set<int>& known) {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // listening, and the core's
    const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    if (known.contains(port)) continue;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    net::HttpClient http(net::HttpClientOptions{.timeout = seconds(10)});
    auto res = http.Do(Context::Background(), {.method = "POST", .url = "http://" + host + "/mcp"});
    if (res && res->status == 401) return port;
  }
  return 0;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// How many times the log holds `what`.
int countIn(const std::string& log, std::string_view what) {
  int n = 0;
  for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}
// How many times a listener's accept was refused, and how many times one
// accepted again after that.
int refusals(const std::string& log) { return countIn(log, "http: accept: refused"); }
int accepting(const std::string& log) { return countIn(log, "http: accept: accepting again"); }

// Whether the process still runs (it has not ended, not even as a zombie).
bool alive(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("State:") != std::string::npos && status.find("State:\tZ") == std::string::npos;
}

// Reads the shell's messages until an update check ends in `state`.
bool updateEnds(FakeShell& shell, const std::string& state) {
  for (;;) {
    auto m = shell.WaitFor("update");
    if (!m) return false;
    if (m->data.text.find("\"state\":\"" + state + "\"") != std::string::npos) return true;
  }
}

// A core in development mode whose settings name a fake hub but no
// pairing, so no runner runs (its vitals would meet the limit too).
struct HubCore {
  explicit HubCore(const Home& h) : dir(h.root + "/profile"), dev_path(h.root + "/dev.json") {
    EXPECT_TRUE(MakeDirs(dir, 0700));
    testing::WriteFile(dir + "/settings.json", "{\"hub_url\":\"" + hub->URL() + "\"}\n");
    core = std::make_unique<Core>(h, dir, std::vector<std::string>{},
                                  EnvList{"VARNEL_HUB=" + hub->URL(), "VARNEL_DESKTOP_DEV_FILE=" + dev_path,
                                          testing::AtTheDescriptorLimit()});
  }
  // Once it started: the development file it wrote.
  std::optional<DevFile> started() {
    if (!core->started()) return std::nullopt;
    return devFile(dev_path);
  }
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::string dir, dev_path;
  std::unique_ptr<Core> core;
};

// At macOS's 256 open files, idle connections to the window port fill the
// core's descriptors: the update check's dial then fails as the check's
// error, the window's listener pauses and says so once, and once the
// connections close the window is answered again.
TEST(CoreBinary, IdleWindowConnectionsAtTheLimitFailTheUpdateCheckNotTheCore) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  auto shell = FakeShell::AttachWelcomed(hubbed.dir);
  ASSERT_TRUE(shell) << shell.error().message();
  // A window request and an update check while descriptors are plenty:
  // the sanitizers check a type they have not met lately through a pipe,
  // which they could not make later (see AtTheDescriptorLimit).
  EXPECT_EQ(windowRequest(*dev), 200);
  ASSERT_TRUE((*shell)->Send({.id = "c0", .kind = "check_updates"}));
  ASSERT_TRUE(updateEnds(**shell, "up_to_date")) << core.log();
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle idle(portOf(dev->origin), 400);
  ASSERT_TRUE(WaitUntil([&] { return countOf(pid, "fd") >= 250; })) << countOf(pid, "fd");
  ASSERT_TRUE((*shell)->Send({.id = "c", .kind = "check_updates"}));
  ASSERT_TRUE(updateEnds(**shell, "failed")) << core.log() << core.proc->ErrorTail();
  const std::string log = core.log();
  const std::string failed = log.substr(log.find("update: the check failed"));
  EXPECT_NE(failed.find("Too many open files"), std::string::npos) << failed.substr(0, failed.find('\n'));
  EXPECT_TRUE(alive(pid));
  // The listener meets the limit too, once it has taken what it can.
  EXPECT_TRUE(WaitUntil([&] { return refusals(core.log()) >= 1; })) << core.log();

  idle.Close();
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  EXPECT_EQ(windowRequest(*dev), 200) << core.log();
  // Once for each run of refusals: the failed dial gives its descriptors
  // back, which can let one connection in between two runs.
  const std::string after = core.log();
  EXPECT_LE(refusals(after), accepting(after) + 1) << after;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// The window's listener makes its loops with its first connection. When a
// grant server's idle connections hold every descriptor by then, the
// window's first request waits and is answered once they close.
TEST(CoreBinary, AGrantPortFullOfIdleConnectionsDelaysTheWindowsFirstRequest) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  auto file = testing::ReadCoreFile(hubbed.dir);
  ASSERT_TRUE(file);
  const pid_t pid = core.proc->Pid();
  const int grant = grantPort(pid, {portOf(dev->origin), portOf(file->addr)});
  ASSERT_NE(grant, 0) << "no grant server among the core's listeners";
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle idle(grant, 2000);
  ASSERT_TRUE(WaitUntil([&] { return countOf(pid, "fd") >= 250; })) << countOf(pid, "fd");
  auto answer = std::async(std::launch::async, [&] { return windowRequest(*dev); });
  // Both listeners were refused: the grant server's accept and the
  // window's first start.
  EXPECT_TRUE(WaitUntil([&] { return refusals(core.log()) >= 2; })) << core.log();
  EXPECT_TRUE(alive(pid));
  idle.Close();
  EXPECT_EQ(answer.get(), 200) << core.log() << core.proc->ErrorTail();
  EXPECT_TRUE(alive(pid));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// The window panel's opening of the live device viewer, as a websocket
// upgrade with the window secret's cookie and the window's own Origin.
std::string viewerUpgrade(const DevFile& dev) {
  return "GET /desktop/api/devices/live HTTP/1.1\r\nHost: " + dev.origin.substr(7) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         dev.origin + "\r\nCookie: " + dev.cookie + "=" + dev.secret + "\r\n\r\n";
}

// The first bytes the core answers on a connection (up to 4 KiB), or "".
std::string firstAnswer(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// More live device viewers than 256 open files allow: those beyond wait
// in the listener's backlog, the core stays up, and a viewer opens again
// once the others have left.
TEST(CoreBinary, ThreeHundredDeviceViewersAtTheLimit) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  const int port = portOf(dev->origin);
  const std::string upgrade = viewerUpgrade(*dev);
  {
    // One viewer while descriptors are plenty, for the sanitizers' sake
    // (see above).
    Idle one(port, 1, upgrade);
    ASSERT_EQ(one.fds.size(), 1u);
    EXPECT_TRUE(firstAnswer(one.fds[0]).starts_with("HTTP/1.1 101")) << core.log();
  }
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle viewers(port, 300, upgrade);
  ASSERT_EQ(viewers.fds.size(), 300u);
  EXPECT_TRUE(WaitUntil([&] { return refusals(core.log()) >= 1; })) << core.log();
  EXPECT_TRUE(alive(pid)) << core.proc->ErrorTail();
  viewers.Close();
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  Idle again(port, 1, upgrade);
  ASSERT_EQ(again.fds.size(), 1u);
  EXPECT_TRUE(firstAnswer(again.fds[0]).starts_with("HTTP/1.1 101")) << core.log() << core.proc->ErrorTail();
  // Once for each run of refusals: viewers that ended on their own free
  // descriptors between runs.
  const std::string log = core.log();
  EXPECT_LE(refusals(log), accepting(log) + 1) << log;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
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
