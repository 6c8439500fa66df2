/*
 * Runs the device tools end to end: a scripted iPhone and a scripted personal phone sit under a
 * real Manager, and an agent talks to the MCP server through a grant. The same tools are called
 * once as the computer's owner and once as somebody else, so the answers show which rights each
 * grant carries. Results are checked on three sides: the text the agent reads, the calls that
 * reached the scripted device, and the events the Manager kept. The calls within a test build on
 * each other, so their order matters. A last test checks the wording helpers without a server.
 */
#include "internal/devices/mcp.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/devices/fakes_test.h"
#include "internal/devices/image.h"
#include "testing/mcp_agent.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;
using varnel::testing::McpAgent;

struct DeviceMcpTest : ::testing::Test {
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<scripted> android = std::make_shared<scripted>("android");
  std::shared_ptr<Manager> m;
  std::shared_ptr<LocalStore> local = std::make_shared<LocalStore>("", nullptr);
  std::unique_ptr<MCP> mcp;

  void SetUp() override {
    // A skip here returns from SetUp before mcp is made, which is why TearDown tests the pointer
    // before closing.
    if (!varnel::testing::HaveNodeModule("@modelcontextprotocol/sdk"))
      GTEST_SKIP() << "the MCP SDK is not installed";
    Image img{.width = 1179, .height = 2556};
    // Four bytes a pixel, so 1179 × 2556 × 4 = 12,054,096 bytes.
    img.rgba.assign(size_t(1179) * 2556 * 4, 200);
    ios->set({.devices = {dev("ios:A", "iPhone 16", "on")},
              .png = *encodePNG(img),
              .frameW = 1179,
              .frameH = 2556});
    Device phone = dev("android:phone:R58M123", "Pixel", "on");
    // This flag makes the device a person's own phone: device_list leaves it out and the tools
    // refuse it, even for the owner's agent.
    phone.physical = true;
    android->set({.devices = {phone}});
    m = managerOver(ios, android, RealClock());
    // Grants made for u1 act as the owner; the second test uses "unknown", which does not match
    // and so gets the rights of another person.
    m->SetOwner("u1", "Ann");
    m->SetLocal(local);
    mcp = std::make_unique<MCP>(m);
    ASSERT_TRUE(mcp->Start());
  }
  void TearDown() override {
    if (mcp) mcp->Close();
  }
  // Changes the store that the manager already holds, so a grant made earlier meets the new choice
  // at its next call.
  void offer(bool on) { ASSERT_TRUE(local->Set({.offer = on})); }
};

TEST_F(DeviceMcpTest, TheOwnersAgentListsLooksAndActs) {
  auto g = mcp->GrantAs("th", "u1");
  McpAgent agent;
  std::string why;
  ASSERT_TRUE(agent.Start(g.entry.text, &why)) << why;
  EXPECT_EQ(agent.tools(), 18);
  auto listed = agent.List(1);
  std::vector<std::string> names;
  // Each line reads name|ro or rw|description. Cutting at the second bar keeps "device_list|ro",
  // so the test fixes the order and the read-only marks of all tools without repeating their
  // descriptions. The last line may lack a newline; rest then becomes empty and the loop ends.
  for (std::string_view rest = listed.text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    names.push_back(std::string(line.substr(0, line.find('|', line.find('|') + 1))));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "device_list|ro", "device_boot|rw", "device_screenshot|ro", "device_tap|rw", "device_swipe|rw",
          "device_type|rw", "device_press|rw", "device_launch|rw", "device_open_url|rw", "device_install|rw",
          "device_foreground|ro", "device_elements|ro", "device_terminate|rw", "device_settings|rw",
          "device_location|rw", "device_permission|rw", "device_push|rw", "device_shutdown|rw"}));
  EXPECT_NE(
      listed.text.find("device_list|ro|List this computer's simulators and emulators: id, name, system and "
                       "whether each is on."),
      std::string::npos);

  auto list = agent.Call(2, "device_list", "{}");
  EXPECT_EQ(list.text, "- device=ios:A name=\"iPhone 16\" system=\"\" state=on\n") << "the phone is left out";
  auto shot = agent.Call(3, "device_screenshot", R"({"device":"ios:A"})");
  // The longer side is scaled to 1280, and 1179 × 1280 / 2556 = 590.4 gives a width of 590.
  EXPECT_EQ(shot.text, "The screen, 590×1280 pixels. Tap and swipe in these pixels.") << shot.failed;
  EXPECT_EQ(shot.images, 1);
  auto tap = agent.Call(4, "device_tap", R"({"device":"ios:A","x":295,"y":640})");
  EXPECT_EQ(tap.text, "Tapped. Take a device_screenshot to see what happened.");
  auto s = ios->screens().at(0);
  ASSERT_GE(s->points.size(), 2u);
  // The device gets fractions of the screen, not pixels: 295 / 590 and 640 / 1280 are both 0.5.
  EXPECT_DOUBLE_EQ(s->points[0].x, 0.5);
  EXPECT_DOUBLE_EQ(s->points[0].y, 0.5);
  auto ev = m->Events("ios:A", 0);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().text, "Tapped at 295, 640");
  EXPECT_EQ(ev.back().who, "agent");

  // Half a pixel beyond the width of 590, so the check has to compare the fraction as given and
  // not a rounded value.
  auto outside = agent.Call(5, "device_tap", R"({"device":"ios:A","x":590.5,"y":0})");
  EXPECT_TRUE(outside.error);
  EXPECT_EQ(outside.text, "(590.5, 0) is outside the screen, which is 590×1280 pixels in device_screenshot");

  auto phone = agent.Call(6, "device_tap", R"({"device":"android:phone:R58M123","x":1,"y":1})");
  EXPECT_TRUE(phone.error);
  EXPECT_EQ(phone.text, "this is a person's own phone; only they can use it, from the Device panel");
  // A refused call must not leave the phone marked as held by the agent.
  EXPECT_FALSE(m->ctl().holder("android:phone:R58M123")) << "refused before any hold";

  // One character over the limit of 2000.
  auto longText =
      agent.Call(7, "device_type", R"({"device":"ios:A","text":")" + std::string(2001, 'a') + "\"}");
  EXPECT_TRUE(longText.error);
  EXPECT_EQ(longText.text, "give between 1 and 2000 characters");
  // "é" takes two bytes in UTF-8, so this text is 2000 bytes but 1000 characters. The event's
  // count of 1000 shows that characters are counted, not bytes.
  std::string twoByte;
  for (int i = 0; i < 1000; ++i) twoByte += "é";
  auto typed = agent.Call(8, "device_type", R"({"device":"ios:A","text":")" + twoByte + "\"}");
  EXPECT_EQ(typed.text, "Typed.") << typed.failed;
  EXPECT_EQ(m->Events("ios:A", 0).back().text, "Typed 1000 characters");

  auto loc = agent.Call(9, "device_location", R"({"device":"ios:A"})");
  EXPECT_EQ(loc.text, "Done.");
  EXPECT_EQ(m->Events("ios:A", 0).back().text, "Set the location to 0.00000, 0.00000");
  auto missing = agent.Call(10, "device_tap", R"({"device":"ios:A","x":1})");
  // The refusal may arrive as a tool error or as a protocol failure, depending on who checks the
  // schema first; either will do.
  EXPECT_TRUE(missing.error || !missing.failed.empty()) << "the schema wants y";
  // The scripted device's last call is still the location, so the incomplete tap never reached it.
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(ios->calls().back().rfind("tool A location", 0), 0u);

  // Revoking works on an agent that is already connected: its next request fails as a whole, so
  // the reason is in failed and not in a tool result.
  g.revoke();
  auto after = agent.Call(11, "device_list", "{}");
  EXPECT_FALSE(after.failed.empty()) << "a revoked grant's token gets 401";
}

