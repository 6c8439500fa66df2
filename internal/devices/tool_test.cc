/*
 * Covers tool calls on their own and as they pass through a Manager. The first tests run tables of
 * calls through check(), what() and publicText() and compare encoded JSON. The ToolRunTest cases
 * put a Manager over two scripted back-ends and a fake clock, then look at what the back-ends were
 * asked and which events were noted. Event numbers run on within a test, so the expected seq
 * values depend on the calls made before them.
 */
#include "internal/devices/tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/devices/fakes_test.h"
#include "internal/devices/manager.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;

ToolCall set(std::string key, std::string value) { return {.name = "set", .key = key, .value = value}; }
ToolCall app(std::string name, std::string a) { return {.name = name, .app = a}; }
// Optional arguments let a row leave out one coordinate, which is a different case from passing 0.
ToolCall loc(std::optional<double> lat, std::optional<double> lng) {
  return {.name = "location", .lat = lat, .lng = lng};
}
// The app defaults to empty because reset is valid without one, while grant without one is an
// error.
ToolCall perm(std::string action, std::string service, std::string a = "") {
  return {.name = "permission", .app = a, .action = action, .service = service};
}
ToolCall push(std::string text, std::string title = "", std::string a = "") {
  return {.name = "push", .app = a, .title = title, .text = text};
}

// Rows come in pairs around each limit: 2000 and 2001 characters of text, 200 and 201 of title, 90
// and 90.5 degrees, 180 and 180.1. A change to a limit in check() should fail on one side of its
// pair.
TEST(ToolCallTest, CheckTable) {
  // NaN compares false with every bound, so its row fails if check() relies on the range
  // comparisons alone.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    ToolCall call;
    std::string err;  // empty: accepted
  } rows[] = {
      {set("text_size", "large"), ""},
      {set("text_size", "huge"),
       "devices: that value is not one this setting takes (text_size takes small, default, large, xlarge)"},
      {set("brightness", "on"), std::string(kErrNoSetting)},
      {set("color_filter", "red-green"), ""},
      {push("hi"), ""},
      {push(""), std::string(kErrPushText)},
      {push(std::string(2000, 'a')), ""},
      {push(std::string(2001, 'a')), std::string(kErrPushText)},
      {push("hi", std::string(200, 't')), ""},
      {push("hi", std::string(201, 't')), std::string(kErrPushText)},
      {push("hi", "", "not an app"), std::string(kErrAppID)},
      {push("hi", "", "com.example.app"), ""},
      {app("launch", "com.example.app"), ""},
      {app("launch", ""), std::string(kErrAppID)},
      {app("launch", "com.apple.springboard"), ""},
      {app("terminate", "COM.APPLE.SPRINGBOARD"), std::string(kErrHomeScreen)},
      {app("relaunch", "com.apple.springboard"), std::string(kErrHomeScreen)},
      {app("relaunch", "noperiod"), std::string(kErrAppID)},
      {{.name = "open_url", .url = "https://example.com/x"}, ""},
      {{.name = "open_url", .url = "FILE:///etc/passwd"}, "*file*"},
      {loc(90, -180), ""},
      {loc(-90, 180), ""},
      {loc(90.5, 0), std::string(kErrLatLng)},
      {loc(0, 180.1), std::string(kErrLatLng)},
      {loc(std::nullopt, 0), std::string(kErrLatLng)},
      {loc(0, std::nullopt), std::string(kErrLatLng)},
      {loc(nan, 0), std::string(kErrLatLng)},
      {perm("reset", "photos"), ""},
      {perm("grant", "photos"), std::string(kErrAppID)},
      {perm("grant", "photos", "com.example.app"), ""},
      {perm("grant", "photos", "bad app"), std::string(kErrAppID)},
      {perm("allow", "photos", "com.example.app"), std::string(kErrPermission)},
      {perm("grant", "bluetooth", "com.example.app"), std::string(kErrPermission)},
      {{.name = "settings"}, ""},
      {{.name = "elements"}, ""},
      {{.name = "foreground"}, ""},
      {{.name = "location_clear"}, ""},
      {{.name = "reboot"}, std::string(kErrNoTool)},
  };
  for (const auto& r : rows) {
    Status st = r.call.check();
    // Names the row in failure messages, since the loop itself does not show which call went
    // wrong.
    std::string what = r.call.name + " " + r.call.key + r.call.app + r.call.url;
    if (r.err.empty()) {
      // The message after << is built only when the expectation fails, so error() is not read from
      // a successful status.
      EXPECT_TRUE(st) << what << ": " << st.error().message();
    } else if (r.err.front() == '*') {
      // ASSERT leaves the test here, so error() below is reached only with a failed status; the
      // rows after this one are then not run.
      ASSERT_FALSE(st) << what;
      // An expectation between stars matches part of the message. For "*file*", of length 6,
      // substr(1, 4) gives "file".
      EXPECT_NE(st.error().message().find(r.err.substr(1, r.err.size() - 2)), std::string::npos)
          << st.error().message();
    } else {
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().message(), r.err) << what;
    }
  }
}

