#include "internal/devices/viewer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/workers.h"
#include "internal/devices/errors.h"
#include "internal/devices/fakes_test.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "testing/device_viewer.h"
#include "testing/support.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;
namespace json = boost::json;

// A viewer's connection in memory: the test writes what the viewer reads
// and waits for what it was sent.
class pipeConn final : public Conn {
 public:
  Result<message> Read(const Context& ctx) override {
    Result<message> m = in_.Pop(ctx);
    if (!m) return Fail(m.error());
    return m;
  }
  Status Write(const Context&, int type, std::string_view data) override {
    std::lock_guard lock(mu_);
    out_.push_back({type, std::string(data)});
    cv_.notify_all();
    return OkStatus();
  }
  void say(const std::string& text) { (void)in_.TryPush(message{kText, text}); }
  void hangUp() { in_.Close(); }

  // The next text message of `type` after position `from`, which moves past it.
  json::object next(std::string_view type, size_t& from) {
    std::optional<json::object> got = tryNext(type, from, std::chrono::seconds(20));
    if (got) return *got;
    std::string seen;
    {
      std::lock_guard lock(mu_);
      for (const auto& m : out_) seen += (m.type == kText ? m.data : "<binary>") + "\n";
    }
    ADD_FAILURE() << "no \"" << type << "\" message; sent:\n" << seen;
    return {};
  }
  // The next text message of `type` after `from` within `limit`, or none.
  std::optional<json::object> tryNext(std::string_view type, size_t& from, std::chrono::milliseconds limit) {
    std::optional<json::object> got;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (; from < out_.size(); ++from) {
        if (out_[from].type != kText) continue;
        auto v = ParseJson(out_[from].data);
        if (v && v->is_object() && v->as_object().at("type").as_string() == type) {
          got = v->as_object();
          ++from;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // Waits for the n-th binary message (from 1) and returns it.
  std::string binary(size_t n) {
    std::string got;
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t seen = 0;
      for (const auto& m : out_) {
        if (m.type == kBinary && ++seen == n) {
          got = m.data;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no binary message " << n;
    return got;
  }
  size_t binaries() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& m : out_) n += m.type == kBinary;
    return n;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

 private:
  Queue<message> in_{256};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<message> out_;
};

// A manager over one iOS simulator that is on, owned by "owner" (Olive),
// with this computer's choices in memory.
struct rig {
  explicit rig(const Clock& c, bool offer = true, bool shared = true) : clock(c) {
    ios->set({.devices = {dev("ios:A", "iPhone A", "on"), dev("ios:B", "iPhone B", "on")}});
    m = managerOver(ios, nullptr, clock);
    store = std::make_shared<LocalStore>("", nullptr);
    EXPECT_TRUE(store->Set({.offer = offer, .phones = {}, .shared_use = shared}));
    m->SetLocal(store);
    m->SetOwner("owner", "Olive");
  }
  const Clock& clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<Manager> m;
  std::shared_ptr<LocalStore> store;
};

link::DeviceGrant person(std::string id, std::string name) {
  link::DeviceGrant g;
  g.user_id = id;
  g.person = id;
  g.name = std::move(name);
  return g;
}

// One served viewer on its own thread.
struct served {
  served(Manager& m, std::optional<link::DeviceGrant> grant, bool local = false) : m_(m) {
    Status st = t.Start([this, grant, local] {
      if (local) {
        result = m_.StreamLocal(Context::Background(), "Studio", conn);
      } else if (grant) {
        result = m_.StreamGrant(Context::Background(), "Studio", conn, *grant, false);
      } else {
        result = m_.Stream(Context::Background(), "Studio", conn);
      }
      done.Close();
    });
    EXPECT_TRUE(st);
    // The first devices message shows the viewer is registered.
    size_t at = 0;
    if (!started(at)) return;
  }
  bool started(size_t& at) {
    return varnel::testing::WaitUntil([&] { return done.Closed() || conn.size() > at; });
  }
  ~served() {
    conn.hangUp();
    t.JoinAll();
  }
  // The close this viewer ended with, once it ended.
  std::optional<net::CloseInfo> closed() {
    if (!varnel::testing::WaitUntil([&] { return done.Closed(); })) return std::nullopt;
    if (result) return std::nullopt;
    return net::ClosedWith(result.error());
  }
  Manager& m_;
  pipeConn conn;
  Latch done;
  Status result = OkStatus();
  Workers t;
};

// Commands are handled in order, so the answer to a screenshot shows that
// every earlier command was handled.
void sync(served& v) {
  size_t at = v.conn.size();
  v.conn.say(R"({"type":"shot"})");
  v.conn.next("shot", at);
}

std::vector<std::string> texts(Manager& m, const std::string& id) {
  std::vector<std::string> out;
  for (const Event& e : m.Events(id, 0)) out.push_back(e.text);
  return out;
}

TEST(ViewerWords, TouchNotesAndDecoding) {
  EXPECT_EQ(touchNote(0.5, 0.5, 0.5, 0.5), "Tapped at 50%, 50%");
  EXPECT_EQ(touchNote(0.5, 0.5, 0.51, 0.5), "Tapped at 51%, 50%");
  EXPECT_EQ(touchNote(0.1, 0.2, 0.1, 0.9), "Swiped from 10%, 20% to 10%, 90%");
  EXPECT_EQ(touchNote(0.004, 0, 0.004, 0.5), "Swiped from 0%, 0% to 0%, 50%");

  auto f = decodeFromViewer(
      R"({"TYPE":"tool","Id":"ios:A","Ref":7,"CALL":{"Name":"open_url","URL":"http://x"},"codecs":["h264"],"X":0.25,"extra":1})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Type, "tool");
  EXPECT_EQ(f->ID, "ios:A");
  EXPECT_EQ(f->Ref, 7);
  ASSERT_TRUE(f->Call);
  EXPECT_EQ(f->Call->name, "open_url");
  EXPECT_EQ(f->Call->url, "http://x");
  EXPECT_EQ(f->Codecs, std::vector<std::string>{"h264"});
  EXPECT_EQ(f->X, 0.25);
  EXPECT_FALSE(decodeFromViewer(R"({"type":5})"));
  EXPECT_FALSE(decodeFromViewer("[1]"));
}

TEST(ViewerTest, RefusedWithoutTheOfferAndClosedWhenItGoes) {
  FakeClock clock;
  rig r(clock, /*offer=*/false);
  {
    served v(*r.m, person("vera", "Vera"));
    auto c = v.closed();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, kCloseViewer);
    EXPECT_EQ(c->reason, plain(kErrNotOffered));
  }
  ASSERT_TRUE(r.store->Set({.offer = true, .phones = {}, .shared_use = true}));
  served v(*r.m, person("vera", "Vera"));
  served window(*r.m, std::nullopt, /*local=*/true);
  size_t at = 0;
  v.conn.next("devices", at);
  ASSERT_TRUE(r.store->Set({.offer = false, .phones = {}, .shared_use = true}));
  auto c = v.closed();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, kCloseViewer);
  EXPECT_EQ(c->reason, plain(kErrRightsChanged));
  // The window stays: its rights did not change.
  EXPECT_FALSE(window.done.Closed());
}

TEST(ViewerTest, WatchOnlyTouchesAreRefusedButWatchingWorks) {
  FakeClock clock;
  rig r(clock);
  link::DeviceGrant g = person("vera", "Vera");
  g.watch = true;
  served v(*r.m, g);
  size_t at = 0;
  v.conn.say(R"({"type":"watch","id":"ios:A"})");
  v.conn.say(R"({"type":"touch","phase":"down","x":0.5,"y":0.5})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrWatchOnly));
  v.conn.say(R"({"type":"watch","id":"ios:Z"})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrNoDevice));
  EXPECT_EQ(r.ios->count("typeText"), 0);
}

TEST(ViewerTest, BusyTokenIsHandedAgainThenRenewedAndTakesOverOnce) {
  FakeClock clock;
  rig r(clock);
  party owner{.userID = "owner", .name = "Olive", .person = "owner"};
  ASSERT_TRUE(r.m->ctl().take("ios:A", false, owner));

  served v(*r.m, person("vera", "Vera"));
  size_t at = 0;
  v.conn.say(R"({"type":"watch","id":"ios:A"})");
  v.conn.say(R"({"type":"touch","phase":"down","x":0.5,"y":0.5})");
  json::object busy = v.conn.next("busy", at);
  EXPECT_EQ(busy.at("holder").at("name").as_string(), "Olive");
  const std::string token(busy.at("token").as_string());
  EXPECT_EQ(token.size(), viewer::kTokenChars);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  // A holder message 20 s later carries the same token; at 31 s a new one.
  // The holder task notices a new watch at its next tick; it may start
  // waiting for that tick just after the clock moved, so the clock moves on
  // in small steps until the holder message of `id` comes (skipping one the
  // task may have sent before the busy answer).
  auto holderOf = [&](std::string_view id) {
    clock.Advance(milliseconds(500));
    for (int step = 0; step < 100; ++step) {
      while (std::optional<json::object> h = v.conn.tryNext("holder", at, std::chrono::milliseconds(200))) {
        if (h->at("id").as_string() == id) return *h;
      }
      clock.Advance(milliseconds(10));
    }
    ADD_FAILURE() << "no holder message of " << id;
    return json::object{{"id", ""}, {"mine", true}};
  };
  auto holderToken = [&] {
    v.conn.say(R"({"type":"watch","id":"ios:B"})");
    sync(v);
    holderOf("ios:B");
    v.conn.say(R"({"type":"watch","id":"ios:A"})");
    sync(v);
    json::object h = holderOf("ios:A");
    EXPECT_EQ(h.at("id").as_string(), "ios:A");
    EXPECT_FALSE(h.at("mine").as_bool());
    return h.contains("token") ? std::string(h.at("token").as_string()) : std::string();
  };
  clock.Advance(seconds(19));
  EXPECT_EQ(holderToken(), token);
  clock.Advance(seconds(10));
  const std::string renewed = holderToken();
  EXPECT_NE(renewed, token);
  EXPECT_EQ(renewed.size(), viewer::kTokenChars);

  // The old token no longer takes it; the new one does, once.
  v.conn.say(R"({"type":"takeover","id":"ios:A","token":")" + token + R"("})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrConfirm));
  clock.Advance(seconds(30));
  v.conn.say(R"({"type":"takeover","id":"ios:A","token":")" + renewed + R"("})");
  // The note is written just after the hold changes hands, on the viewer's
  // thread: both are waited for.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] {
    auto h = r.m->ctl().holder("ios:A");
    return h && h->name == "Vera" && !texts(*r.m, "ios:A").empty();
  }));
  EXPECT_EQ(texts(*r.m, "ios:A"), std::vector<std::string>{"Taken over from Olive by Vera"});
  v.conn.say(R"({"type":"takeover","id":"ios:A","token":")" + renewed + R"("})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrConfirm));
}

TEST(ViewerTest, AnOldTokenIsRefused) {
  FakeClock clock;
  rig r(clock);
  party owner{.userID = "owner", .name = "Olive", .person = "owner"};
  ASSERT_TRUE(r.m->ctl().take("ios:A", false, owner));
  served v(*r.m, person("vera", "Vera"));
  size_t at = 0;
  v.conn.say(R"({"type":"watch","id":"ios:A"})");
  v.conn.say(R"({"type":"button","name":"home"})");
  const std::string token(v.conn.next("busy", at).at("token").as_string());
  // Kept alive by the owner so the hold does not lapse.
  clock.Advance(seconds(61));
  ASSERT_TRUE(r.m->ctl().take("ios:A", false, owner));
  v.conn.say(R"({"type":"takeover","id":"ios:A","token":")" + token + R"("})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrConfirm));
  EXPECT_EQ(r.m->ctl().holder("ios:A")->name, "Olive");
}

TEST(ViewerTest, EndClosesThePersonsViewersOfThatDeviceOnly) {
  FakeClock clock;
  rig r(clock);
  served a(*r.m, person("vera", "Vera"));
  served b(*r.m, person("vera", "Vera"));
  served other(*r.m, person("vera", "Vera"));
  served window(*r.m, std::nullopt, /*local=*/true);
  size_t at = 0, bt = 0, ot = 0;
  a.conn.say(R"({"type":"watch","id":"ios:A"})");
  a.conn.say(R"({"type":"button","name":"home"})");
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return r.ios->count("press") == 1; }));
  b.conn.say(R"({"type":"watch","id":"ios:A"})");
  other.conn.say(R"({"type":"watch","id":"ios:B"})");
  for (served* v : {&a, &b, &other}) sync(*v);
  clock.Advance(milliseconds(600));
  a.conn.next("holder", at);
  b.conn.next("holder", bt);
  other.conn.next("holder", ot);
  ASSERT_EQ(r.m->watchers("ios:A").size(), 1u);
  EXPECT_EQ(r.m->InUse(), (std::vector<InUse>{{.device = "ios:A", .name = "iPhone A", .who = "Vera"}}));

  ASSERT_TRUE(r.m->End("ios:A", "", "by the owner"));
  for (served* v : {&a, &b}) {
    auto c = v->closed();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, kCloseViewer);
    EXPECT_EQ(c->reason, plain(kErrBlocked));
  }
  EXPECT_FALSE(other.done.Closed());
  EXPECT_FALSE(window.done.Closed());
  EXPECT_TRUE(r.m->ctl().isBlocked("ios:A", "vera"));
  EXPECT_EQ(texts(*r.m, "ios:A").back(), "Use by Vera ended by the owner");
  EXPECT_EQ(r.m->End("ios:A", "", "by the owner").error().message(), kErrNobodyUsing);
}

TEST(ViewerTest, InUseLeavesOutTheWindowAndClosingFreesHolds) {
  FakeClock clock;
  rig r(clock);
  {
    served window(*r.m, std::nullopt, /*local=*/true);
    window.conn.say(R"({"type":"watch","id":"ios:A"})");
    window.conn.say(R"({"type":"button","name":"home"})");
    ASSERT_TRUE(varnel::testing::WaitUntil([&] { return r.ios->count("press") == 1; }));
    EXPECT_TRUE(r.m->ctl().holder("ios:A"));
    EXPECT_TRUE(r.m->InUse().empty());
    EXPECT_EQ(r.m->End("ios:A", "", "at this computer").error().message(), kErrNobodyUsing);
  }
  EXPECT_FALSE(r.m->ctl().holder("ios:A"));
}

TEST(ViewerTest, EndViaKeepsAViewerOfAnotherDeviceButOnlyToWatch) {
  FakeClock clock;
  rig r(clock);
  link::DeviceGrant g = person("vera", "Vera");
  g.via = {"Laptop"};
  served v(*r.m, g);
  size_t at = 0;
  v.conn.say(R"({"type":"watch","id":"ios:B"})");
  sync(v);
  clock.Advance(milliseconds(600));
  v.conn.next("holder", at);
  r.m->EndVia("Laptop", "ios:A");
  v.conn.say(R"({"type":"watch","id":"ios:A"})");
  v.conn.say(R"({"type":"touch","phase":"down","x":0.5,"y":0.5})");
  EXPECT_EQ(v.conn.next("problem", at).at("message").as_string(), plain(kErrWatchOnly));
  EXPECT_FALSE(v.done.Closed());
  r.m->EndVia("Laptop", "");
  auto c = v.closed();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, plain(kErrRightsChanged));
}

