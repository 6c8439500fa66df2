// The page operations against a real headless Chromium, through the Shell
// the shell's relay gives.
#include <gtest/gtest.h>

#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/browser/page.h"

namespace varnel::desktop::browser {
namespace {

using ChromePage = testchrome::WithChrome;

// The ref of the first line that contains `what`.
std::string refOf(const std::string& outline, const std::string& what) {
  // An empty string stands for text that is not in the outline, so a caller can assert on it and
  // print the outline.
  size_t at = outline.find(what);
  if (at == std::string::npos) return "";
  // The search starts at the match, so refs on earlier lines do not count. "[ref=" is five
  // characters long, hence both fives: `[ref=e12]` gives `e12`.
  size_t ref = outline.find("[ref=", at);
  return outline.substr(ref + 5, outline.find(']', ref) - ref - 5);
}

TEST_F(ChromePage, FormPostsToANewDocument) {
  Tab t = *b_->Open(ctx_, "th", url("/form"));
  EXPECT_EQ(t.url, "http://" + url("/form"));
  Page page(*b_, "th", t.id);
  ASSERT_TRUE(page.Wait(ctx_, "Pay"));
  std::string outline = *page.Snapshot(ctx_);
  EXPECT_NE(outline.find("- RootWebArea \"Shop\""), std::string::npos) << outline;
  const std::string field = refOf(outline, "textbox \"Name\"");
  const std::string button = refOf(outline, "button \"Pay\"");
  ASSERT_FALSE(field.empty()) << outline;
  ASSERT_FALSE(button.empty()) << outline;

  ASSERT_TRUE(page.TypeText(ctx_, field, "Ada", false, false));
  // The third argument is what differs from the call before: with it the new text takes the place
  // of "Ada". Otherwise the field would hold both words.
  ASSERT_TRUE(page.TypeText(ctx_, field, "Grace", true, false));
  // Evaluate answers with JSON, so a string comes back inside its quotes.
  EXPECT_EQ(*page.Evaluate(ctx_, "document.querySelector('input').value"), "\"Grace\"");

  Point mid = *page.Middle(ctx_, button);
  ASSERT_TRUE(page.Click(ctx_, 1, mid.x, mid.y));
  ASSERT_TRUE(page.Wait(ctx_, "Thank you"));
  std::string after = *page.Snapshot(ctx_);
  EXPECT_NE(after.find("\"Paid\""), std::string::npos) << after;
  EXPECT_NE(after.find("who=Grace"), std::string::npos) << after;
  // The ref was taken from the form's snapshot. The click has since loaded another document and a
  // newer snapshot was made, so the old ref must be refused, not matched to some element of the
  // new page.
  auto stale = page.Element(ctx_, button);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "browser: that ref is not from this page; take a new snapshot and use a ref from it");
  EXPECT_EQ(b_->GetTab("th", t.id)->url, "http://" + url("/paid"));
}

TEST_F(ChromePage, EvaluateCutsAndReportsExceptions) {
  Tab t = *b_->Open(ctx_, "th", "about:blank");
  Page page(*b_, "th", t.id);
  EXPECT_EQ(*page.Evaluate(ctx_, "({a: [1, 2.5, 'x']})"), R"({"a":[1,2.5,"x"]})");
  EXPECT_EQ(*page.Evaluate(ctx_, "undefined"), "undefined");
  std::string big = *page.Evaluate(ctx_, "'v'.repeat(70000)");
  // The value is 70,002 bytes as JSON, quotes included, so it passes the limit and is cut. The
  // next check shows that the start is what is kept.
  EXPECT_EQ(big.size(), kOutlineLimit + 22);
  EXPECT_EQ(big.substr(0, 2), "\"v");
  auto rejected = page.Evaluate(ctx_, "Promise.reject(new Error('nope'))");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(Is(rejected.error(), kErrPageError));
  // Compares just the 11 characters of "Error: nope", so whatever follows them in the message does
  // not matter.
  EXPECT_EQ(rejected.error().message().substr(0, 11), "Error: nope");

  // A promise that never settles: the call ends with its context and the
  // script is stopped, so the tab answers again.
  {
    // Derived from ctx_ but cancelled on its own: ctx_ stays usable for the calls after this
    // block.
    ScopedContext short_ctx(WithTimeout(ctx_, milliseconds(300)));
    auto hung = page.Evaluate(short_ctx, "new Promise(() => {})");
    ASSERT_FALSE(hung);
    EXPECT_TRUE(Is(hung.error(), kErrDeadlineExceeded));
  }
  EXPECT_EQ(*page.Evaluate(ctx_, "1+1"), "2");
  std::string jpeg = *page.Picture(ctx_);
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
}

TEST_F(ChromePage, LongOutlineIsCutAndConsoleKeepsTheLast100) {
  Tab t = *b_->Open(ctx_, "th", url("/long"));
  Page page(*b_, "th", t.id);
  // Waits for the last button, as a snapshot of a half-built page might stay under the limit and
  // not be cut.
  ASSERT_TRUE(page.Wait(ctx_, "Button number 1499 of many"));
  std::string outline = *page.Snapshot(ctx_);
  EXPECT_TRUE(outline.ends_with(kOutlineCut));
  EXPECT_LE(outline.size(), kOutlineLimit + 42);
  EXPECT_TRUE(page.Element(ctx_, refOf(outline, "\"Button number 0 of many\"")));

  Tab logs = *b_->Open(ctx_, "th", url("/console"));
  Page log_page(*b_, "th", logs.id);
  ASSERT_TRUE(log_page.Wait(ctx_, "logged"));
  // The word on the page can show before the console events have come through the DevTools
  // connection, so this waits for the last line itself.
  ASSERT_TRUE(log_page.Poll(ctx_, [&](const Context&) -> Result<bool> {
    auto lines = TRY(b_->consoleOf("th", logs.id));
    return !lines.empty() && lines.back() == "log: line 149";
  }));
  auto lines = *b_->consoleOf("th", logs.id);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "log: line 50");
}

}  // namespace
}  // namespace varnel::desktop::browser
