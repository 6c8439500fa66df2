/*
 * Drives Page and Browser against a RecordedShell: a test sets the protocol answers, calls a Page
 * method, then compares the returned text, the error message or the exact list of commands sent. A
 * Snapshot has to come before calls that take a ref, since the refs it hands out are the ones
 * Element, TypeText and Middle accept, and only while the page's loader id stays the same. The
 * node and tree helpers build the accessibility JSON that Snapshot and Wait read. The backoff test
 * runs on a FakeClock, so its pauses take no real time.
 */
#include "desktop/internal/browser/page.h"

#include <gtest/gtest.h>

#include "desktop/internal/browser/recorded_test.h"
#include "internal/base/random.h"

namespace varnel::desktop::browser {
namespace {

// The members build on each other in this order: the shell goes into the Browser's options, and
// Open runs while the members are set up. new_id gives the constant "T", which is how page can
// name the tab without asking for its id.
struct Rig {
  std::shared_ptr<RecordedShell> shell = std::make_shared<RecordedShell>();
  Browser b{Options{.shell = shell, .new_id = [] { return std::string("T"); }}};
  Context bg = Context::Background();
  Tab tab = *b.Open(bg, "a", "about:blank");
  Page page{b, "a", "T"};
  // Runs after the tab is open. Loader id L1 stands for the current document until a test sets
  // another answer, and Forget drops what opening recorded, so Calls() starts with the test's own
  // commands.
  Rig() {
    shell->Answer("Page.getFrameTree", R"({"frameTree":{"frame":{"url":"http://x/","loaderId":"L1"}}})");
    shell->Forget();
  }
};

// The strings are pasted into the JSON as they are, so an id, role or name must hold no quote or
// backslash. A backend id of 0 marks a node that gets no ref in the outline.
std::string node(std::string id, std::string parent, std::vector<std::string> kids, std::string role,
                 std::string name = "", int64_t backend = 0, bool ignored = false) {
  std::string k;
  // An empty k means the first child, which gets no comma: {"2", "3"} becomes "2","3".
  for (auto& c : kids) k += (k.empty() ? "\"" : ",\"") + c + "\"";
  return R"({"nodeId":")" + id + R"(","parentId":")" + parent + R"(","childIds":[)" + k +
         R"(],"role":{"value":")" + role + R"("},"name":{"value":")" + name + R"("},"backendDOMNodeId":)" +
         std::to_string(backend) + R"(,"ignored":)" + (ignored ? "true" : "false") + "}";
}

std::string tree(const std::vector<std::string>& nodes) {
  std::string s = R"({"nodes":[)";
  for (size_t i = 0; i < nodes.size(); ++i) s += (i ? "," : "") + nodes[i];
  return s + "]}";
}

// The cases sit on both edges of plain notation: 999999 and 0.0001 are written out, while 1e6 and
// 0.00001 switch to an exponent of at least two digits. Digits are kept as far as the double needs
// them, so 1234567 becomes 1.234567e+06 with nothing rounded off.
TEST(PageText, Numbers) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{0, "0"},
               {5, "5"},
               {-2.5, "-2.5"},
               {1e6, "1e+06"},
               {999999, "999999"},
               {123456, "123456"},
               {1234567, "1.234567e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {1.5e-5, "1.5e-05"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1e100, "1e+100"},
               {0.30000000000000004, "0.30000000000000004"}};
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.d), c.want) << c.d;
  AxValue v;
  EXPECT_EQ(v.String(), "");
  v.value = true;
  EXPECT_EQ(v.String(), "true");
  // An integer takes the same number form as a double, hence 1e+06 and not 1000000.
  v.value = 1000000;
  EXPECT_EQ(v.String(), "1e+06");
  v.value = "text";
  EXPECT_EQ(v.String(), "text");
}

