/*
 * Runs the tool server over real HTTP against a browser whose shell is a recording, so a test can
 * compare both the JSON answer and the DevTools commands that were sent. A test asks for a grant,
 * takes the bearer token from it and posts JSON-RPC messages with that token. The server and the
 * direct calls on the browser share the same tabs, which lets a test set up a tab from one side
 * and look at it from the other. Plain tests without a server cover how answers and failures
 * become tool results and how sizes are chosen.
 */
#include "desktop/internal/browser/mcp.h"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/internal/browser/recorded_test.h"
#include "desktop/internal/browser/tools.h"
#include "internal/base/json.h"
#include "internal/net/http.h"

namespace varnel::desktop::browser {
namespace {

// The shape of the JSON text that Grant returns: where the server listens and the headers a client
// must send, with a ready Authorization value among them.
struct Entry {
  std::string type, url;
  std::map<std::string, std::string> headers;
};
VARNEL_RECORD(Entry, FIELD(type), FIELD(url), FIELD(headers));

// Members are built in the order they are declared, and that order matters: the browser takes the
// shell and an id maker that counts with n_, and the server takes the browser. Each test gets a
// new rig, so its first tab is T1 again.
class McpRig : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(mcp_.Start()); }

  struct Granted {
    Entry entry;
    std::string token;
    std::function<void()> release;
  };
  Granted grant(const std::string& thread) {
    auto [raw, release] = mcp_.Grant(thread);
    Entry e = *DecodeJson<Entry>(raw.text);
    // The first 7 characters are "Bearer ", so the token is kept bare and a test can send it with
    // or without that word.
    return {e, e.headers["Authorization"].substr(7), release};
  }
  // Takes the headers by value and adds to its own copy. When no answer comes, the failure is
  // recorded and an empty response is returned, so the test goes on to its other checks.
  net::HttpResponse send(const std::string& body, net::Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json, text/event-stream");
    auto r = client_.Do(
        Context::Background(),
        {.method = "POST", .url = "http://" + mcp_.Host() + "/mcp", .headers = headers, .body = body});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::HttpResponse{};
  }
  // A tools/call's result, as JSON.
  boost::json::value call(const Granted& g, const std::string& tool, const std::string& args) {
    // The arguments are pasted in as raw JSON, not as a string, so the caller must pass a complete
    // JSON value. Neither the tool name nor the arguments are escaped.
    net::HttpResponse r = send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                                   R"(","arguments":)" + args + "}}",
                               {{"Authorization", "Bearer " + g.token}});
    auto v = ParseJson(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : boost::json::value{};
  }
  static std::string text(const boost::json::value& result) {
    return std::string(result.at("result").at("content").at(0).at("text").as_string());
  }
  // The flag may be left out of a success, so a missing isError counts as false. The lookup gives
  // null then, where at() would throw.
  static bool isError(const boost::json::value& result) {
    const auto* e = result.at("result").as_object().if_contains("isError");
    return e && e->as_bool();
  }

  std::shared_ptr<RecordedShell> shell_ = std::make_shared<RecordedShell>();
  int n_ = 0;
  // Ids are T1, T2 and so on in the order they are asked for, which is why the tests can write
  // them out.
  Browser b_{Options{.shell = shell_, .new_id = [this] { return "T" + std::to_string(++n_); }}};
  // A generous limit, so ordinary calls do not run into it; the last test builds a second server
  // with 200 ms to see a call time out.
  MCP mcp_{b_, seconds(15)};
  net::HttpClient client_;
};

