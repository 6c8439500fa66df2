#include "internal/screen/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/screen/ffmpeg.h"
#include "internal/screen/synthetic.h"
#include "testing/support.h"

namespace varnel::screen {
namespace {

using varnel::testing::WaitUntil;

// A viewer's end of the websocket, in memory: the test says what the viewer
// sends and reads what the server wrote.
class FakeConn : public Conn {
 public:
  Status Close(int code, std::string_view reason) override {
    MutexLock lock(mu_);
    closes_.emplace_back(code, std::string(reason));
    in_.Close();
    return OkStatus();
  }
  Result<net::Message> Read(const Context& ctx) override {
    ++reads_;
    return in_.Pop(ctx);
  }
  Status Write(const Context&, net::MessageType type, std::string_view data) override {
    if (!out_.TryPush(net::Message{.type = type, .data = std::string(data)})) return Failf("write: full");
    return OkStatus();
  }
  void Send(const boost::json::object& o) {
    ++sent_;
    ASSERT_TRUE(in_.TryPush(net::Message{.data = WriteJson(o)}));
  }
  // Waits until the server has handled every message sent: it is reading
  // the next one.
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] { return reads_ == sent_ + 1; }));
  }
  void Leave() { in_.Close(); }
  // The next message the server wrote.
  net::Message Next() {
    ScopedContext c(WithTimeout(Context::Background(), seconds(30)));
    Result<net::Message> m = out_.Pop(c);
    EXPECT_TRUE(m) << "no message";
    return m ? *m : net::Message{};
  }
  bool Idle(Duration d = milliseconds(200)) {
    ScopedContext c(WithTimeout(Context::Background(), d));
    return !out_.Pop(c);
  }
  std::optional<std::pair<int, std::string>> Closed() {
    MutexLock lock(mu_);
    if (closes_.empty()) return std::nullopt;
    return closes_.front();
  }

 private:
  std::atomic<int> reads_{0}, sent_{0};
  Queue<net::Message> in_{1024};
  Queue<net::Message> out_{1024};
  Mutex mu_;
  std::vector<std::pair<int, std::string>> closes_ VARNEL_GUARDED_BY(mu_);
};

// A source whose pictures the test hands over.
class FeedSource : public Source {
 public:
  explicit FeedSource(std::vector<std::string> codecs) : codecs_(std::move(codecs)) {}
  struct Fed : Stream {
    FeedSource* src;
    PictureQueue q{64};
    void Close() override { q.Close(); }
    Status Err() override { return src->err_; }
    Status Input(const screen::Input& in) override {
      MutexLock lock(src->mu_);
      src->inputs_.push_back(in);
      return src->input_ok_ ? OkStatus() : Status(Fail(ErrNoInput));
    }
    void Key() override { ++src->keys_; }
    PictureQueue& Pictures() override { return q; }
  };
  bool CanInput() override { return input_ok_; }
  std::vector<std::string> Codecs() override { return codecs_; }
  Result<std::unique_ptr<Stream>> Start(const Context&, const Want& want) override {
    if (!start_err_.empty()) return Failf("{}", start_err_);
    want_ = want;
    auto s = std::make_unique<Fed>();
    s->src = this;
    current_ = s.get();
    return std::unique_ptr<Stream>(std::move(s));
  }
  void Feed(bool key, std::string data, bool gap = false, int w = 1280, int h = 720) {
    ASSERT_TRUE(WaitUntil([&] { return current_.load() != nullptr; }));
    ASSERT_TRUE(current_.load()->q.TryPush(
        Picture{.Key = key, .Data = std::move(data), .Width = w, .Height = h, .Gap = gap}));
  }
  std::vector<Input> Inputs() {
    MutexLock lock(mu_);
    return inputs_;
  }

  std::vector<std::string> codecs_;
  std::atomic<Fed*> current_{nullptr};
  std::atomic<int> keys_{0};
  std::atomic<bool> input_ok_{true};
  std::string start_err_;
  Status err_;
  Want want_;
  Mutex mu_;
  std::vector<Input> inputs_ VARNEL_GUARDED_BY(mu_);
};