TEST(ViewerTest, AVideoViewerOfAScreenWithoutVideoGetsPictures) {
  FakeClock clock;
  rig r(clock);
  r.ios->set({.devices = {dev("ios:A", "iPhone A", "on"), dev("ios:B", "iPhone B", "on")},
              .frameW = 320,
              .frameH = 640,
              .noVideo = true});
  for (auto [id, codecs] : {std::pair{"ios:A", R"(["h264","jpeg"])"}, std::pair{"ios:B", R"(["h264"])"}}) {
    SCOPED_TRACE(codecs);
    served v(*r.m, std::nullopt, /*local=*/true);
    size_t at = 0;
    v.conn.say(fmt::format(R"({{"type":"watch","id":"{}","codecs":{}}})", id, codecs));
    json::object screen = v.conn.next("screen", at);
    EXPECT_EQ(screen["id"], id);
    EXPECT_EQ(screen["codec"], "jpeg");
    EXPECT_EQ(screen["width"], 320);
    EXPECT_EQ(v.conn.binary(1), "jpeg");
  }
}

TEST(ViewerTest, NoDeviceToShowIsNullAndAFailedListingAnEmptyList) {
  FakeClock clock;
  rig r(clock);
  r.ios->set({.devices = {}});
  {
    served v(*r.m, std::nullopt, /*local=*/true);
    size_t at = 0;
    json::object msg = v.conn.next("devices", at);
    EXPECT_TRUE(msg["devices"].is_null()) << WriteJson(msg);
    EXPECT_FALSE(msg.contains("problem"));
  }
  r.ios->set({.devices = {}, .listErr = Error("devices: the list broke")});
  served v(*r.m, std::nullopt, /*local=*/true);
  size_t at = 0;
  json::object msg = v.conn.next("devices", at);
  ASSERT_TRUE(msg["devices"].is_array()) << WriteJson(msg);
  EXPECT_TRUE(msg["devices"].as_array().empty());
  EXPECT_TRUE(msg.contains("problem"));
}

