// Picking and mark-up in a real headless Chromium, through the window's
// pick routes, with the person's presses and keys sent as trusted input.
#include <future>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/pagepick/pick.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/net/http.h"
#include "testing/png_facts.h"

namespace varnel::desktop::browser {
namespace {

using varnel::testing::WaitUntil;

constexpr uint32_t kMaskPixel = 0x2b2f3aff;
// The Shift bit of the DevTools input modifiers, where Alt is 1, Control 2 and Meta 4.
constexpr int kShift = 8;

// Serves the browser's routes from a real HTTP server, so that a pick is asked for as the window
// asks for it. A test posts the route in the background, waits with picking() until the page is
// listening, sends the input through the shell and then reads the answer from the future.
class ChromePick : public testchrome::WithChrome {
 protected:
  void SetUp() override {
    WithChrome::SetUp();
    // A skip or a fatal failure in the base returns from the base's SetUp alone; without this
    // check the code below would go on and use a null b_.
    if (IsSkipped() || HasFatalFailure()) return;
    // A second server on another port gives the page a frame of another origin.
    other_ = ServePages();
    ASSERT_TRUE(other_);
    router_ = std::make_shared<net::Router>();
    b_->Routes(*router_);
    // Port 0 lets the system choose a free port. The handler holds its own shared pointer to the
    // router, so the router lives as long as the handler does.
    auto w =
        net::HttpServer::Listen("127.0.0.1", 0, [r = router_](net::Exchange& ex) { ex.Serve(*r, 64 << 10); });
    ASSERT_TRUE(w);
    window_ = std::move(*w);
  }

