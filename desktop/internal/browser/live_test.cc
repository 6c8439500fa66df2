// The live view's pacing and input, against a recorded-answer Shell on the
// fake clock, with a viewer connection held in memory.
#include "desktop/internal/browser/live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop/internal/browser/recorded_test.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "testing/support.h"

namespace varnel::desktop::browser {
namespace {

using varnel::testing::WaitUntil;

// The viewer's end of a connection held in memory.
class MemConn : public Conn {
 public:
  Result<Message> Read(const Context& ctx) override { return in_.Pop(ctx); }
  Status Write(const Context&, Type type, std::string_view data) override {
    MutexLock lock(mu_);
    out_.push_back({type, std::string(data)});
    return OkStatus();
  }
  void Say(const std::string& text) { ASSERT_TRUE(in_.TryPush({Type::kText, text})); }
  void Hang() { in_.Close(); }
  std::vector<Message> Out() const {
    MutexLock lock(mu_);
    return out_;
  }
  // The messages as "tabs", "size", "error", or "jpeg:<bytes>".
  std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const Message& m : Out()) {
      if (m.type == Type::kBinary) {
        k.push_back("jpeg:" + m.data);
        continue;
      }
      auto o = ParseJson(m.data);
      k.push_back(o && o->is_object() ? std::string(o->as_object().at("type").as_string()) : "?");
    }
    return k;
  }
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Out().size() >= n; });
  }

 private:
  Queue<Message> in_{64};
  mutable Mutex mu_;
  std::vector<Message> out_ VARNEL_GUARDED_BY(mu_);
};

struct Rig {
  Rig() {
    shell->Answer("Page.getLayoutMetrics", R"({"cssVisualViewport":{"clientWidth":800,"clientHeight":600}})");
    picture("one");
    tab = *b.Open(Context::Background(), "th", "about:blank");
  }
  ~Rig() { stop(); }
  void picture(const std::string& bytes) {
    shell->Answer("Page.captureScreenshot", R"({"data":")" + Base64Encode(bytes) + "\"}");
  }
  void start(std::string shown = "") {
    if (shown.empty()) shown = tab.id;
    view = std::jthread([this, shown] { ended = Stream(b, ctx, "th", shown, conn); });
  }
  void stop() {
    ctx.Cancel();
    if (view.joinable()) view.join();
  }
  // Moves the clock to each next timer until `done` holds.
  bool pump(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      if (clock.WaitForPending(1, milliseconds(200))) clock.Advance(clock.NextIn());
    }
    return done();
  }
  int captures() const {
    int n = 0;
    for (const std::string& c : shell->Calls()) n += c.starts_with("Page.captureScreenshot");
    return n;
  }
  // The input commands the shell got, without the captures.
  std::vector<std::string> input() const {
    std::vector<std::string> out;
    for (const std::string& c : shell->Calls())
      if (c.starts_with("Input.")) out.push_back(c);
    return out;
  }

  FakeClock clock;
  std::shared_ptr<RecordedShell> shell = std::make_shared<RecordedShell>();
  Browser b{Options{.shell = shell, .clock = &clock}};
  Tab tab;
  MemConn conn;
  ScopedContext ctx{WithCancel(Context::Background())};
  Status ended;
  std::jthread view;
};

TEST(LiveView, OnePictureUntilTheAckThenUnchangedCapturesBackOff) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.conn.WaitFor(3));
  // The tab teller and the picture sender start at once, so the tab list
  // may come first or last; the size always comes before its picture.
  std::vector<std::string> kinds = r.conn.Kinds();
  std::erase(kinds, "tabs");
  EXPECT_EQ(kinds, (std::vector<std::string>{"size", "jpeg:one"}));
  bool sized = false;
  for (const auto& m : r.conn.Out()) sized |= m.data == R"({"type":"size","width":800,"height":600})";
  EXPECT_TRUE(sized);
  // Unacknowledged: time passes, nothing is captured or sent.
  r.clock.Advance(seconds(5));
  EXPECT_EQ(r.captures(), 1);
  EXPECT_EQ(r.clock.Pending(), 0u);

  // The ack wakes the sender, which captures at once (the last capture
  // began long ago); the page never changes, so nothing is sent and the
  // waits grow to 500 ms and stay there. The tab teller's wake-up may still
  // be untaken when the ack comes: the sender then captures on it and the
  // ack's own wake-up starts the pace over once, a first wait of 66 ms more.
  r.conn.Say(R"({"type":"ack"})");
  ASSERT_TRUE(WaitUntil([&] { return r.captures() == 2; }));
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(r.clock.WaitForPending(1));
    Duration next = r.clock.NextIn();
    waits.push_back(std::chrono::duration_cast<milliseconds>(next).count());
    const int before = r.captures();
    r.clock.Advance(next);
    ASSERT_TRUE(WaitUntil([&] { return r.captures() == before + 1; }));
  }
  if (waits[0] == 66 && waits[1] == 66) waits.erase(waits.begin());
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<int64_t>{66, 132, 264, 500, 500, 500}));
  EXPECT_EQ(r.conn.Out().size(), 3u);

  // A changed page is sent at the next capture, without a size message.
  r.picture("two");
  ASSERT_TRUE(r.clock.WaitForPending(1));
  r.clock.Advance(r.clock.NextIn());
  ASSERT_TRUE(r.conn.WaitFor(4));
  EXPECT_EQ(r.conn.Kinds().back(), "jpeg:two");
}