// Publishes one packet and waits until the viewer was sent it, or for the
// loop to have looked at it when it is skipping.
struct videoRig {
  FakeClock clock;
  rig r{clock};
  std::unique_ptr<served> v;
  size_t at = 0;
  std::shared_ptr<testing::testScreen> s;

  void start() {
    v = std::make_unique<served>(*r.m, person("vera", "Vera"));
    v->conn.say(R"({"type":"watch","id":"ios:A","codecs":["jpeg","h264"]})");
    ASSERT_TRUE(varnel::testing::WaitUntil([&] {
      auto all = r.ios->screens();
      if (all.empty()) return false;
      s = all.front();
      return s->keys.load() > 0;
    }));
  }
  // Handled in order, so the answer shows every earlier command was.
  void sync() {
    v->conn.say(R"({"type":"shot"})");
    v->conn.next("shot", at);
  }
  std::vector<int> rates() {
    std::vector<int> out;
    for (const auto& [on, w] : s->applied) out.push_back(w.Rate);
    return out;
  }
};

TEST(VideoLoopTest, ALaggingViewerDropsItsRateAndWaitsForAKeyFrame) {
  videoRig t;
  t.start();
  t.s->hub->publish(true, "k1", 640, 480);
  EXPECT_EQ(t.v->conn.binary(1), "Kk1");
  EXPECT_EQ(t.v->conn.next("screen", t.at).at("codec").as_string(), "h264");
  t.clock.Advance(milliseconds(700));
  t.s->hub->publish(false, "d1", 640, 480);
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return t.rates().size() == 2; }));
  EXPECT_EQ(t.rates(), (std::vector<int>{3000000, 1800000}));
  // Caught up again: a key frame is asked for and nothing else comes first.
  const int keys = t.s->keys.load();
  t.v->conn.say(R"({"type":"ack"})");
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return t.s->keys.load() > keys; }));
  t.s->hub->publish(false, "d3", 640, 480);
  t.s->hub->publish(true, "k2", 640, 480);
  EXPECT_EQ(t.v->conn.binary(2), "Kk2");
  EXPECT_EQ(t.v->conn.binaries(), 2u);
}