// Pins both wordings side by side: the public one must not carry the notification text, app id,
// address or coordinates. Reads give two empty strings, and coordinates are padded to five
// decimals, so 48.8566 becomes 48.85660.
TEST(ToolCallTest, EventAndPublicTexts) {
  struct row {
    ToolCall call;
    std::string what, pub;
  } rows[] = {
      {set("text_size", "large"), "Set text size to large", "Set text size to large"},
      {{.name = "settings"}, "", ""},
      {{.name = "elements"}, "", ""},
      {{.name = "foreground"}, "", ""},
      {push("Hello there"), "Sent a notification: Hello there", "Sent a notification"},
      {app("launch", "com.a.b"), "Opened com.a.b", "Opened an app"},
      {app("relaunch", "com.a.b"), "Relaunched com.a.b", "Relaunched an app"},
      {app("terminate", "com.a.b"), "Terminated com.a.b", "Stopped an app"},
      {{.name = "open_url", .url = "https://x.y/"}, "Opened https://x.y/", "Opened an address"},
      {loc(48.8566, 2.3522), "Set the location to 48.85660, 2.35220", "Set the location"},
      {{.name = "location_clear"}, "Cleared the location", "Cleared the location"},
      {perm("grant", "camera", "com.a.b"), "Grant camera for com.a.b", "Changed a permission"},
      {perm("reset", "photos"), "Reset photos for every app", "Changed a permission"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.call.what(), r.what);
    EXPECT_EQ(r.call.publicText(), r.pub);
  }
}

// Fixes the encoded form: empty optional fields vanish, while an element's position and size are
// written even at 0. A field moved between FIELD and FIELD_OMIT would show up here.
TEST(ToolCallTest, RecordBytes) {
  EXPECT_EQ(EncodeJson(loc(1.5, -2)), R"({"name":"location","lat":1.5,"lng":-2})");
  EXPECT_EQ(EncodeJson(Elements{.elements = {{.x = 0.5, .label = "OK"}}}),
            R"({"elements":[{"x":0.5,"y":0,"w":0,"h":0,"label":"OK"}]})");
}

struct ToolRunTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<scripted> android = std::make_shared<scripted>("android");
  Context ctx = Context::Background();
  std::shared_ptr<Manager> m;

  // Provides one device for each case the tests need: a running and a switched-off iOS device, a
  // physical phone that refuses location calls, and an emulator that accepts them.
  void SetUp() override {
    ios->set({.devices = {dev("ios:A", "iPhone", "on"), dev("ios:OFF", "iPad", "off")},
              .toolOut = Settings{{"text_size", "large"}}});
    Device phone = dev("android:phone:R58M123", "Pixel", "on");
    phone.physical = true;
    android->set({.devices = {phone, dev("android:Pixel_8", "Pixel 8", "on")}});
    m = managerOver(ios, android, clock);
  }
};

