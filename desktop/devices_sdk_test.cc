// The device MCP server as an agent reaches it: the fake hub starts a
// thread, the runner writes the devices' entry into the agent's MCP
// configuration through the desktop's grant function, and an agent on the
// MCP SDK given that entry lists the device tools and calls one as the
// party the grant was made for.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "desktop/devices.h"
#include "desktop/hub_start_test.h"
#include "desktop/standins.h"
#include "internal/base/file.h"
#include "testing/mcp_agent.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

// Keeps an environment variable as it was before the test.
class envVar {
 public:
  envVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~envVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DevicesSdk, TheEntryTheRunnerWritesReachesTheDeviceServer) {
  if (!testing::HaveNodeModule("@modelcontextprotocol/sdk")) GTEST_SKIP() << "the MCP SDK is not installed";
  // An Android SDK whose adb is the stand-in, with no device attached: a
  // platform, so the desktop grants the devices' server.
  const std::string sdk = testing::MakeTempDir("devices-sdk-android");
  ASSERT_TRUE(MakeDirs(sdk + "/platform-tools"));
  ASSERT_TRUE(MakeDirs(sdk + "/adb"));
  std::filesystem::create_symlink(testing::SourceDir() + "/testing/stubs/adb", sdk + "/platform-tools/adb");
  ASSERT_TRUE(WriteFileAtomic(sdk + "/adb/devices.txt", "List of devices attached\n\n"));
  envVar home("ANDROID_HOME", sdk);
  envVar stub("VARNEL_ADB_STUB", sdk + "/adb");

  HubStart rig("devices-sdk");
  App& app = *rig.app;
  app.browser = std::make_unique<StandInBrowser>();
  ASSERT_TRUE(app.browser->StartMCP());
  auto devices = std::make_unique<DesktopDevices>(DevicesOptions{.profile_dir = rig.dir, .log = app.log});
  ASSERT_TRUE(devices->HasPlatform());
  ASSERT_TRUE(devices->StartMCP());
  app.devices = std::move(devices);
  ASSERT_TRUE(rig.StartCore());
  // The entry as the agent's configuration holds it; the stand-in
  // browser's empty one is left out.
  const auto* servers = rig.StartThread();
  ASSERT_TRUE(servers) << rig.config_text;
  EXPECT_FALSE(servers->contains("browser")) << rig.config_text;
  const auto* entry = servers->if_contains("devices");
  ASSERT_TRUE(entry && entry->is_object()) << rig.config_text;
  EXPECT_EQ(entry->as_object().at("type").as_string(), "http");

  std::string why;
  testing::McpAgent client;
  ASSERT_TRUE(client.Start(boost::json::serialize(*entry), &why)) << why;
  EXPECT_EQ(client.tools(), 18);
  testing::McpSaid listed = client.List(1);
  EXPECT_TRUE(listed.text.starts_with("device_list|ro|List this computer's simulators and emulators"))
      << listed.text << listed.failed;
  EXPECT_NE(listed.text.find("\ndevice_shutdown|rw|"), std::string::npos) << listed.text;
  // The start named no person: the grant acts for someone other than the
  // owner, and this computer offers its devices to no one.
  testing::McpSaid list = client.Call(2, "device_list", "{}");
  EXPECT_TRUE(list.error) << list.text << list.failed;
  EXPECT_EQ(list.text,
            "this computer does not offer its devices to other computers; that is turned on at the computer "
            "itself");

  // The runner lets go of the session's agent as it stops: its token is
  // good no more.
  rig.core->Stop();
  testing::McpSaid after = client.Call(3, "device_list", "{}");
  EXPECT_NE(after.failed.find("This token is not valid (any more)."), std::string::npos)
      << "a released grant's token gets 401: " << after.failed << after.text;
  app.devices->CloseMCP();
  app.browser->CloseMCP();
  app.devices->Close();
}

}  // namespace
}  // namespace varnel::desktop