TEST(VideoLoopTest, AViewerThatKeepsUpClimbsAStepPerFiveSeconds) {
  videoRig t;
  t.start();
  t.s->hub->publish(true, "k", 640, 480);
  size_t n = 1;
  t.v->conn.binary(n);
  t.v->conn.say(R"({"type":"ack"})");
  t.sync();
  for (int i = 0; i < 6; ++i) {
    t.clock.Advance(milliseconds(5001));
    t.s->hub->publish(false, "d", 640, 480);
    t.v->conn.binary(++n);
    t.v->conn.say(R"({"type":"ack"})");
    t.sync();
    // One more within the 5 s changes nothing.
    t.clock.Advance(seconds(1));
    t.s->hub->publish(false, "d", 640, 480);
    t.v->conn.binary(++n);
    t.v->conn.say(R"({"type":"ack"})");
    t.sync();
  }
  EXPECT_EQ(t.rates(), (std::vector<int>{3000000, 3750000, 4687500, 5859375, 7324218, 8000000}));
}

// A clip from Debian's ffmpeg cut into access units: libx264 is asked for
// a delimiter in front of each, and an IDR slice (0x65) marks a key frame.
std::vector<std::pair<bool, std::string>> clipUnits(const std::string& dir) {
  const std::string clip = dir + "/clip.h264";
  auto made = Run(Context::Background(), {.argv = {"ffmpeg",
                                                   "-loglevel",
                                                   "error",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "testsrc=size=128x96:rate=10",
                                                   "-frames:v",
                                                   "12",
                                                   "-c:v",
                                                   "libx264",
                                                   "-bf",
                                                   "0",
                                                   "-g",
                                                   "6",
                                                   "-x264-params",
                                                   "aud=1",
                                                   "-bsf:v",
                                                   "h264_mp4toannexb",
                                                   "-f",
                                                   "h264",
                                                   "-y",
                                                   clip},
                                          .pipe_stdout = true});
  if (!made || !made->status.Ok()) return {};
  const std::string stream = varnel::testing::ReadFile(clip);
  const std::string aud("\0\0\0\1\x09", 5);
  std::vector<std::pair<bool, std::string>> out;
  for (size_t at = stream.find(aud); at != std::string::npos;) {
    const size_t next = stream.find(aud, at + aud.size());
    std::string unit = stream.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const bool key = unit.find(std::string("\0\0\1\x65", 4)) != std::string::npos;
    out.emplace_back(key, std::move(unit));
    at = next;
  }
  return out;
}