TEST(PageText, Quote) {
  EXPECT_EQ(QuoteText("Pay"), "\"Pay\"");
  EXPECT_EQ(QuoteText("a\nb\t\"c\\"), R"("a\nb\t\"c\\")");
  // The wanted text is a raw string: a byte that is not valid UTF-8 comes back as a backslash, an
  // x and two hex digits.
  EXPECT_EQ(QuoteText("\xff"), R"("\xff")");
  // A printable letter stays as it is, while the invisible zero-width space is escaped so that a
  // reader can see it.
  EXPECT_EQ(QuoteText("\u00e9\u200b"), "\"\u00e9\\u200b\"");
  EXPECT_EQ(QuoteText(std::string(300, 'a')), "\"" + std::string(300, 'a') + "\"");
  EXPECT_EQ(QuoteText(std::string(301, 'a')), "\"" + std::string(300, 'a') + "\u2026\"");
  // The limit of 300 counts characters, not bytes: each of these letters takes two bytes, so 301
  // of them are cut to 600 bytes plus the ellipsis.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  EXPECT_EQ(QuoteText(wide), "\"" + wide.substr(0, 600) + "\u2026\"");
}

TEST(PageOutline, OrderFilterAndIndent) {
  Rig r;
  // A deep chain, quiet nodes that add no depth, an orphan and a cycle.
  std::vector<std::string> nodes = {
      node("1", "", {"2", "3"}, "RootWebArea", "Shop", 1),
      node("2", "1", {"4"}, "generic"),  // hidden: its child moves up
      node("4", "2", {}, "button", "Pay", 15),
      node("3", "1", {"5", "6"}, "generic", "Named box"),
      node("5", "3", {}, "InlineTextBox", "never"),
      node("6", "3", {}, "StaticText", "hidden", 0, true),
      node("7", "gone", {}, "link", "Orphan", 20),
      node("8", "9", {"9"}, "heading", "Loop A"),
      node("9", "8", {"8"}, "heading", "Loop B"),
  };
  std::string prev = "1";
  // d0 names a parent that is not in the list, so the chain starts at the left margin, and each
  // later node sits one level deeper, down to d24.
  for (int d = 0; d < 25; ++d) {
    std::string id = "d" + std::to_string(d);
    nodes.push_back(
        node(id, d == 0 ? "nobody" : "d" + std::to_string(d - 1),
             d < 24 ? std::vector<std::string>{"d" + std::to_string(d + 1)} : std::vector<std::string>{},
             "group", "", 0));
  }
  r.shell->Answer("Accessibility.getFullAXTree", tree(nodes));
  std::string text = *r.page.Snapshot(r.bg);
  std::vector<std::string> lines;
  // Relies on every line, the last one included, ending in a newline, as the next search starts at
  // nl + 1.
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Six single lines and the 25 of the chain. Nodes 2, 5 and 6 print nothing: a generic with no
  // name, an InlineTextBox and an ignored node.
  ASSERT_GE(lines.size(), 6u + 25u);
  EXPECT_EQ(lines[0], "- RootWebArea \"Shop\" [ref=e1]");
  EXPECT_EQ(lines[1], "  - button \"Pay\" [ref=e15]");
  EXPECT_EQ(lines[2], "  - generic \"Named box\"");
  EXPECT_EQ(lines[3], "- link \"Orphan\" [ref=e20]");
  EXPECT_EQ(lines[4].substr(0, 11), "- group");
  EXPECT_EQ(lines[4 + 20], std::string(40, ' ') + "- group");
  EXPECT_EQ(lines[4 + 24], std::string(40, ' ') + "- group");
  // The loop prints after the chain although it stands earlier in the input. Each of its nodes has
  // a parent in the list, so neither is a root, and 9 is not followed back to 8.
  EXPECT_EQ(lines[29], "- heading \"Loop A\"");
  EXPECT_EQ(lines[30], "  - heading \"Loop B\"");
  // The document's loader id is read ahead of the tree, and nothing else is sent.
  EXPECT_EQ(r.shell->Calls(),
            (std::vector<std::string>{"Page.getFrameTree {}", "Accessibility.getFullAXTree {}"}));
  auto [loader, refs] = r.b.seenIn("a", "T");
  EXPECT_EQ(loader, "L1");
  // The backend ids of the printed nodes; "Named box" is printed but has id 0, so it adds none.
  EXPECT_EQ(refs, (std::set<int64_t>{1, 15, 20}));
}