struct FlagSwitch : Switch {
  std::atomic<bool> on{true};
  bool On() override { return on; }
};

struct ListIndicator : Indicator {
  Mutex mu;
  std::vector<std::vector<Viewer>> shown VARNEL_GUARDED_BY(mu);
  bool refuse = false;
  Status Show(const std::vector<Viewer>& v) override {
    MutexLock lock(mu);
    shown.push_back(v);
    if (refuse && !v.empty()) return Failf("the Varnel window is not open on this computer");
    return OkStatus();
  }
  std::vector<Viewer> Last() {
    MutexLock lock(mu);
    return shown.empty() ? std::vector<Viewer>{} : shown.back();
  }
};

class Serving : public ::testing::Test {
 protected:
  void make(std::vector<std::string> codecs) {
    source_ = std::make_shared<FeedSource>(std::move(codecs));
    server_ = std::make_unique<Server>(ServerOptions{
        .Source = source_, .Switch = switch_, .Indicator = indicator_, .Platform = "test", .clock = &clock_});
  }
  void SetUp() override { make({"h264"}); }
  void TearDown() override {
    for (auto& c : conns_) c->Leave();
    for (auto& t : threads_) t.join();
  }
  // Serves a viewer in a thread of its own; its result lands in `done`.
  FakeConn& serve(const std::string& id, const std::string& mode = "control",
                  const std::string& who = "Ann") {
    conns_.push_back(std::make_unique<FakeConn>());
    FakeConn* c = conns_.back().get();
    auto slot = std::make_shared<std::optional<Status>>();
    results_[c] = slot;
    threads_.emplace_back([this, c, id, mode, who, slot] {
      *slot = server_->Serve(Context::Background(), id,
                             link::ScreenAsk{.ticket = "t", .mode = mode, .who = who}, *c);
    });
    return *c;
  }
  // The close the Serve call came back with.
  std::optional<net::CloseInfo> ended(FakeConn& c) {
    auto slot = results_[&c];
    if (!WaitUntil([&] { return slot->has_value(); })) return std::nullopt;
    EXPECT_FALSE(**slot);
    return net::ClosedWith((*slot)->error());
  }
  void watch(FakeConn& c, boost::json::array codecs = {"h264"}) {
    c.Send({{"type", "watch"}, {"codecs", codecs}});
  }

  FakeClock clock_;
  std::shared_ptr<FlagSwitch> switch_ = std::make_shared<FlagSwitch>();
  std::shared_ptr<ListIndicator> indicator_ = std::make_shared<ListIndicator>();
  std::shared_ptr<FeedSource> source_;
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<FakeConn>> conns_;
  std::map<FakeConn*, std::shared_ptr<std::optional<Status>>> results_;
  std::vector<std::thread> threads_;
};