TEST(VideoLoopTest, TheStreamAViewerGetsStartsWithAKeyFrameAndDecodes) {
  const std::string dir = varnel::testing::MakeTempDir("viewer-h264");
  const auto units = clipUnits(dir);
  if (units.empty()) GTEST_SKIP() << "no ffmpeg with libx264 (scripts/install-deps)";
  ASSERT_EQ(units.size(), 12u);
  ASSERT_TRUE(units[0].first && !units[1].first && units[6].first);
  videoRig t;
  t.start();
  // A delta frame before any key frame is of no use to the viewer.
  t.s->hub->publish(false, units[1].second, 128, 96);
  size_t sent = 0;
  for (const auto& [key, unit] : units) {
    t.s->hub->publish(key, unit, 128, 96);
    t.v->conn.binary(++sent);
    t.v->conn.say(R"({"type":"ack"})");
    t.sync();
  }
  EXPECT_EQ(t.v->conn.binaries(), units.size());
  std::string stream;
  for (size_t n = 1; n <= sent; ++n) {
    const std::string m = t.v->conn.binary(n);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], n == 1 || n == 7 ? 'K' : 'D') << "message " << n;
    stream += m.substr(1);
  }
  const std::string got = dir + "/got.h264";
  ASSERT_TRUE(WriteFileAtomic(got, stream));
  auto probe =
      varnel::Run(Context::Background(),
                  {.argv = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0", got},
                   .pipe_stdout = true});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->status.Ok()) << probe->err;
  EXPECT_EQ(probe->out, "128,96,12\n") << probe->err;
}