TEST(PageOutline, CutAndRefs) {
  Rig r;
  // Holds the root's place at the front; the real root is written below, once the loop has
  // gathered all its child ids.
  std::vector<std::string> nodes = {node("r", "", {}, "RootWebArea", "", 0)};
  std::string kids;
  // A button line with a four-digit ref takes 56 bytes, so 3000 of them run well past the limit.
  for (int i = 1; i <= 3000; ++i) {
    nodes.push_back(node("n" + std::to_string(i), "r", {}, "button", std::string(30, 'b'), i));
    kids += (i > 1 ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  }
  nodes[0] = R"({"nodeId":"r","childIds":[)" + kids + R"(],"role":{"value":"RootWebArea"}})";
  r.shell->Answer("Accessibility.getFullAXTree", tree(nodes));
  std::string text = *r.page.Snapshot(r.bg);
  EXPECT_TRUE(text.ends_with(kOutlineCut));
  EXPECT_LE(text.size(), kOutlineLimit + 42);
  // Ties the 42 in the bound above to the byte length of the cut marker.
  EXPECT_EQ(std::string_view(kOutlineCut).size(), 42u);
  auto [loader, refs] = r.b.seenIn("a", "T");
  // The set is ordered and the buttons' ids rise in page order, so the greatest ref belongs to the
  // last button printed. It stays below 3000 because buttons behind the cut leave no ref.
  const int64_t last = *refs.rbegin();
  EXPECT_LT(last, 3000);
  EXPECT_TRUE(r.page.Element(r.bg, "e" + std::to_string(last)));
  // A plus sign before the number is accepted and reads as e1.
  EXPECT_TRUE(r.page.Element(r.bg, "e+1"));
  // The first one names a button that is in the tree but fell behind the cut; the others are
  // malformed: no letter, no number, another letter, trailing text and a negative number.
  for (std::string bad : {"e" + std::to_string(last + 1), std::string("15"), std::string("e"),
                          std::string("x1"), std::string("e1x"), std::string("e-1")}) {
    auto got = r.page.Element(r.bg, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "browser: that ref is not from this page; take a new snapshot and use a ref from it");
  }
  // A new document refuses every earlier ref.
  r.shell->Answer("Page.getFrameTree", R"({"frameTree":{"frame":{"loaderId":"L2"}}})");
  // Element asks for the frame tree again, and L2 does not match the L1 stored with the snapshot's
  // refs.
  EXPECT_FALSE(r.page.Element(r.bg, "e1"));
}

TEST(PageInput, CommandSequences) {
  Rig r;
  r.shell->Answer("Accessibility.getFullAXTree", tree({node("1", "", {}, "textbox", "Name", 7)}));
  // Without this snapshot e7 would be refused before any input command is sent.
  ASSERT_TRUE(r.page.Snapshot(r.bg));
  // The corners are (10,20), (30,20), (30,40) and (10,40), so the middle the last case expects is
  // 20, 30.
  r.shell->Answer("DOM.getBoxModel", R"({"model":{"content":[10,20,30,20,30,40,10,40]}})");
  // A double click moves the mouse once, then sends two press and release pairs with clickCount 1
  // and 2. In TypeText the first flag selects the old text, so that inserting an empty text clears
  // the field; the second presses Enter, and with nothing to clear or type no insertText is sent.
  // Only keyDown carries text, and Tab has none.
  struct Case {
    std::function<Status()> run;
    std::vector<std::string> want;
  } cases[] = {
      {[&] { return r.page.Click(r.bg, 2, 5, 6); },
       {R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":5,"y":6})",
        R"(Input.dispatchMouseEvent {"type":"mousePressed","x":5,"y":6,"button":"left","clickCount":1})",
        R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":5,"y":6,"button":"left","clickCount":1})",
        R"(Input.dispatchMouseEvent {"type":"mousePressed","x":5,"y":6,"button":"left","clickCount":2})",
        R"(Input.dispatchMouseEvent {"type":"mouseReleased","x":5,"y":6,"button":"left","clickCount":2})"}},
      {[&] { return r.page.TypeText(r.bg, "e7", "", true, false); },
       {"Page.getFrameTree {}", R"(DOM.scrollIntoViewIfNeeded {"backendNodeId":7})",
        R"(DOM.focus {"backendNodeId":7})",
        R"(Input.dispatchKeyEvent {"type":"keyDown","commands":["selectAll"]})",
        R"(Input.dispatchKeyEvent {"type":"keyUp","commands":["selectAll"]})",
        R"(Input.insertText {"text":""})"}},
      {[&] { return r.page.TypeText(r.bg, "e7", "", false, true); },
       {"Page.getFrameTree {}", R"(DOM.scrollIntoViewIfNeeded {"backendNodeId":7})",
        R"(DOM.focus {"backendNodeId":7})",
        R"(Input.dispatchKeyEvent {"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"text":"\r"})",
        R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13})"}},
      {[&] { return r.page.Press(r.bg, "a"); },
       {R"(Input.dispatchKeyEvent {"type":"keyDown","key":"a","text":"a"})",
        R"(Input.dispatchKeyEvent {"type":"keyUp","key":"a"})"}},
      {[&] { return r.page.Press(r.bg, "Tab"); },
       {R"(Input.dispatchKeyEvent {"type":"keyDown","key":"Tab","code":"Tab","windowsVirtualKeyCode":9})",
        R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Tab","code":"Tab","windowsVirtualKeyCode":9})"}},
      {[&] { return r.page.Press(r.bg, "F5"); }, {}},
      {[&]() -> Status {
         Point p = TRY(r.page.Middle(r.bg, "e7"));
         EXPECT_EQ(p.x, 20);
         EXPECT_EQ(p.y, 30);
         return OkStatus();
       },
       {"Page.getFrameTree {}", R"(DOM.scrollIntoViewIfNeeded {"backendNodeId":7})",
        R"(DOM.getBoxModel {"backendNodeId":7})"}},
  };
  for (Case& c : cases) {
    // Clears the calls but not the answers, so each list holds one case's commands. The status is
    // dropped because the F5 case fails by design: its empty list shows that an unknown key sends
    // nothing.
    r.shell->Forget();
    (void)c.run();
    EXPECT_EQ(r.shell->Calls(), c.want);
  }
  Status f5 = r.page.Press(r.bg, "F5");
  EXPECT_EQ(
      f5.error().message(),
      "browser: there is no key \"F5\"; give one character, or one of Enter, Tab, Escape, Backspace, Delete, "
      "Home, End, PageUp, PageDown, ArrowLeft, ArrowRight, ArrowUp, ArrowDown");
  r.shell->Answer("DOM.getBoxModel", R"({"model":{"content":[]}})");
  EXPECT_EQ(r.page.Middle(r.bg, "e7").error().message(), "browser: that element is not shown on the page");
  // The command itself succeeds here; the failure is only in the errorText of its answer.
  r.shell->Answer("Page.navigate", R"({"errorText":"net::ERR_NAME_NOT_RESOLVED"})");
  EXPECT_EQ(r.page.Navigate(r.bg, "https://nowhere.invalid").error().message(),
            "browser: https://nowhere.invalid did not load: net::ERR_NAME_NOT_RESOLVED");
}