boost::json::object json(const net::Message& m) {
  auto v = ParseJson(m.data);
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST_F(Serving, RefusalsCloseWith4400AndTheirReason) {
  switch_->on = false;
  FakeConn& off = serve("1");
  auto c = ended(off);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4400);
  EXPECT_EQ(c->reason,
            "Remote desktop is off on this device. Its owner can turn it on in Varnel on that device.");
  EXPECT_EQ(off.Closed()->first, 4400);
  switch_->on = true;

  indicator_->refuse = true;
  c = ended(serve("2"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason,
            "This device cannot show that its screen is shared, so it is not shared. Open Varnel there.");
  EXPECT_TRUE(server_->Viewers().empty());
  indicator_->refuse = false;

  // Only "jpeg" against a source that has only H.264.
  FakeConn& jpeg = serve("3");
  jpeg.Send({{"type", "pointer"}, {"phase", "down"}});  // before "watch": ignored
  watch(jpeg, {"jpeg"});
  c = ended(jpeg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "This browser cannot play the screen's video. Try a current Chrome, Edge or Safari.");
  EXPECT_TRUE(source_->Inputs().empty());
  EXPECT_TRUE(server_->Viewers().empty());

  source_->start_err_ = std::string(200, 'e');
  FakeConn& broken = serve("4");
  watch(broken);
  c = ended(broken);
  ASSERT_TRUE(c);
  EXPECT_LE(c->reason.size(), 123u);
  EXPECT_TRUE(c->reason.starts_with("The screen could not be captured: eee"));
  EXPECT_TRUE(c->reason.ends_with("…"));
}

TEST_F(Serving, H264HoldsFourUnacknowledgedThenWaitsForAKeyPicture) {
  FakeConn& v = serve("1");
  watch(v);
  source_->Feed(true, "k0");
  auto screen = json(v.Next());
  EXPECT_EQ(screen, (boost::json::object{{"type", "screen"},
                                         {"width", 1280},
                                         {"height", 720},
                                         {"codec", "h264"},
                                         {"mode", "control"},
                                         {"control", true}}));
  EXPECT_EQ(source_->want_.Side, 1600);
  EXPECT_EQ(source_->want_.Rate, 4000000);
  EXPECT_EQ(v.Next().data, "Kk0");
  for (int i = 1; i <= 3; ++i) {
    source_->Feed(false, "d" + std::to_string(i));
    EXPECT_EQ(v.Next().data, "Dd" + std::to_string(i));
  }
  source_->Feed(false, "d4");  // a fifth in flight: dropped, a key asked for
  EXPECT_TRUE(WaitUntil([&] { return source_->keys_ == 1; }));
  for (int i = 0; i < 6; ++i) v.Send({{"type", "ack"}});  // more acks than pictures
  v.Settle();
  source_->Feed(false, "d5");
  EXPECT_TRUE(v.Idle());
  source_->Feed(true, "k6");
  EXPECT_EQ(v.Next().data, "Kk6");
  // The count never went below 0: four more go out, the fifth waits.
  for (int i = 7; i <= 9; ++i) {
    source_->Feed(false, "d" + std::to_string(i));
    EXPECT_EQ(v.Next().data, "Dd" + std::to_string(i));
  }
  source_->Feed(false, "d10");
  EXPECT_TRUE(v.Idle());
  // A gap on a delta asks for a key picture and drops until one comes.
  v.Send({{"type", "ack"}});
  v.Send({{"type", "ack"}});
  v.Settle();
  ASSERT_TRUE(WaitUntil([&] { return source_->keys_ == 2; }));
  source_->Feed(true, "k11");
  EXPECT_EQ(v.Next().data, "Kk11");
  v.Send({{"type", "ack"}});
  v.Settle();
  source_->Feed(false, "g12", /*gap=*/true);
  EXPECT_TRUE(WaitUntil([&] { return source_->keys_ == 3; }));
  source_->Feed(false, "d13");
  EXPECT_TRUE(v.Idle());
  // A new size announces itself first.
  source_->Feed(true, "k14", false, 800, 600);
  EXPECT_EQ(json(v.Next())["width"], 800);
  EXPECT_EQ(v.Next().data, "Kk14");
  v.Send({{"type", "key"}});
  EXPECT_TRUE(WaitUntil([&] { return source_->keys_ == 4; }));
}

TEST_F(Serving, JpegHoldsOneAndTheViewModeCannotControl) {
  make({"jpeg"});
  FakeConn& v = serve("1", "view");
  watch(v, {"h264"});  // "jpeg" is taken whatever the viewer lists
  source_->Feed(true, "j0");
  auto screen = json(v.Next());
  EXPECT_EQ(screen["mode"], "view");
  EXPECT_EQ(screen["control"], false);
  EXPECT_EQ(v.Next().data, "j0");
  source_->Feed(true, "j1");
  EXPECT_TRUE(v.Idle());
  v.Send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
  v.Send({{"type", "text"}, {"text", "a"}});
  v.Send({{"type", "ack"}});
  v.Settle();
  source_->Feed(true, "j2");
  EXPECT_EQ(v.Next().data, "j2");
  EXPECT_TRUE(source_->Inputs().empty());
}

TEST_F(Serving, ControlInputReachesTheSourceCutAndRefusalsSayWhy) {
  FakeConn& v = serve("1");
  watch(v);
  v.Send({{"type", "text"}, {"text", std::string(5000, 'x')}});
  v.Send({{"type", "nonsense"}});
  v.Send({{"type", "pointer"}, {"x", "not a number"}});
  ASSERT_TRUE(WaitUntil([&] { return source_->Inputs().size() == 1; }));
  EXPECT_EQ(source_->Inputs()[0].text.size(), 2000u);
  source_->input_ok_ = false;
  v.Send({{"type", "wheel"}, {"dy", 3}});
  auto problem = json(v.Next());
  EXPECT_EQ(problem["type"], "problem");
  EXPECT_EQ(
      problem["message"],
      "This device does not allow control now: its owner must allow Varnel to control the computer there.");
}

TEST_F(Serving, EndingsCloseWith4410) {
  FakeConn& first = serve("7", "control", "Bo");
  watch(first);
  ASSERT_TRUE(WaitUntil([&] { return server_->Viewers().size() == 1; }));
  FakeConn& second = serve("7", "view", "Bo");
  auto c = ended(first);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4410);
  EXPECT_EQ(c->reason, "This connection was opened again elsewhere.");
  // The first's end left the second in the table.
  ASSERT_TRUE(WaitUntil([&] { return server_->Viewers().size() == 1 && !server_->Viewers()[0].control; }));

  // The switch read once a second, without SwitchChanged.
  watch(second);
  second.Settle();                        // past the wait for the watch and its limit
  ASSERT_TRUE(clock_.WaitForPending(1));  // its ticker
  switch_->on = false;
  clock_.Advance(seconds(1));
  c = ended(second);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4410);
  EXPECT_EQ(c->reason, "Remote desktop was turned off on the device.");
  EXPECT_EQ(second.Closed()->second, "Remote desktop was turned off on the device.");
  EXPECT_TRUE(WaitUntil([&] { return server_->Viewers().empty() && indicator_->Last().empty(); }));
  switch_->on = true;

  FakeConn& a = serve("2", "control", "Bo");
  FakeConn& b = serve("10", "control", "Bo");
  ASSERT_TRUE(WaitUntil([&] { return server_->Viewers().size() == 2; }));
  EXPECT_EQ(server_->Viewers()[0].id, "10");  // "Bo10" sorts before "Bo2"
  server_->End("");
  EXPECT_EQ(ended(a)->reason, "The person at the device ended screen sharing.");
  EXPECT_EQ(ended(b)->reason, "The person at the device ended screen sharing.");

  FakeConn& gone = serve("3");
  watch(gone);
  ASSERT_TRUE(WaitUntil([&] { return server_->Viewers().size() == 1; }));
  gone.Leave();
  auto slot = results_[&gone];
  ASSERT_TRUE(WaitUntil([&] { return slot->has_value(); }));
  EXPECT_FALSE(net::ClosedWith((*slot)->error()));
  EXPECT_FALSE(gone.Closed());
}