// The window's route, with Node's ws as the panel.
using viewerPeer = varnel::testing::DeviceViewer;

#define REQUIRE_WS() \
  if (!varnel::testing::HaveNodeModule("ws")) GTEST_SKIP() << "no ws module"

TEST(LocalRouteTest, PicturesTouchesAndTheRouteLimits) {
  REQUIRE_WS();
  rig r(RealClock());
  r.ios->set({.devices = {dev("ios:A", "iPhone A", "on")}, .frameW = 320, .frameH = 640});
  net::Router router;
  r.m->Routes(router, "Studio");
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server);
  const std::string host = "127.0.0.1:" + std::to_string((*server)->Port());
  const std::string url = "ws://" + host + std::string(kLivePath);

  {
    viewerPeer foreign(url, "http://evil.example");
    size_t at = 0;
    EXPECT_EQ(foreign.line("REFUSED", at), "REFUSED 403");
  }

  viewerPeer panel(url, "http://" + host);
  size_t at = 0;
  panel.line("OPEN", at);
  EXPECT_NE(panel.line("T {\"type\":\"devices\"", at).find("\"computer\":\"Studio\""), std::string::npos);
  panel.say(R"({"type":"watch","id":"ios:A"})");
  EXPECT_NE(panel.line("T {\"type\":\"screen\"", at).find("\"width\":320"), std::string::npos);
  auto ms = [](const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); };
  double last = ms(panel.line("B ", at));
  ASSERT_TRUE(r.ios->screens().size() == 1);
  auto s = r.ios->screens().front();
  for (int i = 0; i < 3; ++i) {
    s->f.put("jpeg" + std::to_string(i), 320, 640);
    panel.say(R"({"type":"ack"})");
    // Paced by the sender 40 ms apart; the panel's clock sees a little
    // jitter either way.
    const double now = ms(panel.line("B ", at));
    EXPECT_GE(now - last, 30.0);
    last = now;
  }

  panel.say(R"({"type":"touch","phase":"down","x":0.5,"y":0.5})");
  panel.say(R"({"type":"touch","phase":"up","x":0.5,"y":0.5})");
  ASSERT_TRUE(varnel::testing::WaitUntil([&] {
    auto t = texts(*r.m, "ios:A");
    return !t.empty() && t.back() == "Tapped at 50%, 50%";
  }));
  EXPECT_EQ(s->touches, (std::vector<std::string>{"down", "up"}));

  // Too long a message ends the connection.
  panel.say("big 65537");
  panel.line("CLOSE", at);
}

