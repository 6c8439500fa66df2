#include "internal/devices/log_readers.h"

#include <gtest/gtest.h>

#include <map>

namespace varnel::devices {
namespace {

constexpr char kListApps[] = R"({
    "com.apple.Preferences" =     {
        ApplicationType = System;
        CFBundleExecutable = Preferences;
        CFBundleIdentifier = "com.apple.Preferences";
    };
    "com.example.shop" =     {
        ApplicationType = User;
        GroupContainers =         {
            "group.x" = "/tmp";
        };
        CFBundleExecutable = "Shop App";
    };
    com.example.bare =     {
        ApplicationType = User;
    };
    com.example.odd =     {
        CFBundleExecutable = "bad$name";
    };
})";

// Records each command line and answers from a table.
struct scriptedExec final : Exec {
  std::map<std::string, CmdOutput> answers;
  std::vector<std::vector<std::string>> lines;
  bool Exists(const std::string&) override { return true; }
  Result<std::string> LookPath(const std::string& n) override { return n; }
  CmdOutput Output(const Context&, const std::optional<std::string>&, const std::string& program,
                   const std::vector<std::string>& args) override {
    std::vector<std::string> line = {program};
    line.insert(line.end(), args.begin(), args.end());
    lines.push_back(line);
    if (auto it = answers.find(args.size() > 1 ? args[1] : ""); it != answers.end()) return it->second;
    return {.out = "", .status = OkStatus()};
  }
  Status Spawn(const std::string&, const std::vector<std::string>&) override { return OkStatus(); }
  Result<std::shared_ptr<Proc>> Start(const std::string&, const std::vector<std::string>&) override {
    return Fail(Error("no"));
  }
};

TEST(LogReadersTest, AppEntries) {
  struct row {
    std::string app;
    std::optional<std::string> executable;  // nullopt: not found
  } rows[] = {
      {"com.apple.Preferences", "Preferences"},
      {"com.example.shop", "Shop App"},
      {"com.example.bare", ""},
      {"com.example.odd", ""},
      {"com.example.none", std::nullopt},
      {"group.x", std::nullopt},
  };
  for (const auto& r : rows) {
    auto e = appEntry(kListApps, r.app);
    ASSERT_EQ(e.has_value(), r.executable.has_value()) << r.app;
    if (e) {
      EXPECT_EQ(e->executable, *r.executable) << r.app;
    }
  }
}

TEST(LogReadersTest, IOSCommandLines) {
  scriptedExec x;
  x.answers["listapps"] = {.out = kListApps, .status = OkStatus()};
  ASSERT_TRUE(iosLogs(Context::Background(), x, "/usr/bin/xcrun", "U1", ""));
  ASSERT_TRUE(iosLogs(Context::Background(), x, "/usr/bin/xcrun", "U1", "com.example.shop"));
  using L = std::vector<std::string>;
  EXPECT_EQ(
      x.lines,
      (std::vector<L>{
          {"/usr/bin/xcrun", "simctl", "spawn", "U1", "log", "show", "--last", "2m", "--style", "compact"},
          {"/usr/bin/xcrun", "simctl", "listapps", "U1"},
          {"/usr/bin/xcrun", "simctl", "spawn", "U1", "log", "show", "--last", "2m", "--style", "compact",
           "--predicate", "subsystem == \"com.example.shop\" OR process == \"Shop App\""},
      }));
  auto missing = iosLogs(Context::Background(), x, "/usr/bin/xcrun", "U1", "com.example.none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kErrAppNotOnSimulator);
}

struct pidShell final : androidShell {
  std::string pid;
  std::vector<std::string> adbArgs;
  Result<std::string> serial(const Context&, const std::string&) override {
    return std::string("emulator-5554");
  }
  CmdOutput shell(const Context&, const std::string&, const std::vector<std::string>&) override {
    return {.out = pid, .status = OkStatus()};
  }
  CmdOutput adb(const Context&, const std::vector<std::string>& args) override {
    adbArgs = args;
    return {.out = "log", .status = OkStatus()};
  }
  Status launch(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Status openURL(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
};

TEST(LogReadersTest, AndroidLogcatWithThePid) {
  pidShell a;
  a.pid = " 4321\n";
  ASSERT_TRUE(androidLogs(Context::Background(), a, "Pixel", "com.a.b", 200));
  EXPECT_EQ(a.adbArgs,
            (std::vector<std::string>{"-s", "emulator-5554", "logcat", "-d", "-t", "200", "--pid=4321"}));
  for (std::string pid : {"", "12 34", "abc"}) {
    a.pid = pid;
    auto out = androidLogs(Context::Background(), a, "Pixel", "com.a.b", 200);
    ASSERT_FALSE(out) << pid;
    EXPECT_EQ(out.error().message(), "devices: com.a.b is not running; open it with device_launch first");
  }
}

}  // namespace
}  // namespace varnel::devices