TEST_F(DeviceMcpTest, AnotherPersonsSessionOnlyWatchesAndOnlyWhenOffered) {
  auto g = mcp->GrantAs("th", "unknown");
  McpAgent agent;
  std::string why;
  ASSERT_TRUE(agent.Start(g.entry.text, &why)) << why;
  offer(false);
  auto refused = agent.Call(1, "device_list", "{}");
  // The refusal is a tool result, so the session stays open and the same agent can try again once
  // the offer is on.
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(
      refused.text,
      "this computer does not offer its devices to other computers; that is turned on at the computer itself");
  offer(true);
  auto list = agent.Call(2, "device_list", "{}");
  EXPECT_FALSE(list.error) << list.text;
  // The point lies inside the screen, so only the missing right to use the device can cause this
  // error.
  auto tap = agent.Call(3, "device_tap", R"({"device":"ios:A","x":1,"y":1})");
  EXPECT_TRUE(tap.error);
  EXPECT_EQ(tap.text, "you may only watch this device");
  auto fg = agent.Call(4, "device_foreground", R"({"device":"ios:A"})");
  EXPECT_FALSE(fg.error) << fg.text;
}

TEST(DeviceMcpWords, FailedAndElements) {
  // The time-out is recognised through the wrapping, and its own sentence replaces the wrapped
  // text "devices: boot".
  EXPECT_EQ(failed(Wrap(kErrDeadlineExceeded, "devices: boot")).content.at(0).text,
            "the device did not answer in time");
  auto r = failed(Error("devices: you may only watch this device"));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content.at(0).text, "you may only watch this device");
  // The tap point is the middle of the element, scaled to the given size. For "Pay", x is (0.25 +
  // 0.5 / 2) × 590 = 295 and y is (0.5 + 0.1 / 2) × 1280 = 704. The second element has no role or
  // id, so those parts are left out of its line, and the quotes in its label are escaped.
  Elements e{
      .app = "com.a.b",
      .name = "Shop",
      .elements = {{.x = 0.25, .y = 0.5, .w = 0.5, .h = 0.1, .label = "Pay", .role = "button", .id = "pay"},
                   {.x = 0, .y = 0, .w = 1, .h = 0.05, .label = "Name \"x\"", .value = "Ann"}}};
  EXPECT_EQ(describeElements(e, 590, 1280),
            "In front: com.a.b (Shop). 2 elements; tap at the point given, in pixels of device_screenshot "
            "(590×1280).\n"
            "- \"Pay\" button id=pay tap=(295, 704)\n"
            "- \"Name \\\"x\\\"\" value=\"Ann\" tap=(295, 32)\n");
}

}  // namespace
}  // namespace varnel::devices