TEST(PageEvaluate, ValuesErrorsAndTerminate) {
  Rig r;
  r.shell->Answer("Runtime.evaluate", R"({"result":{"type":"number","value":42}})");
  EXPECT_EQ(*r.page.Evaluate(r.bg, "6*7"), "42");
  EXPECT_EQ(
      r.shell->Calls()[0],
      R"(Runtime.evaluate {"expression":"6*7","returnByValue":true,"awaitPromise":true,"userGesture":true})");
  r.shell->Answer("Runtime.evaluate", R"({"result":{"type":"undefined"}})");
  EXPECT_EQ(*r.page.Evaluate(r.bg, "void 0"), "undefined");
  // The exception's description wins over the general text; the next case has no exception object
  // and falls back to the text.
  r.shell->Answer(
      "Runtime.evaluate",
      R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: no"}}})");
  auto thrown = r.page.Evaluate(r.bg, "x");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(Is(thrown.error(), kErrPageError));
  EXPECT_EQ(thrown.error().message(), "Error: no");
  r.shell->Answer("Runtime.evaluate",
                  R"j({"result":{},"exceptionDetails":{"text":"Uncaught (in promise)"}})j");
  EXPECT_EQ(r.page.Evaluate(r.bg, "x").error().message(), "Uncaught (in promise)");
  std::string big(69990, 'v');
  r.shell->Answer("Runtime.evaluate", R"({"result":{"value":")" + big + R"("}})");
  std::string cut = *r.page.Evaluate(r.bg, "big");
  // The marker adds 22 bytes: a newline, three for the ellipsis and 18 for the rest.
  EXPECT_EQ(cut.size(), kOutlineLimit + 22);
  EXPECT_TRUE(cut.ends_with("\n\u2026 (the rest is cut)"));

  // A cancelled call stops the script on a context of its own.
  r.shell->Answer("Runtime.evaluate", [](const Context& ctx, const std::string&) -> Result<RawJson> {
    // Blocks until the cancel. RecordedShell runs an answer outside its lock, so the terminate
    // command can still be recorded.
    ctx.Wait();
    return Fail(ctx.Err().error());
  });
  r.shell->Forget();
  auto [ctx, cancel] = WithCancel(r.bg);
  std::thread later([&] { cancel(); });
  auto got = r.page.Evaluate(ctx, "new Promise(() => {})");
  // Joined before the assertions, since an ASSERT that returns early would destroy a running
  // thread and end the program.
  later.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  ASSERT_EQ(r.shell->Calls().size(), 2u);
  EXPECT_EQ(r.shell->Calls()[1], "Runtime.terminateExecution {}");
}

TEST(PageWait, BacksOffOnTheClock) {
  // Declared before the Browser, which keeps a pointer to it, so that it is destroyed after it.
  FakeClock clock;
  auto shell = std::make_shared<RecordedShell>();
  Browser b{Options{.shell = shell, .new_id = [] { return std::string("T"); }, .clock = &clock}};
  ASSERT_TRUE(b.Open(Context::Background(), "a", "about:blank"));
  Page page{b, "a", "T"};
  std::atomic<int> reads{0};
  shell->Answer("Accessibility.getFullAXTree", [&](const Context&, const std::string&) -> Result<RawJson> {
    int n = ++reads;
    return RawJson{tree({node("1", "", {}, "StaticText", n >= 4 ? "Done now" : "Working")})};
  });
  std::thread waiter([&] { EXPECT_TRUE(page.Wait(Context::Background(), "Done")); });
  for (int want : {1, 2, 3}) {
    // The clock may move only once the waiter is asleep on it; the steps are then 200, 400 and 800
    // ms.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(milliseconds(200) * (1 << (want - 1)));
  }
  waiter.join();
  // One read at once and one after each of the three pauses; the fourth is the first to hold
  // "Done".
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace varnel::desktop::browser