TEST_F(Serving, AViewerThatNeverAsksToWatchIsLetGoAfterThirtySeconds) {
  FakeConn& v = serve("1");
  v.Send({{"type", "ack"}});
  v.Settle();
  ASSERT_TRUE(WaitUntil([&] { return server_->Viewers().size() == 1; }));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(29));
  EXPECT_TRUE(WaitUntil([&] { return !results_[&v]->has_value(); }));
  EXPECT_EQ(server_->Viewers().size(), 1u);
  clock_.Advance(seconds(1));
  auto slot = results_[&v];
  ASSERT_TRUE(WaitUntil([&] { return slot->has_value(); }));
  ASSERT_FALSE(**slot);
  EXPECT_NE((*slot)->error().message().find("asked for no picture within 30s"), std::string::npos)
      << (*slot)->error().message();
  EXPECT_FALSE(v.Closed());
  EXPECT_TRUE(server_->Viewers().empty());
}

TEST_F(Serving, TheCaptureEndingClosesWithItsError) {
  FakeConn& v = serve("1");
  watch(v);
  ASSERT_TRUE(WaitUntil([&] { return source_->current_.load() != nullptr; }));
  source_->err_ = Fail(Error("ffmpeg: broken"));
  source_->current_.load()->q.Close();
  auto c = ended(v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4400);
  EXPECT_EQ(c->reason, "The screen's capture stopped. ffmpeg: broken");
}