TEST_F(McpRig, TheSenderAndTheTokenAreChecked) {
  Granted g = grant("th");
  EXPECT_EQ(g.entry.type, "http");
  EXPECT_EQ(g.entry.url, "http://" + mcp_.Host() + "/mcp");
  ASSERT_EQ(g.token.size(), 52u);
  // Letters and the digits 2 to 7 are the base32 alphabet. At 5 bits a character, 52 characters
  // can hold 260 bits.
  EXPECT_EQ(g.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Keeps the colon, so the port can be put straight behind another host name.
  const std::string port = mcp_.Host().substr(mcp_.Host().find(':'));
  // The first two cases carry a valid token and still get 403, so the sender is judged apart from
  // the token. The rest differ in the token alone: "bearer" in lower case is refused, the bare
  // token is accepted without its prefix, and one extra letter at the end is enough for a 401.
  struct Case {
    net::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Host", "localhost" + port}, {"Authorization", "Bearer " + g.token}},
       403,
       "This is only for Varnel's agents.\n"},
      {{{"Origin", "http://127.0.0.1" + port}, {"Authorization", "Bearer " + g.token}},
       403,
       "This is only for Varnel's agents.\n"},
      {{{"Authorization", "bearer " + g.token}}, 401, "This token is not valid (any more).\n"},
      {{{"Authorization", ""}}, 401, "This token is not valid (any more).\n"},
      {{}, 401, "This token is not valid (any more).\n"},
      {{{"Authorization", g.token + "A"}}, 401, "This token is not valid (any more).\n"},
      {{{"Authorization", g.token}}, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {{{"Authorization", "Bearer " + g.token}}, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  };
  for (const Case& c : cases) {
    net::HttpResponse r = send(ping, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Every path answers; a malformed message is a JSON-RPC error.
  auto other = client_.Do(Context::Background(), {.method = "POST",
                                                  .url = "http://" + mcp_.Host() + "/anything",
                                                  .headers = {{"Authorization", g.token}},
                                                  .body = "{not json"});
  // -32700 is JSON-RPC's parse error. The path differs from the granted one but the token is
  // valid, so what is refused is the body.
  EXPECT_EQ(other->status, 400);
  EXPECT_NE(other->body.find("-32700"), std::string::npos);
}

TEST_F(McpRig, GrantsReleaseTabsOnlyAtTheThreadsLastAndCloseEndsAll) {
  // Two grants of one thread have separate tokens but share its tabs: the first opens T1 and the
  // second acts on it. The third belongs to another thread.
  Granted first = grant("th"), second = grant("th"), elsewhere = grant("other");
  auto opened = call(first, "browser_open", R"({"url":"about:blank"})");
  EXPECT_EQ(text(opened), "Opened tab T1. Read it with browser_snapshot.");
  EXPECT_FALSE(isError(opened));
  // An acting tool makes the tab the agent's.
  shell_->Answer("Emulation.setEmulatedMedia", "{}");
  EXPECT_EQ(text(call(second, "browser_appearance", R"({"tab":"T1","scheme":"system"})")),
            "The tab shows system colours now.");
  EXPECT_EQ(shell_->Calls().back(),
            R"(Emulation.setEmulatedMedia {"features":[{"name":"prefers-color-scheme","value":""}]})");
  EXPECT_EQ(b_.GetTab("th", "T1")->control, "agent");

  // Ends this token at once, while the tab stays the agent's because the thread still holds its
  // second grant.
  first.release();
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Authorization", first.token}}).status,
            401);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Authorization", second.token}}).status,
            200);
  EXPECT_EQ(b_.GetTab("th", "T1")->control, "agent");
  // Now the thread has no grant left, and control of its tab goes back to nobody.
  second.release();
  EXPECT_EQ(b_.GetTab("th", "T1")->control, "");
  first.release();  // again: nothing
  // Another thread's tool server cannot name this thread's tab.
  EXPECT_EQ(text(call(elsewhere, "browser_close", R"({"tab":"T1"})")),
            "there is no such tab in this session");

  // Makes the tab the agent's once more. Without this, control would already be empty and the
  // check after Close could not show that Close leaves it alone.
  ASSERT_TRUE(b_.Act(Context::Background(), "th", "T1", [](const Context&) { return OkStatus(); }));
  mcp_.Close();
  EXPECT_EQ(b_.GetTab("th", "T1")->control, "agent");  // no AgentGone at Close
  auto after = client_.Do(Context::Background(), {.method = "POST",
                                                  .url = "http://" + mcp_.Host() + "/mcp",
                                                  .headers = {{"Authorization", elsewhere.token}},
                                                  .body = "{}"});
  // The request itself fails, with no HTTP status at all. The token used was not released, so the
  // refusal cannot come from that.
  EXPECT_FALSE(after);
}

TEST_F(McpRig, ToolsAnswersAndRefusals) {
  Granted g = grant("th");
  net::HttpResponse list =
      send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {{"Authorization", g.token}});
  auto tools = ParseJson(list.body)->at("result").at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
  // Order counts here as well as the names: the checks below pick tools by position, with 0 for
  // browser_tabs, 1 for browser_open, 3 for browser_snapshot and 4 for browser_click. A tool put
  // in the middle shifts them.
  EXPECT_EQ(names, (std::vector<std::string>{"browser_tabs", "browser_open", "browser_navigate",
                                             "browser_snapshot", "browser_click", "browser_type",
                                             "browser_press", "browser_scroll", "browser_wait",
                                             "browser_evaluate", "browser_close", "browser_screenshot",
                                             "browser_resize", "browser_appearance", "browser_console"}));
  // Compared as text, so the order of the properties matters too. Only tab is required by the
  // schema; the choice between ref and a pair of x and y is made later, by the tool, as the cases
  // below show.
  EXPECT_EQ(
      WriteJson(tools[4].at("inputSchema")),
      R"({"type":"object","properties":{"tab":{"type":"string","description":"the tab's id, from )"
      R"(browser_tabs or browser_open"},"ref":{"type":"string","description":"the element's ref from the )"
      R"(latest browser_snapshot"},"x":{"type":"number","description":"instead of ref, with y: pixels from )"
      R"(the left of the page's visible part"},"y":{"type":"number","description":"instead of ref, with x: )"
      R"(pixels from its top"},"double":{"type":"boolean","description":"click twice"}},"required":["tab"]})");
  EXPECT_TRUE(tools[0].at("annotations").at("readOnlyHint").as_bool());
  EXPECT_FALSE(tools[1].as_object().contains("annotations"));
  EXPECT_TRUE(tools[3].at("annotations").at("readOnlyHint").as_bool());

  auto none = call(g, "browser_tabs", "{}");
  EXPECT_EQ(text(none), "No tabs are open. Open one with browser_open.");
  ASSERT_TRUE(b_.Open(Context::Background(), "th", "localhost:3000"));
  // Reports a page state by hand, with quotes in the title. They must come out escaped in the
  // listing, so that a title cannot end its own field early.
  b_.Changed("T1", State{.url = "http://localhost:3000/", .title = "Say \"hi\"", .error = "net::ERR"});
  EXPECT_EQ(
      text(call(g, "browser_tabs", R"({"tab":"ignored"})")),
      std::string("1 open.\n\n") + kPageNotice +
          "\n\n- tab=T1 control=nobody loading=false url=\"http://localhost:3000/\" title=\"Say \\\"hi\\\"\" "
          "error=\"net::ERR\"");

  // Arguments outside the schema are refused before any work.
  shell_->Forget();
  // In turn: the required tab is missing, x is a string, tab is a number, and the arguments are an
  // array instead of an object. -32602 is JSON-RPC's code for invalid params.
  for (std::string bad : {R"({})", R"({"tab":"T1","x":"1","y":2})", R"({"tab":7})", R"([1])"}) {
    net::HttpResponse r = send(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"browser_click","arguments":)" +
            bad + "}}",
        {{"Authorization", g.token}});
    EXPECT_NE(r.body.find("-32602"), std::string::npos) << bad << r.body;
  }
  EXPECT_TRUE(shell_->Calls().empty());

  // These calls fit the schema, so a refusal comes back as a tool result with isError, not as a
  // JSON-RPC error. A click at 0,0 works, so a coordinate counts by being present and not by being
  // other than zero. A click with neither ref nor point gets the stale ref message. The phone
  // preset is 390 by 844 upright, and landscape swaps it to 844 by 390.
  struct Case {
    std::string tool, args, want;
    bool error;
  } cases[] = {
      {"browser_click", R"({"tab":"T1","x":0,"y":0})", "Clicked.", false},
      {"browser_click", R"({"tab":"T1","x":5})", "give either ref, or both x and y", true},
      {"browser_click", R"({"tab":"T1","x":5,"y":5,"ref":"e1"})", "give either ref, or both x and y", true},
      {"browser_click", R"({"tab":"T1"})",
       "that ref is not from this page; take a new snapshot and use a ref from it", true},
      {"browser_resize", R"({"tab":"T1","preset":"phone","landscape":true})",
       "The tab is 844\u00d7390 now. Take a new snapshot or screenshot.", false},
      {"browser_resize", R"({"tab":"T1","preset":"Phone"})",
       "preset is phone, tablet, laptop, desktop or fit", true},
      {"browser_resize", R"({"tab":"T1","preset":"fit","landscape":true})",
       "The tab has the panel's own size again.", false},
      {"browser_resize", R"({"tab":"T1","width":199,"height":500})",
       "give a preset, or a width and height from 200 to 4000", true},
      {"browser_appearance", R"({"tab":"T1","scheme":"blue"})", "scheme is dark, light or system", true},
      {"browser_wait", R"({"tab":"T1"})", "say what to wait for: text, selector or url", true},
      {"browser_console", R"({"tab":"T1"})", "The console is empty.", false},
      {"browser_scroll", R"({"tab":"T1","dy":-50})", "Scrolled.", false},
      {"browser_navigate", R"({"tab":"T1","url":"ftp://x"})",
       "only http, https and about:blank addresses open here, without a name or password in them", true},
      {"browser_snapshot", R"({"tab":"nope"})", "there is no such tab in this session", true},
      {"browser_snapshot", R"({"tab":"T1"})", "The page shows nothing (yet).", false},
  };
  // A tree without nodes gives an empty outline, which the snapshot case reports as a page that
  // shows nothing yet.
  shell_->Answer("Accessibility.getFullAXTree", R"({"nodes":[]})");
  for (const Case& c : cases) {
    auto r = call(g, c.tool, c.args);
    EXPECT_EQ(text(r), c.want) << c.tool << " " << c.args;
    EXPECT_EQ(isError(r), c.error) << c.tool << " " << c.args;
  }
  auto calls = shell_->Calls();
  // Searched for in the whole list, because the other cases leave their commands there too.
  EXPECT_NE(
      std::find(
          calls.begin(), calls.end(),
          R"(Emulation.setDeviceMetricsOverride {"width":844,"height":390,"deviceScaleFactor":0,"mobile":true})"),
      calls.end());
  // The call gave only dy, so the wheel event goes to 100,100 and the missing dx is sent as 0.
  EXPECT_NE(
      std::find(calls.begin(), calls.end(),
                R"(Input.dispatchMouseEvent {"type":"mouseWheel","x":100,"y":100,"deltaX":0,"deltaY":-50})"),
      calls.end());

  // The person has the tab: acting tools and close are refused, reads work.
  b_.PersonActed("T1");
  EXPECT_EQ(text(call(g, "browser_press", R"({"tab":"T1","key":"a"})")),
            "the person took control of this tab; wait until they give it back, then take a new snapshot");
  EXPECT_EQ(text(call(g, "browser_close", R"({"tab":"T1"})")),
            "the person took control of this tab; wait until they give it back, then take a new snapshot");
  EXPECT_FALSE(isError(call(g, "browser_console", R"({"tab":"T1"})")));
  // Until now the console was empty and the answer was the tool's own sentence. Once it holds
  // words from the page, the page notice stands before them.
  b_.Logged("T1", "error", "boom");
  EXPECT_EQ(text(call(g, "browser_console", R"({"tab":"T1"})")),
            std::string(kPageNotice) + "\n\nerror: boom");
}