  // Opens the page and waits for it to be ready to pick.
  std::string open(const std::string& path, const std::string& ready) {
    Tab t = *b_->Open(ctx_, "th", url(path));
    // The tab id is returned even when the wait fails; the failure is recorded with the path and
    // the test goes on.
    EXPECT_TRUE(WaitUntil([&] { return eval(t.id, ready) == "true"; })) << path;
    return t.id;
  }
  // Evaluates straight through the shell, beside the Page class. The answer is the value's JSON
  // text, so a boolean reads "true" and a string keeps its quotes. A failed call, or a result
  // without a value such as undefined, gives "", which is why callers write `!!` before what they
  // test.
  std::string eval(const std::string& tab, const std::string& expr) {
    RawJson out;
    if (!shell_->CDP(
            ctx_, tab, "Runtime.evaluate",
            RawJson{R"({"returnByValue":true,"expression":)" + testchrome::ChromeShell::Quoted(expr) + "}"},
            &out))
      return "";
    auto v = ParseJson(out.text);
    if (!v || !v->is_object()) return "";
    const auto* r = v->as_object().if_contains("result");
    const auto* val = r && r->is_object() ? r->as_object().if_contains("value") : nullptr;
    return val ? boost::json::serialize(*val) : "";
  }
  // A route's answer, run in the background while the test acts as the
  // person.
  std::future<net::HttpResponse> route(const std::string& name, const std::string& body) {
    // The address is built here, on the test's thread, and copied into the task together with the
    // body, so the task does not touch the fixture.
    const std::string address =
        "http://127.0.0.1:" + std::to_string(window_->Port()) + "/desktop/api/browser/" + name;
    // The async policy is needed: a deferred task would not post until get(), after the clicks it
    // is meant to answer. The future also waits for the task when it is destroyed, so an early
    // return from a test blocks until the request ends.
    return std::async(std::launch::async, [address, body] {
      net::HttpClient http({.timeout = seconds(120)});
      auto r = http.Do(Context::Background(), {.method = "POST",
                                               .url = address,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = body});
      // Status 0 marks a request that got no HTTP answer. The error's words go in the body, where
      // the assertions on the status print them.
      return r ? *r : net::HttpResponse{.status = 0, .body = r.error().message()};
    });
  }
  // Has to come before any input: a press sent while the pick is not yet installed would go to the
  // page itself.
  void picking(const std::string& tab) {
    ASSERT_TRUE(WaitUntil([&] { return eval(tab, "!!window.__varnelPick") == "true"; }));
  }
  void mouse(const std::string& tab, const std::string& type, int x, int y, int modifiers = 0,
             bool held = false) {
    // `button` names the button that changed or is held, and `buttons` is the set held, 1 for
    // left. A plain move gives none, 0 and click count 0; a move while dragging gives left, 1 and
    // 0; a press gives left, 1 and 1; a release gives left, 0 and 1. Doubled braces are literal
    // ones for fmt.
    ASSERT_TRUE(shell_->CDP(
        ctx_, tab, "Input.dispatchMouseEvent",
        RawJson{fmt::format(R"({{"type":"{}","x":{},"y":{},"modifiers":{},"button":"{}",)"
                            R"("buttons":{},"clickCount":{}}})",
                            type, x, y, modifiers, type == "mouseMoved" && !held ? "none" : "left",
                            held ? 1 : 0, type == "mouseMoved" ? 0 : 1)},
        nullptr));
  }
  void click(const std::string& tab, int x, int y, int modifiers = 0) {
    // The pointer is moved there first, as a real one would be, so the page has seen it arrive
    // before the press.
    mouse(tab, "mouseMoved", x, y, modifiers);
    mouse(tab, "mousePressed", x, y, modifiers, true);
    mouse(tab, "mouseReleased", x, y, modifiers);
  }
  void drag(const std::string& tab, int x1, int y1, int x2, int y2) {
    mouse(tab, "mouseMoved", x1, y1);
    mouse(tab, "mousePressed", x1, y1, 0, true);
    // A stop halfway with the button held makes this a movement and not a jump: from 500,400 to
    // 600,450 it passes 550,425.
    mouse(tab, "mouseMoved", (x1 + x2) / 2, (y1 + y2) / 2, 0, true);
    mouse(tab, "mouseMoved", x2, y2, 0, true);
    mouse(tab, "mouseReleased", x2, y2);
  }
  void key(const std::string& tab, const std::string& name, int code) {
    // The one name is sent both as key and as code, and `code` is the Windows virtual key code,
    // such as 27 for Escape.
    for (const char* type : {"rawKeyDown", "keyUp"}) {
      ASSERT_TRUE(shell_->CDP(
          ctx_, tab, "Input.dispatchKeyEvent",
          RawJson{fmt::format(R"({{"type":"{}","key":"{}","code":"{}","windowsVirtualKeyCode":{}}})", type,
                              name, name, code)},
          nullptr));
    }
  }
  static boost::json::object answerOf(const net::HttpResponse& r) {
    // A body that is not a JSON object gives an empty object, so later str() checks fail by
    // comparison.
    auto v = ParseJson(r.body);
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }
  // Gives "" for a missing key and for a value that is not a string. A check against "" therefore
  // cannot tell an absent field from an empty one; use contains() for that.
  static std::string str(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // The answer's picture and the clip it was taken from.
  static std::string pictureOf(const boost::json::object& a) {
    // A missing image, or data that is not Base64, gives "", which the PNG size check that follows
    // then refuses.
    const auto* img = a.if_contains("image");
    if (!img || !img->is_object()) return "";
    auto png = Base64Decode(str(img->as_object(), "data"));
    return png ? *png : "";
  }

  std::unique_ptr<net::HttpServer> other_;
  std::shared_ptr<net::Router> router_;
  // This class's members are destroyed before those of the base, so the server goes before the b_
  // that its routes call.
  std::unique_ptr<net::HttpServer> window_;
  // The page is given the other server's port, from which it loads its second frame.
  std::string pick_page() { return "/pick?other=" + std::to_string(other_->Port()); }
  // Both frames must be there and loaded: one from the page's own origin and one from the other
  // server.
  static constexpr char kFramesReady[] = "document.readyState === 'complete' && frames.length === 2";
};

// A single pick ends with the first plain click and cleans up after itself, with no cancel from
// the window.
TEST_F(ChromePick, AClickAnswersPickedWithoutAPicture) {
  const std::string tab = open(pick_page(), kFramesReady);
  auto answer = route("pick", R"({"thread":"th","id":")" + tab + R"("})");
  picking(tab);
  // The page never sees the pick's own presses.
  ASSERT_EQ(eval(tab, "document.getElementById('pay').onclick = () => { window.paid = true }, true"), "true");
  // This lands on the button that was just given a handler. Had the press reached the page, the
  // handler would have set window.paid, which is checked below.
  click(tab, 300, 35);
  net::HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = answerOf(r);
  EXPECT_EQ(str(a, "url"), "http://" + url(pick_page()));
  EXPECT_EQ(str(a, "title"), "Pick");
  EXPECT_EQ(str(a, "selector"), "#pay");
  EXPECT_EQ(str(a, "tag"), "button");
  EXPECT_EQ(str(a, "text"), "Pay");
  // The generated class is there in the page, but never in a selector.
  EXPECT_NE(str(a, "html").find("css-1x2y3z"), std::string::npos);
  // Neither field is sent for a single pick; the tests below find `kind` in the answers with
  // several elements and in a mark-up.
  EXPECT_FALSE(a.contains("image"));
  EXPECT_FALSE(a.contains("kind"));
  EXPECT_EQ(eval(tab, "!!window.paid"), "false");
  EXPECT_EQ(eval(tab, "!!window.__varnelPick || !!document.querySelector('varnel-pick')"), "false");
  // Input sent for a pick leaves the tab with the person.
  EXPECT_EQ(b_->GetTab("th", tab)->control, kPerson);
}

// Shift-click toggles an element and a plain click adds one and ends the pick. Four clicks thus
// leave two elements: the password field, and the text field, since the text area was added and
// taken out again.
TEST_F(ChromePick, ShiftClicksThenAClickGiveElementsWithTheFieldsMasked) {
  const std::string tab = open(pick_page(), kFramesReady);
  auto answer = route("pick", R"({"thread":"th","id":")" + tab + R"(","multi":true})");
  picking(tab);
  click(tab, 120, 35, kShift);  // the password field
  click(tab, 300, 85, kShift);  // the text area
  click(tab, 300, 85, kShift);  // ... taken back
  click(tab, 120, 85);          // the text field, and the end
  net::HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = answerOf(r);
  EXPECT_EQ(str(a, "kind"), "elements");
  ASSERT_EQ(a.at("elements").as_array().size(), 2u) << r.body;
  const auto& pw = a.at("elements").as_array()[0].as_object();
  const auto& q = a.at("elements").as_array()[1].as_object();
  // The password field's markup is reduced to its type: even the id is gone, though the selector
  // still names it. The ordinary text field below keeps its attributes.
  EXPECT_EQ(str(pw, "html"), R"(<input type="password">)");
  EXPECT_EQ(str(pw, "text"), "");
  EXPECT_EQ(str(pw, "selector"), "#pw");
  EXPECT_TRUE(str(q, "html").starts_with(R"(<input id="q" class="at" type="text" name="q" style=")"))
      << str(q, "html");
  EXPECT_NE(str(q, "styles").find("position: absolute"), std::string::npos) << str(q, "styles");
  // The picture shows both fields under the mask.
  std::string png = pictureOf(a);
  auto size = varnel::testing::ReadPngSize(png);
  ASSERT_TRUE(size) << r.body.substr(0, 300);
  // A rect that cannot be decoded becomes an empty one, and the size comparison below then fails.
  auto rectOf = [](const boost::json::object& e) {
    auto rect = DecodeJson<pagepick::Rect>(boost::json::serialize(e.at("rect")));
    return rect ? *rect : pagepick::Rect{};
  };
  // Works out the expected crop with the product's own function. The bounds of 1e9 are far beyond
  // the page, so they do not trim the crop, and the picture must have exactly its size.
  pagepick::Crop clip = pagepick::cropOf({rectOf(pw), rectOf(q)}, 1e9, 1e9);
  EXPECT_EQ(size->width, clip.width);
  EXPECT_EQ(size->height, clip.height);
  // The clicks are in page coordinates and the picture starts at the clip's corner, so the corner
  // is subtracted: with a clip starting at x 20, page x 120 would be column 100.
  EXPECT_EQ(varnel::testing::PngPixel(png, 120 - clip.x, 35 - clip.y), kMaskPixel);
  EXPECT_EQ(varnel::testing::PngPixel(png, 120 - clip.x, 85 - clip.y), kMaskPixel);
  // The outlines stay while the pick is held; the masks went with the
  // picture, and the window's cancel ends the rest.
  EXPECT_EQ(eval(tab, "!!window.__varnelPick && !!document.querySelector('varnel-pick')"), "true");
  // get() waits for the answer, so the cancel has been carried out before the page is looked at
  // again.
  EXPECT_EQ(route("pick/cancel", R"({"thread":"th","id":")" + tab + R"("})").get().status, 204);
  EXPECT_EQ(eval(tab, "!!window.__varnelPick || !!document.querySelector('varnel-pick')"), "false");
}

TEST_F(ChromePick, EscapeEndsWithNothingAndAnEleventhShiftClickAddsNothing) {
  const std::string tab = open(pick_page(), kFramesReady);
  auto escaped = route("pick", R"({"thread":"th","id":")" + tab + R"(","multi":true})");
  picking(tab);
  click(tab, 120, 35, kShift);
  // Escape drops the element already chosen: the answer is 204 with an empty body, not a list of
  // one.
  key(tab, "Escape", 27);
  net::HttpResponse e = escaped.get();
  EXPECT_EQ(e.status, 204) << e.body;
  EXPECT_EQ(e.body, "");

  // The same tab can be picked again straight away, with no cancel after Escape.
  auto answer = route("pick", R"({"thread":"th","id":")" + tab + R"(","multi":true})");
  picking(tab);
  // The boxes are 50 px apart, from x 40 to x 540. The eleventh click, at 540, comes when ten are
  // already held.
  for (int i = 0; i < 11; ++i) click(tab, 40 + 50 * i, 145, kShift);
  // Enter ends the pick without adding an element, where a plain click would add the one under it.
  key(tab, "Enter", 13);
  net::HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = answerOf(r);
  const auto& elements = a.at("elements").as_array();
  ASSERT_EQ(elements.size(), 10u);
  EXPECT_EQ(str(elements[0].as_object(), "text"), "box 0");
  // The first ten are kept in the order of the clicks; the extra one did not push out an older
  // one.
  EXPECT_EQ(str(elements[9].as_object(), "text"), "box 9");
  // Generated class names never reach a selector.
  for (const auto& el : elements) {
    EXPECT_EQ(str(el.as_object(), "selector").find("Button_primary"), std::string::npos)
        << str(el.as_object(), "selector");
  }
  EXPECT_EQ(route("pick/cancel", R"({"thread":"th","id":")" + tab + R"("})").get().status, 204);
}

// Three drags are made and two become marks. The picture is then probed at fixed places for what
// must be covered and what must stay visible.
TEST_F(ChromePick, AMarkupMasksFieldsInFramesAndTheOtherSitesFrame) {
  const std::string tab = open(pick_page(), kFramesReady);
  auto answer = route("markup", R"({"thread":"th","id":")" + tab + R"("})");
  picking(tab);
  drag(tab, 500, 400, 600, 450);
  // 3 px across and 4 px down is a distance of 5 px.
  drag(tab, 500, 500, 503, 504);  // 5 px: no mark
  // Switches from the box, the tool at the start, to the arrow for the next drag.
  key(tab, "a", 65);
  drag(tab, 100, 400, 200, 500);
  key(tab, "Enter", 13);
  net::HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  auto a = answerOf(r);
  EXPECT_EQ(str(a, "kind"), "markup");
  EXPECT_TRUE(a.at("elements").as_array().empty());
  const auto& marks = a.at("marks").as_array();
  ASSERT_EQ(marks.size(), 2u) << r.body.substr(0, 500);
  // The numbers are those of the first drag, in the order it was made: start, then end.
  EXPECT_EQ(boost::json::serialize(marks[0]), R"({"kind":"box","x1":500,"y1":400,"x2":600,"y2":450})");
  EXPECT_EQ(str(marks[1].as_object(), "kind"), "arrow");
  std::string png = pictureOf(a);
  ASSERT_TRUE(varnel::testing::ReadPngSize(png));
  // The field inside this origin's frame, at its place in the window, and
  // the other site's frame whole.
  EXPECT_EQ(varnel::testing::PngPixel(png, 20 + 10 + 50, 200 + 10 + 15), kMaskPixel);
  // The sums are the frame's corner plus an offset inside it, here 450,290. The picture is the
  // whole window, so no clip is subtracted as in the element pick.
  EXPECT_EQ(varnel::testing::PngPixel(png, 260 + 190, 200 + 90), kMaskPixel);
  // A white pixel at 170,280 shows that in the frame of the page's own origin just the field is
  // covered and not the whole frame.
  EXPECT_EQ(varnel::testing::PngPixel(png, 20 + 150, 200 + 80), 0xffffffffu);  // the frame's page
  EXPECT_EQ(route("pick/cancel", R"({"thread":"th","id":")" + tab + R"("})").get().status, 204);
}

TEST_F(ChromePick, AReactElementNamesItsComponentAndItsMappedSource) {
  const std::string tab = open("/react", "document.readyState === 'complete'");
  auto answer = route("pick", R"({"thread":"th","id":")" + tab + R"("})");
  picking(tab);
  click(tab, 60, 35);
  net::HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = answerOf(r);
  EXPECT_EQ(str(a, "selector"), "button.go");
  EXPECT_EQ(str(a, "component"), "Button");
  // The owners run from the nearest component outwards. The `j` delimiter is needed because
  // `Memo(Card)"` holds the two characters that would end a plain raw string.
  EXPECT_EQ(boost::json::serialize(a.at("owners")), R"j(["Button","Memo(Card)","App"])j");
  EXPECT_EQ(boost::json::serialize(a.at("source")), R"({"file":"src/Button.jsx","line":12,"column":5})");
}

TEST_F(ChromePick, TheRoutesAnswersForClosedTabsAndBadBodies) {
  const std::string tab = open(pick_page(), kFramesReady);
  ASSERT_TRUE(b_->Close("th", tab));
  // Read after the close, so that the comparison below covers the cancel alone.
  const int before = shell_->Calls();
  EXPECT_EQ(route("pick/cancel", R"({"thread":"th","id":")" + tab + R"("})").get().status, 204);
  // Cancelling on a closed tab succeeds without sending the page a single command.
  EXPECT_EQ(shell_->Calls(), before);
  net::HttpResponse closed = route("pick", R"({"thread":"th","id":")" + tab + R"("})").get();
  // Starting a pick on the same closed tab is an error, unlike cancelling one.
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body, "{\"error\":{\"message\":\"This tab is closed.\"}}\n");
  net::HttpResponse bad = route("markup", "{\"thread\":").get();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":{\"message\":\"The request could not be read.\"}}\n");
}

}  // namespace
}  // namespace varnel::desktop::browser
