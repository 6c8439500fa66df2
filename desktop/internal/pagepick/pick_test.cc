/*
 * Checks the picking code without a browser: the crop and the expression as plain calls, the JSON
 * as exact text, and RunPick's error mapping through a small PickTabs class. That class fails each
 * command with the error stored in it, so a test sets answer before calling RunPick.
 */
#include "desktop/internal/pagepick/pick.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json.h"

namespace varnel::desktop::pagepick {
namespace {

TEST(Pick, CropOf) {
  struct Case {
    std::vector<Rect> rects;
    double x, y, w, h;
  };
  // Rows are the rectangles, then the expected x, y, width and height in a viewport of 1000 by
  // 800. In the third row the widened box runs from -7 to 1112 across and is clamped on both
  // sides.
  const std::vector<Case> cases = {
      {{{100, 100, 50, 20}}, 88, 88, 74, 44},
      {{}, 0, 0, 1000, 800},
      {{{5, 5, 10, 10}, {900, 700, 200, 200}}, 0, 0, 1000, 800},
      {{{2000, 2000, 10, 10}}, 0, 0, 1000, 800},  // wholly outside
  };
  for (const Case& c : cases) {
    Crop got = cropOf(c.rects, 1000, 800);
    EXPECT_EQ(got.x, c.x);
    EXPECT_EQ(got.y, c.y);
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
  }
  EXPECT_EQ(pickExpression("function(m){}", "single"), "(function(m){})(\"single\")");
}

TEST(Pick, AnswerAndPickedCarryTheirFieldsAtTheTop) {
  Answer a{.pick = Pick{.kind = "elements",
                        .url = "https://a.test/",
                        .title = "A",
                        .elements = {Element{.selector = "#x", .tag = "div"}}},
           .image = Image{.data = Bytes(std::string("png")), .width = 2, .height = 1}};
  // cG5n is the Base64 form of the three bytes png. The unset source appears as null, while the
  // empty note, frame and screenshot leave no key.
  EXPECT_EQ(
      a.JSON(),
      R"({"kind":"elements","url":"https://a.test/","title":"A","viewport":{"width":0,"height":0},)"
      R"("elements":[{"selector":"#x","path":"","tag":"div","html":"","text":"",)"
      R"("rect":{"x":0,"y":0,"width":0,"height":0},"styles":"","component":"","owners":[],"source":null}],)"
      R"("marks":[],"image":{"data":"cG5n","width":2,"height":1,"type":"image/png"}})");
  // The element's fields follow title at the same level, and the image is not carried over.
  EXPECT_EQ(Picked::Of(a).JSON(),
            R"({"url":"https://a.test/","title":"A","selector":"#x","path":"","tag":"div","html":"",)"
            R"("text":"","rect":{"x":0,"y":0,"width":0,"height":0},"styles":"","component":"","owners":[],)"
            R"("source":null})");
}

// The window going away while the person picks is the window's error, not
// a pick without an element; any other failure of the page is.
class goneTabs : public PickTabs {
 public:
  Error answer;
  // The tab is reported as present throughout, so the outcome rests on Passed.
  Status Has(const std::string&, const std::string&) override { return OkStatus(); }
  bool Passed(const Error& err) override { return Is(err, kGone); }
  void PersonActed(const std::string&) override {}
  Result<RawJson> CDP(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail(answer);
  }
  static inline const Error kGone = Error::Sentinel("browser: the window went");
};

TEST(Pick, TheWindowsOwnErrorsPassAndOthersEndThePick) {
  goneTabs tabs;
  tabs.answer = goneTabs::kGone;
  auto gone = RunPick(Context::Background(), tabs, "function(m){}", "th", "t", "single");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), goneTabs::kGone));
  tabs.answer = Error("cdp: the page crashed");
  auto ended = RunPick(Context::Background(), tabs, "function(m){}", "th", "t", "single");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), kErrPickEnded));
}

}  // namespace
}  // namespace varnel::desktop::pagepick
