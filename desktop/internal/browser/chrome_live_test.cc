// The live view of real headless Chromium tabs, served to a websocket
// viewer through the hub's tunnel (the fake hub), as a remote person sees
// it.
#include <gtest/gtest.h>

#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/browser/live.h"
#include "desktop/internal/browser/page.h"
#include "internal/net/websocket.h"
#include "internal/ports/live.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::desktop::browser {
namespace {

using varnel::testing::WaitUntil;

class ChromeLive : public testchrome::WithChrome {
 protected:
  void SetUp() override {
    WithChrome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ports::TunnelOptions o;
    o.HubURL = hub_->URL();
    o.Token = "machine-token";
    o.LiveCtx = [this]() -> std::optional<Context> { return run_.ctx(); };
    o.Kinds = [] { return std::vector<std::string>{"browser"}; };
    o.LiveView = [this](const Context& ctx, const std::string& thread, const std::string&,
                        const std::string& target, net::WebSocket& ws) {
      std::unique_ptr<Conn> conn = WebSocketConn(ws);
      return Stream(*b_, ctx, thread, target, *conn);
    };
    tunnels_ = std::make_unique<ports::Tunnels>(std::move(o));
  }
  void TearDown() override {
    run_.Cancel();
    tunnels_.reset();
    WithChrome::TearDown();
  }

  // A viewer of the thread's tab through the hub.
  std::unique_ptr<net::WebSocket> view(const std::string& thread, const std::string& tab,
                                       const std::string& ticket) {
    link::Request r{.kind = "live"};
    r.live = RawJson{EncodeJson(ports::Live{.ticket = ticket, .kind = "browser", .target = tab})};
    EXPECT_EQ(tunnels_->LiveRequest(thread, r).error, "");
    auto ws = net::DialWebSocket(Context::Background(), hub_->ViewerURL(ticket));
    EXPECT_TRUE(ws);
    return ws ? std::move(*ws) : nullptr;
  }
  // The next message as "tabs", "size", "error" or "jpeg".
  static std::string next(net::WebSocket& ws, std::string* body = nullptr) {
    ScopedContext c(WithTimeout(Context::Background(), seconds(30)));
    auto m = ws.Read(c);
    if (!m) return "read: " + m.error().message();
    if (body) *body = m->data;
    if (m->type == net::MessageType::kBinary) return m->data.starts_with("\xff\xd8\xff") ? "jpeg" : "binary";
    auto o = ParseJson(m->data);
    return o && o->is_object() ? std::string(o->as_object().at("type").as_string()) : "?";
  }
  // The kinds of the messages up to and with the first of `kind`.
  static std::string until(net::WebSocket& ws, const std::string& kind, std::string* body = nullptr) {
    std::string kinds;
    for (int i = 0; i < 20; ++i) {
      std::string said;
      std::string k = next(ws, &said);
      if (body) *body = said;
      kinds += k + (k == "error" ? "(" + said + ")" : "") + " ";
      if (k == kind || k.starts_with("read")) break;
    }
    return kinds;
  }
  static void say(net::WebSocket& ws, const std::string& text) {
    ASSERT_TRUE(ws.WriteText(Context::Background(), text));
  }
  bool logged(const std::string& tab, const std::string& line) {
    return WaitUntil([&] {
      auto lines = b_->consoleOf("th", tab);
      return lines && std::find(lines->begin(), lines->end(), line) != lines->end();
    });
  }