// Text from the page goes below the notice, while the tool's own words stand without it. A picture
// becomes a second content item after the text. The prefix "browser: " is cut from an error only
// with its colon and space, so "browser:gone" and other prefixes stay whole.
TEST(McpAnswer, ResultAndFailure) {
  EXPECT_EQ(Answer{.page = "x"}.Result().content[0].text, std::string(kPageNotice) + "\n\nx");
  EXPECT_EQ(Answer{.own = "Own."}.Result().content[0].text, "Own.");
  auto pic = Answer{.own = "p", .picture = "JPG"}.Result();
  ASSERT_EQ(pic.content.size(), 2u);
  EXPECT_EQ(pic.content[1].mime_type, "image/jpeg");
  EXPECT_EQ(Failure(Error("browser: gone")).content[0].text, "gone");
  EXPECT_EQ(Failure(Error("browser:gone")).content[0].text, "browser:gone");
  EXPECT_EQ(Failure(Error("shelllink: no")).content[0].text, "shelllink: no");
  mcp::ToolResult thrown = Failure(PageError("Error: no"));
  EXPECT_TRUE(thrown.is_error);
  EXPECT_EQ(thrown.content[0].text, std::string("The script failed.\n\n") + kPageNotice + "\n\nError: no");
}

// A preset wins over a width and height given with it: laptop with 300 by 300 is still 1280 by
// 800. Landscape turns a preset but not an explicit size, so 200 by 4000 stays as it is. Both
// limits are inclusive, and a width without a height is refused.
TEST(McpSize, Presets) {
  struct Case {
    ResizeArgs a;
    int64_t w, h;
    bool mobile, ok;
  } cases[] = {
      {{.preset = "phone", .landscape = true}, 844, 390, true, true},
      {{.preset = "tablet"}, 820, 1180, true, true},
      {{.preset = "laptop", .width = 300, .height = 300}, 1280, 800, false, true},
      {{.preset = "desktop"}, 1440, 900, false, true},
      {{.preset = "Phone"}, 0, 0, false, false},
      {{.width = 200, .height = 4000, .landscape = true}, 200, 4000, false, true},
      {{.width = 199, .height = 500}, 0, 0, false, false},
      {{.width = 500}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    auto s = SizeOf(c.a);
    ASSERT_EQ(static_cast<bool>(s), c.ok);
    // A refused size has no fields to compare.
    if (!s) continue;
    EXPECT_EQ(s->width, c.w);
    EXPECT_EQ(s->height, c.h);
    EXPECT_EQ(s->mobile, c.mobile);
  }
}

TEST_F(McpRig, AWaitBehindAnotherActionEndsAsSlow) {
  // A second server on the same browser, so its calls queue behind actions that the test starts
  // directly on the tab.
  MCP quick{b_, milliseconds(200)};
  ASSERT_TRUE(quick.Start());
  auto [raw, release] = quick.Grant("th");
  // Keeps the "Bearer " prefix here, since the value goes back into the header unchanged.
  std::string token = DecodeJson<Entry>(raw.text)->headers["Authorization"];
  ASSERT_TRUE(b_.Open(Context::Background(), "th", "about:blank"));
  Latch holding, done;
  // The thread keeps the tab busy inside Act until done is closed. It uses the latches by
  // reference, so it must be joined before they go out of scope.
  std::thread holder([&] {
    (void)b_.Act(Context::Background(), "th", "T1", [&](const Context&) {
      holding.Close();
      (void)done.Wait(Context::Background());
      return OkStatus();
    });
  });
  // Waits until the other action really runs; without this the key press could get to the tab
  // first and succeed.
  ASSERT_TRUE(holding.Wait(Context::Background()));
  auto r =
      client_.Do(Context::Background(),
                 {.method = "POST",
                  .url = "http://" + quick.Host() + "/mcp",
                  .headers = {{"Authorization", token}, {"Content-Type", "application/json"}},
                  .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_press",)"
                          R"("arguments":{"tab":"T1","key":"a"}}})"});
  // Frees and joins the thread before the next assertion, because an ASSERT that fails returns at
  // once, and destroying a thread that is still joinable ends the whole program.
  done.Close();
  holder.join();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("the page did not answer in time; it may be busy, or still loading"),
            std::string::npos)
      << r->body;
  release();
  quick.Close();
}

}  // namespace
}  // namespace varnel::desktop::browser