TEST(ServerStatus, RunsThePermissionCheckOnlyWhileOn) {
  auto sw = std::make_shared<FlagSwitch>();
  std::atomic<int> checks{0};
  Server s(ServerOptions{.Source = NewSynthetic(8, 8), .Switch = sw, .Platform = "macos", .Access = [&] {
                           ++checks;
                           return std::pair<std::string, std::string>("granted", "denied");
                         }});
  sw->on = false;
  link::DesktopStatus st = s.Status();
  EXPECT_TRUE(st.supported);
  EXPECT_FALSE(st.on || st.control);
  EXPECT_TRUE(st.screen_access.empty());
  EXPECT_EQ(checks, 0);
  sw->on = true;
  st = s.Status();
  EXPECT_TRUE(st.on && st.control);
  EXPECT_EQ(st.input_access, "denied");
  EXPECT_EQ(
      st.note,
      "Accessibility is not allowed for Varnel on this device, so others can watch but not control it.");
  EXPECT_EQ(checks, 1);
  Server none(ServerOptions{});
  EXPECT_FALSE(none.Status().supported);
  EXPECT_FALSE(none.On());
}

// The test pattern through the server: what a viewer gets decodes, an
// unacknowledging viewer holds four, and the switch going off ends it.
TEST_F(Serving, ATestPatternViewerGetsPicturesFFmpegDecodes) {
  if (::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Debian's ffmpeg";
  server_ = std::make_unique<Server>(ServerOptions{.Source = TestPattern(),
                                                   .Switch = switch_,
                                                   .Indicator = indicator_,
                                                   .Platform = "test",
                                                   .clock = &clock_});
  FakeConn& v = serve("1");
  watch(v);
  auto screen = json(v.Next());
  EXPECT_EQ(screen["width"], 1280);
  EXPECT_EQ(screen["height"], 720);
  EXPECT_EQ(screen["codec"], "h264");
  std::string h264;
  for (int i = 0; i < 4; ++i) {
    net::Message m = v.Next();
    ASSERT_EQ(m.type, net::MessageType::kBinary);
    ASSERT_FALSE(m.data.empty());
    EXPECT_EQ(m.data[0], i == 0 ? 'K' : 'D');
    h264 += m.data.substr(1);
  }
  EXPECT_TRUE(v.Idle(milliseconds(500)));  // nothing acknowledged: no fifth
  ProcessOptions o{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "-", "-f",
                            "framemd5", "-"},
                   .pipe_stdout = true};
  Result<RunOutput> out = varnel::Run(Context::Background(), o, h264);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.Ok()) << out->err;
  int pictures = 0;
  for (size_t at = 0; (at = out->out.find("\n0,", at)) != std::string::npos; ++at) ++pictures;
  EXPECT_EQ(pictures, 4) << out->out;
  switch_->on = false;
  clock_.Advance(seconds(1));
  auto c = ended(v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4410);
}

TEST_F(Serving, SyntheticControlShowsThePointerAndCutsText) {
  auto synth = NewSynthetic(1280, 800);
  server_ = std::make_unique<Server>(ServerOptions{
      .Source = synth, .Switch = switch_, .Indicator = indicator_, .Platform = "test", .clock = &clock_});
  FakeConn& v = serve("1");
  watch(v, {"jpeg"});
  EXPECT_EQ(json(v.Next())["codec"], "jpeg");
  v.Send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
  std::string many = "a";
  for (int i = 0; i < 3000; ++i) many += "é";
  v.Send({{"type", "text"}, {"text", many}});
  v.Settle();
  std::vector<Input> got = synth->Inputs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text.size(), 1999u);  // "a" and 999 "é"
  Drawing d = synth->Draw(seconds(0));
  EXPECT_EQ(d.At(640 - 5, 400 - 5), 0xef6f6cu);  // the press square
  EXPECT_EQ(d.At(640, 400), 0xffd166u);          // under the cross

  // A viewer that only watches changes nothing.
  FakeConn& w = serve("2", "view");
  watch(w, {"jpeg"});
  w.Send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.1}, {"y", 0.1}});
  w.Settle();
  EXPECT_EQ(synth->Inputs().size(), 2u);
}

}  // namespace
}  // namespace varnel::screen