// Entries in a folder of /proc/self: the process's threads or descriptors.
size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
size_t threads() { return entries("/proc/self/task"); }
size_t descriptors() { return entries("/proc/self/fd"); }

// A panel on a raw socket: upgraded on the window's route, then only what
// the test sends.
int rawPanel(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string up = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      kLivePath, port);
  EXPECT_EQ(::send(fd, up.data(), up.size(), MSG_NOSIGNAL), static_cast<ssize_t>(up.size()));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  return fd;
}

// The head of a masked text frame of `size` bytes, zero mask: the length in
// the second byte below 126, else in 64 bits.
std::string textHead(uint64_t size) {
  std::string h = "\x81";
  if (size < 126) {
    h += static_cast<char>(0x80 | size);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xFF);
  }
  return h + std::string(4, '\0');
}

// A boot without a device, answered with a problem by the panel's reading,
// which starts once its viewer's tasks run: its viewer is then open with
// all its threads (its first bytes can come before the second task is up).
void waitOpen(int fd) {
  const std::string boot = R"({"type":"boot"})";
  const std::string frame = textHead(boot.size()) + boot;
  EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::string got;
  char buf[4096];
  while (got.find(R"("type":"problem")") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(R"("type":"problem")"), std::string::npos) << got;
}

TEST(LocalRouteTest, RefusedPanelsLetGoAndOpenOnesCostTheirFewThreads) {
  rig r(RealClock());
  net::Router router;
  r.m->Routes(router, "Studio");
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server);
  const int port = (*server)->Port();
  // One panel first, for what the server keeps once it has served one;
  // its own three threads end with it.
  int first = rawPanel(port);
  waitOpen(first);
  const size_t withFirst = threads();
  ::close(first);
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return threads() <= withFirst - 3; }));
  const size_t idleThreads = threads();
  const size_t idleFds = descriptors();

  // Open panels: each costs its connection's thread and two of its own
  // (the pictures; the list, events and holder).
  constexpr size_t kOpen = 10;
  std::vector<int> open;
  for (size_t i = 0; i < kOpen; ++i) {
    open.push_back(rawPanel(port));
    waitOpen(open.back());
  }
  EXPECT_LE(threads(), idleThreads + 3 * kOpen);
  for (int fd : open) ::close(fd);
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return threads() <= idleThreads; }));

  // 100 panels that each send one message over the limit and then go
  // quiet, never hanging up: all are let go, the core's threads and
  // descriptors back to the idle figure (but for the panels' own sockets).
  std::vector<int> quiet;
  for (int i = 0; i < 100; ++i) {
    int fd = rawPanel(port);
    const std::string msg = textHead(kLocalReadLimit + 1) + std::string(1000, 'x');
    ASSERT_EQ(::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
    quiet.push_back(fd);
  }
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return threads() <= idleThreads; }))
      << threads() << " threads, " << idleThreads << " when idle";
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return descriptors() <= idleFds + quiet.size(); }))
      << descriptors() << " descriptors, " << idleFds << " when idle and " << quiet.size()
      << " of the panels";
  for (int fd : quiet) ::close(fd);
}

}  // namespace
}  // namespace varnel::devices