  std::unique_ptr<varnel::testing::FakeHub> hub_ = varnel::testing::FakeHub::Start();
  ScopedContext run_{WithCancel(Context::Background())};
  std::unique_ptr<ports::Tunnels> tunnels_;
};

TEST_F(ChromeLive, AViewerSeesTabsSizeAndOnePictureUntilItAcks) {
  Tab first = *b_->Open(ctx_, "th", url("/press"));
  auto ws = view("th", first.id, "v1");
  ASSERT_TRUE(ws);
  std::string body;
  EXPECT_EQ(next(*ws, &body), "tabs");
  EXPECT_NE(body.find("\"shown\":\"" + first.id + "\""), std::string::npos) << body;
  // The page's news may add tab lists before the size and the picture.
  std::string sized;
  std::string first_kinds;
  for (int i = 0; i < 20 && !first_kinds.ends_with("jpeg "); ++i) {
    std::string k = next(*ws, &body);
    if (k == "size") sized = body;
    first_kinds += k + " ";
  }
  EXPECT_TRUE(first_kinds.ends_with("size jpeg ")) << first_kinds;
  auto size = ParseJson(sized);
  ASSERT_TRUE(size && size->is_object()) << sized;
  EXPECT_GT(size->as_object().at("width").to_number<double>(), 500) << sized;
  EXPECT_GT(size->as_object().at("height").to_number<double>(), 500) << sized;
  // Never acknowledged: a watch of the same tab and a bad one answer, and
  // no second picture comes between them.
  say(*ws, R"({"type":"watch","id":")" + first.id + "\"}");
  say(*ws, R"({"type":"watch","id":"nope"})");
  // The page's own news may bring more tab lists meanwhile.
  std::string kinds = until(*ws, "error", &body);
  EXPECT_EQ(kinds.find("jpeg"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("tabs"), std::string::npos) << kinds;
  EXPECT_EQ(body, R"({"type":"error","message":"There is no such tab in this session."})");

  // A tab opened from the view is shown at once: its tabs, size, picture.
  say(*ws, R"({"type":"ack"})");
  say(*ws, R"({"type":"open","url":")" + url("/spin") + "\"}");
  kinds = until(*ws, "jpeg", &body);
  EXPECT_TRUE(kinds.ends_with("tabs size jpeg ")) << kinds;
  auto tabs = b_->Tabs("th");
  ASSERT_EQ(tabs.size(), 2u);
  // "watch" of the first again: tabs, size and a picture, though it looks
  // as it did.
  say(*ws, R"({"type":"ack"})");
  say(*ws, R"({"type":"watch","id":")" + first.id + "\"}");
  kinds = until(*ws, "jpeg");
  EXPECT_TRUE(kinds.ends_with("tabs size jpeg ")) << kinds;
}

TEST_F(ChromeLive, ADownTakesTheAgentsTabAndTheViewsEndLetsTheButtonGo) {
  Tab t = *b_->Open(ctx_, "th", url("/press"));
  ASSERT_TRUE(Page(*b_, "th", t.id).Wait(ctx_, "press here"));
  ASSERT_TRUE(b_->Act(ctx_, "th", t.id, [](const Context&) { return OkStatus(); }));
  ASSERT_EQ(b_->GetTab("th", t.id)->control, kAgent);
  auto ws = view("th", t.id, "v2");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(until(*ws, "jpeg").ends_with("size jpeg "));
  say(*ws, R"({"type":"mouse","event":"move","x":50,"y":50})");
  say(*ws, R"({"type":"mouse","event":"down","x":50,"y":50,"button":"left"})");
  ASSERT_TRUE(logged(t.id, "log: down 0"));
  EXPECT_EQ(b_->GetTab("th", t.id)->control, kPerson);
  // An agent's action is refused now.
  auto refused = b_->Act(ctx_, "th", t.id, [](const Context&) { return OkStatus(); });
  EXPECT_TRUE(!refused && Is(refused.error(), kErrPersonTook));
  // The viewer goes away holding the button: the page sees it let go.
  ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
  ASSERT_TRUE(ws->Close(c, net::kCloseNormal, ""));
  EXPECT_TRUE(logged(t.id, "log: up 0"));
  EXPECT_TRUE(WaitUntil([&] { return tunnels_->Lives() == 0; }));
  // Control stays with the person.
  EXPECT_EQ(b_->GetTab("th", t.id)->control, kPerson);
}

}  // namespace
}  // namespace varnel::desktop::browser
