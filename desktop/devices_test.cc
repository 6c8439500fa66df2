#include "desktop/devices.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json.h"

namespace varnel::desktop {
namespace {

std::string at(WallTime t) {
  std::string s;
  json_detail::AppendTime(s, t);
  return s;
}

TEST(DesktopDevicesTest, WiresTheManagerWithItsChoicesAndEndedUses) {
  const std::string profile = *MakePrivateTempDir("profile-");
  const auto now = std::chrono::system_clock::now();
  const std::string live = at(now + std::chrono::minutes(5));
  const std::string ended = profile + "/devices-ended.json";
  ASSERT_TRUE(WriteFileAtomic(ended, "[{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + live +
                                         "},{\"device\":\"ios:B\",\"person\":\"u-bo\",\"until\":" +
                                         at(now - std::chrono::minutes(5)) + "}]"));
  ASSERT_TRUE(WriteFileAtomic(profile + "/devices-host.json", "{broken"));
  auto log = Logger::Memory();
  // No Android SDK or adb where the manager looks (this machine may have
  // Debian's adb on its PATH), and no Xcode here: no platform.
  const char* path = std::getenv("PATH");
  const std::string saved_path = path ? path : "";
  ::setenv("PATH", profile.c_str(), 1);
  ::unsetenv("ANDROID_HOME");
  ::unsetenv("ANDROID_SDK_ROOT");
  DesktopDevices d(DevicesOptions{.profile_dir = profile, .log = log});
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(
      log->Has("desktop: this computer's device choices could not be read; its devices are not offered"));
  ASSERT_NE(d.manager().Local(), nullptr);
  EXPECT_FALSE(d.manager().Local()->Get().offer);

  d.SetEndedFile(ended);
  EXPECT_EQ(
      *ReadFile(ended),
      "[\n  {\n    \"device\": \"ios:A\",\n    \"person\": \"u-bo\",\n    \"until\": " + live + "\n  }\n]");
  EXPECT_TRUE(d.manager().ctl().isBlocked("ios:A", "u-bo"));

  // No platform on this machine: the device host and grants stay off.
  EXPECT_FALSE(d.HasPlatform());
  d.SetOwner("u-own", "");
  EXPECT_EQ(d.manager().ownerID(), "u-own");
  ASSERT_TRUE(d.StartMCP());
  // A grant's entry is the real server's: it parses and names /mcp.
  McpGrant g = d.GrantAs("th", "u-own");
  auto entry = ParseJson(g.entry.text);
  ASSERT_TRUE(entry) << g.entry.text;
  const std::string url(entry->at("url").as_string());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/mcp")) << url;
  EXPECT_TRUE(std::string(entry->at("headers").at("Authorization").as_string()).starts_with("Bearer "));
  g.release();
  g.release();
  d.CloseMCP();
  d.Close();
}

}  // namespace
}  // namespace varnel::desktop