TEST(LiveView, WatchSendsTabsSizeAndPictureAndAFailingCaptureIsToldOnce) {
  Rig r;
  Tab second = *r.b.Open(Context::Background(), "th", "about:blank");
  r.start();
  ASSERT_TRUE(r.conn.WaitFor(3));
  r.conn.Say(R"({"type":"ack"})");
  // The same picture, but a new tab: sent all the same, after its size.
  r.conn.Say(R"({"type":"watch","id":")" + second.id + "\"}");
  ASSERT_TRUE(r.pump([&] { return r.conn.Out().size() >= 6; }));
  // The first three come from the tab teller and the picture sender at
  // once, so in either order; the watch's are in order.
  std::vector<std::string> seen = r.conn.Kinds();
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> first(seen.begin(), seen.begin() + 3);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"jpeg:one", "size", "tabs"}));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"tabs", "size", "jpeg:one"}));
  EXPECT_NE(r.conn.Out()[3].data.find("\"shown\":\"" + second.id + "\""), std::string::npos);

  // An unknown tab is an error message; the view goes on.
  r.conn.Say(R"({"type":"watch","id":"nope"})");
  ASSERT_TRUE(r.conn.WaitFor(7));
  EXPECT_EQ(r.conn.Out()[6].data, R"({"type":"error","message":"There is no such tab in this session."})");

  // A capture that fails is reported once and retried every 500 ms.
  r.shell->Refuse("Page.captureScreenshot", Error("shell: the tab crashed"));
  r.conn.Say(R"({"type":"ack"})");
  // A capture begun before the refusal may still succeed; the retries are
  // counted from the first one that failed.
  ASSERT_TRUE(r.pump([&] {
    auto out = r.conn.Out();
    return out.back().data == R"({"type":"error","message":"Shell: the tab crashed."})";
  }));
  // Then it is retried every 500 ms; a wake that came in while it failed
  // may bring the first retry sooner.
  int slow = 0;
  for (int i = 0; i < 8 && slow < 2; ++i) {
    ASSERT_TRUE(r.clock.WaitForPending(1));
    const Duration next = r.clock.NextIn();
    slow += next == milliseconds(500);
    const int now = r.captures();
    r.clock.Advance(next);
    ASSERT_TRUE(WaitUntil([&] { return r.captures() == now + 1; }));
  }
  EXPECT_EQ(slow, 2);
  ASSERT_TRUE(r.clock.WaitForPending(1));
  auto kinds = r.conn.Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 2);
  EXPECT_EQ(r.conn.Out().back().data, R"({"type":"error","message":"Shell: the tab crashed."})");

  // Closing the shown tab shows the first one left.
  r.conn.Say(R"({"type":"close","id":")" + second.id + "\"}");
  ASSERT_TRUE(WaitUntil([&] {
    auto out = r.conn.Out();
    return out.back().data.find("\"shown\":\"" + r.tab.id + "\"") != std::string::npos;
  }));
}