TEST_F(ToolRunTest, StepsInOrderAndOnlySuccessesNote) {
  // A success with an event text notes it.
  auto out = m->Tool(ctx, "ios:A", "agent", set("text_size", "large"));
  ASSERT_TRUE(out) << out.error().message();
  // std::get throws if the variant holds another alternative, so this also checks the result's
  // type.
  EXPECT_EQ(std::get<Settings>(*out).at("text_size"), "large");
  EXPECT_EQ(ios->count("tool"), 1);
  EXPECT_EQ(ios->calls().back(), "tool A set") << "the back-end gets the platform-local id";
  // Numbering starts at 1, so asking for events after 0 returns all that are kept.
  auto ev = m->Events("ios:A", 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "Set text size to large");
  EXPECT_EQ(ev[0].publicText, "Set text size to large");
  EXPECT_EQ(ev[0].who, "agent");
  EXPECT_EQ(ev[0].seq, 1u);

  // Reads note nothing.
  for (const char* name : {"settings", "elements", "foreground"}) {
    ASSERT_TRUE(m->Tool(ctx, "ios:A", "agent", {.name = name})) << name;
  }
  // The number is still 1 because these three calls have an empty event text.
  EXPECT_EQ(m->eventSeq(), 1u);

  // A failed call notes nothing.
  ios->set({.devices = {dev("ios:A", "iPhone", "on")}, .fail = {{"tool", Error("devices: simctl failed")}}});
  clock.Advance(seconds(2));
  // This call is well formed, so the error can only be the one scripted for the back-end, and it
  // must arrive unchanged.
  auto bad = m->Tool(ctx, "ios:A", "person", app("launch", "com.a.b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "devices: simctl failed");
  EXPECT_EQ(m->eventSeq(), 1u);
}

// The expected message tells which step refused the call: unknown device, physical phone, failed
// check or device not running.
TEST_F(ToolRunTest, RefusalsComeBeforeTheBackEnd) {
  struct row {
    std::string id;
    ToolCall call;
    std::string err;
  } rows[] = {
      {"ios:NOPE", {.name = "settings"}, std::string(kErrNoDevice)},
      // The phone's refusal comes before the coordinates are checked.
      {"android:phone:R58M123", loc(200, 0), std::string(kErrPhoneLocation)},
      {"android:phone:R58M123", {.name = "location_clear"}, std::string(kErrPhoneLocation)},
      {"ios:A", set("nothing", "x"), std::string(kErrNoSetting)},
      {"ios:OFF", {.name = "settings"}, std::string(kErrNotRunning)},
  };
  for (const auto& r : rows) {
    auto out = m->Tool(ctx, r.id, "agent", r.call);
    ASSERT_FALSE(out) << r.id << " " << r.call.name;
    EXPECT_EQ(out.error().message(), r.err);
  }
  // The count has to be read before the next call, which does reach the Android back-end.
  EXPECT_EQ(ios->count("tool") + android->count("tool"), 0);
  // An emulator takes a location.
  EXPECT_TRUE(m->Tool(ctx, "android:Pixel_8", "agent", loc(1, 2)));

  ios->set({.devices = {dev("ios:A", "iPhone", "on")}, .noTools = true});
  clock.Advance(seconds(2));
  // The settings call passes check(), so kErrNoTool here comes from a back-end without tools and
  // not from an unknown name.
  auto none = m->Tool(ctx, "ios:A", "agent", {.name = "settings"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kErrNoTool);
}

TEST_F(ToolRunTest, EventLogKeepsTheLastHundredOnOneNumbering) {
  auto [sig, cancel] = m->eventChanges();
  // One more than kKeep, so exactly one event, number 1, is pushed out and 2 to 101 remain.
  for (int i = 1; i <= 101; ++i) m->Note("ios:A", "person", "tap " + std::to_string(i));
  EXPECT_TRUE(sig->TryTake());
  EXPECT_FALSE(sig->TryTake()) << "one pending signal, however many events";
  auto ev = m->Events("ios:A", 0);
  ASSERT_EQ(ev.size(), 100u);
  EXPECT_EQ(ev.front().seq, 2u);
  EXPECT_EQ(ev.back().seq, 101u);
  EXPECT_EQ(ev.back().text, "tap 101");
  // The bound is exclusive: after 99 come 100 and 101.
  EXPECT_EQ(m->Events("ios:A", 99).size(), 2u);

  // NoteAs takes a separate public text, which is kept with the event but left out of its JSON, as
  // the last check on this event shows.
  m->NoteAs("android:Pixel_8", "agent", "Opened com.a.b", "Opened an app");
  auto other = m->Events("android:Pixel_8", 0);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].seq, 102u) << "two devices share one numbering";
  EXPECT_EQ(other[0].publicText, "Opened an app");
  EXPECT_TRUE(m->Events("ios:NONE", 0).empty());
  EXPECT_EQ(EncodeJson(other[0]).find("public"), std::string::npos);

  // The subscription covers the whole log, so the event on the other device raised it again.
  // Taking it here leaves nothing pending that could hide a signal sent after the cancel.
  EXPECT_TRUE(sig->TryTake());
  cancel();
  m->Note("ios:A", "person", "after");
  EXPECT_FALSE(sig->TryTake()) << "a cancelled subscription gets no signal";
}

}  // namespace
}  // namespace varnel::devices