TEST(LiveView, InputWithinItsBoundsBecomesDevToolsInput) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.conn.WaitFor(3));
  const std::string a10000(10000, 'a');
  const std::string a10001(10001, 'a');
  // Each message that reaches the page, or nothing for one that is
  // ignored.
  struct Case {
    std::string message;
    std::string sent;
  } cases[] = {
      {R"({"type":"mouse","event":"move","x":800,"y":600})",
       R"(Input.dispatchMouseEvent {"x":800,"y":600,"modifiers":0,"type":"mouseMoved"})"},
      {R"({"type":"mouse","event":"move","x":-1,"y":5})", ""},
      {R"({"type":"mouse","event":"move","x":"5","y":5})", ""},
      {R"({"type":"mouse","event":"down","x":5,"y":6,"button":"left","count":4})", ""},
      {R"({"type":"mouse","event":"down","x":5,"y":6,"button":"back"})", ""},
      {R"({"type":"mouse","event":"up","x":5,"y":6,"button":"right"})", ""},
      {R"({"type":"mouse","event":"down","x":5,"y":6,"button":"left","modifiers":24})",
       R"(Input.dispatchMouseEvent {"x":5,"y":6,"modifiers":8,"button":"left","clickCount":1,"type":"mousePressed"})"},
      {R"({"type":"mouse","event":"move","x":7,"y":8})",
       R"(Input.dispatchMouseEvent {"x":7,"y":8,"modifiers":0,"type":"mouseMoved","button":"left"})"},
      {R"({"type":"mouse","event":"up","x":7,"y":8,"button":"left","count":2})",
       R"(Input.dispatchMouseEvent {"x":7,"y":8,"modifiers":0,"button":"left","clickCount":2,"type":"mouseReleased"})"},
      {R"({"type":"wheel","x":1,"y":1,"dx":0,"dy":10001})", ""},
      {R"({"type":"wheel","x":1,"y":1,"dx":-10000,"dy":3})",
       R"(Input.dispatchMouseEvent {"type":"mouseWheel","x":1,"y":1,"deltaX":-10000,"deltaY":3,"modifiers":0})"},
      {R"({"type":"key","event":"down","key":"ab","code":"KeyA"})", ""},
      {R"({"type":"key","event":"up","key":"q","code":"KeyQ"})", ""},
      {R"({"type":"key","event":"down","key":"a","code":")" + std::string(33, 'K') + "\"}", ""},
      {R"({"type":"key","event":"down","key":"a","code":"KeyA","modifiers":2})",
       R"(Input.dispatchKeyEvent {"key":"a","code":"KeyA","modifiers":2,"type":"keyDown"})"},
      {R"({"type":"key","event":"down","key":"a","code":"KeyA"})",
       R"(Input.dispatchKeyEvent {"key":"a","code":"KeyA","modifiers":0,"type":"keyDown","text":"a"})"},
      {R"({"type":"key","event":"up","key":"a","code":"KeyA"})",
       R"(Input.dispatchKeyEvent {"key":"a","code":"KeyA","modifiers":0,"type":"keyUp"})"},
      {R"({"type":"key","event":"down","key":"Enter","code":"Enter"})",
       R"(Input.dispatchKeyEvent {"key":"Enter","code":"Enter","modifiers":0,"windowsVirtualKeyCode":13,"type":"keyDown","text":"\r"})"},
      {R"({"type":"key","event":"down","key":"Shift","code":"ShiftLeft","modifiers":8})",
       R"(Input.dispatchKeyEvent {"key":"Shift","code":"ShiftLeft","modifiers":8,"windowsVirtualKeyCode":16,"type":"keyDown"})"},
      {R"({"type":"text","text":""})", ""},
      {R"({"type":"text","text":")" + a10001 + "\"}", ""},
      {R"({"type":"text","text":")" + a10000 + "\"}", R"(Input.insertText {"text":")" + a10000 + "\"}"},
      {R"({"type":"history","step":2})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    r.shell->Forget();
    r.conn.Say(c.message);
    r.conn.Say(R"({"type":"text","text":"|"})");
    ASSERT_TRUE(WaitUntil([&] {
      auto in = r.input();
      return !in.empty() && in.back() == R"(Input.insertText {"text":"|"})";
    })) << c.message;
    auto in = r.input();
    in.pop_back();
    EXPECT_EQ(in, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent})
        << c.message;
  }
  EXPECT_EQ(r.b.GetTab("th", r.tab.id)->control, kPerson);
  // The view ends while Enter and Shift are held: both are let go.
  r.shell->Forget();
  r.conn.Hang();
  r.view.join();
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(r.input(), (std::vector<std::string>{
                           R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Enter","code":"Enter"})",
                           R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Shift","code":"ShiftLeft"})"}));
}

TEST(LiveView, AMoveLeavesTheAgentsTabAndADownTakesIt) {
  Rig r;
  ASSERT_TRUE(r.b.Act(Context::Background(), "th", r.tab.id, [](const Context&) { return OkStatus(); }));
  ASSERT_EQ(r.b.GetTab("th", r.tab.id)->control, kAgent);
  r.start();
  ASSERT_TRUE(r.conn.WaitFor(3));
  r.conn.Say(R"({"type":"mouse","event":"move","x":3,"y":3})");
  r.conn.Say(R"({"type":"mouse","event":"down","x":3,"y":3,"button":"left"})");
  ASSERT_TRUE(WaitUntil([&] { return r.input().size() == 1; }));
  EXPECT_NE(r.input()[0].find("mousePressed"), std::string::npos);
  EXPECT_EQ(r.b.GetTab("th", r.tab.id)->control, kPerson);
  // The view's end lets the held button go where it was pressed.
  r.stop();
  EXPECT_EQ(
      r.input().back(),
      R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":3,"y":3,"button":"left","clickCount":1})");
}

}  // namespace
}  // namespace varnel::desktop::browser
