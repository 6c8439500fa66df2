// The browser's snapshot: the outline over a recorded 100,000-node tree in
// ns per node with the core's added peak memory beside the answer's size,
// and browser_snapshot of a 20,000-node page end to end (the agent's HTTP
// call, the tool, the page operation, DevTools) beside the same
// "Accessibility.getFullAXTree" sent straight to Chromium in the same run:
// through the project's DevTools client, and by a bare client (a plain
// Beast websocket to the page's own DevTools address, one request, its
// answer read whole).
//
//   browser_bench            (needs Debian's chromium for the second part)
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_root.h"
#include "bench/proc_status.h"
#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/browser/mcp.h"
#include "desktop/internal/browser/page.h"
#include "internal/base/json.h"
#include "internal/cdp/client.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/chromium.h"

namespace varnel::desktop::browser {
namespace {

using Clock = std::chrono::steady_clock;

// On Linux ru_maxrss is a high-water mark in KiB that never goes down, so the difference of two
// readings shows only growth beyond the earlier peak.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A tree like a long page's: sections of buttons with names, some quiet.
std::string recordedTree(int nodes) {
  std::string s = R"({"nodes":[{"nodeId":"0","childIds":[)";
  // Each section takes 100 ids, itself and 99 buttons, so 100000 gives 1000 sections and, with the
  // root, 100001 nodes.
  const int sections = nodes / 100;
  for (int i = 1; i <= sections; ++i) s += (i > 1 ? ",\"" : "\"") + std::to_string(i * 100) + "\"";
  s += R"(],"role":{"type":"role","value":"RootWebArea"},"name":{"type":"computedString","value":"Page"},)"
       R"("backendDOMNodeId":1,"ignored":false})";
  for (int sec = 1; sec <= sections; ++sec) {
    // Section 1 is node 100 with children 101 to 199, and section 2 starts at 200, so ids never
    // collide and each backendDOMNodeId here equals its nodeId.
    const int base = sec * 100;
    s += R"(,{"nodeId":")" + std::to_string(base) + R"(","parentId":"0","childIds":[)";
    for (int k = 1; k < 100; ++k) s += (k > 1 ? ",\"" : "\"") + std::to_string(base + k) + "\"";
    s += R"(],"role":{"type":"role","value":"generic"},"backendDOMNodeId":)" + std::to_string(base) +
         R"(,"ignored":false})";
    for (int k = 1; k < 100; ++k) {
      s +=
          R"(,{"nodeId":")" + std::to_string(base + k) + R"(","parentId":")" + std::to_string(base) +
          R"(","childIds":[],"role":{"type":"role","value":"button"},"name":{"type":"computedString","value":"Item )" +
          std::to_string(base + k) + R"("},"backendDOMNodeId":)" + std::to_string(base + k) +
          R"(,"ignored":false})";
    }
  }
  return s + "]}";
}

// Both parts decode full-tree answers into this; the member name is the JSON key.
struct Tree {
  std::vector<AxNode> nodes;
};
VARNEL_RECORD(Tree, FIELD(nodes));

// A target of Chromium's /json/list.
struct Listed {
  std::string type, url, webSocketDebuggerUrl;
};
VARNEL_RECORD(Listed, FIELD(type), FIELD(url), FIELD(webSocketDebuggerUrl));

// The bare DevTools client: one plain Beast websocket to a page's own
// DevTools address, one request at a time, the answer read whole.
class BareClient {
 public:
  // `url` is ws://host:port/devtools/page/<id>.
  explicit BareClient(const std::string& url) : ws_(ioc_) {
    const std::string rest = url.substr(std::string("ws://").size());
    const std::string host = rest.substr(0, rest.find('/')), path = rest.substr(rest.find('/'));
    const std::string port = host.substr(host.rfind(':') + 1);
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::beast::error_code ec;
    // A name that does not resolve gives an empty list, which connect reports as an error of its
    // own, so the one check after it covers both steps.
    boost::asio::connect(ws_.next_layer(), resolver.resolve(host.substr(0, host.rfind(':')), port, ec), ec);
    if (ec) return;
    // Raises Beast's default message limit to 1 GiB, since a large tree in one message could
    // otherwise fail the read.
    ws_.read_message_max(1u << 30);
    ws_.handshake(host, path, ec);
    up_ = !ec;
  }
  bool Up() const { return up_; }
  // The whole answer to one call, empty when it failed.
  std::string Call(const std::string& method) {
    boost::beast::error_code ec;
    const std::string id = std::to_string(++id_);
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"id":)" + id + R"(,"method":")" + method + R"("})"), ec);
    // The comma ends the number, so a wait for id 1 is not satisfied by id 12. The match is a text
    // search, which keeps JSON parsing out of this client's time.
    const std::string mark = R"("id":)" + id + ",";
    while (!ec) {
      // A read appends to the buffer, so it is emptied first; messages without the mark, such as
      // events, are dropped and the next one is read.
      buf_.clear();
      ws_.read(buf_, ec);
      std::string got = boost::beast::buffers_to_string(buf_.data());
      if (got.find(mark) != std::string::npos) return got;
    }
    return {};
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  int id_ = 0;
  bool up_ = false;
};

// The DevTools address of the page whose URL ends in `suffix`.
std::string pageSocket(const std::string& browser_url, const std::string& suffix) {
  // The browser's websocket address and its HTTP target list share one host and port, so only the
  // scheme and path change.
  const std::string rest = browser_url.substr(std::string("ws://").size());
  net::HttpClient http;
  auto res = http.Do(Context::Background(),
                     {.method = "GET", .url = "http://" + rest.substr(0, rest.find('/')) + "/json/list"});
  if (!res || res->status != 200) return {};
  auto list = DecodeJson<std::vector<Listed>>(res->body);
  if (!list) return {};
  // The first match wins, and targets of other types are passed over even when their URL ends the
  // same way.
  for (const Listed& t : *list)
    if (t.type == "page" && t.url.ends_with(suffix)) return t.webSocketDebuggerUrl;
  return {};
}

void outlineAlone() {
  const std::string answer = recordedTree(100000);
  // Read after the answer is built, so the answer's own memory belongs to the baseline and not to
  // the added peak.
  const long before = peakKiB();
  const auto t0 = Clock::now();
  constexpr int kRounds = 5;
  size_t lines = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Decoding is inside the timed loop, so the figure covers JSON reading as well as the outline.
    // The tree dies with each round, so rounds do not pile up in the peak.
    Tree tree = *DecodeJson<Tree>(answer);
    // Sums bytes of outline text; the division by kRounds below gives the size of one outline.
    lines += Outlined(tree.nodes).text.size();
  }
  // Per round, then per node: 500 ms in all would be 1000 ns per node.
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds / 100000;
  const double added = static_cast<double>(peakKiB() - before) * 1024;
  std::printf("outline of a recorded 100000-node answer (%zu bytes): %.0f ns per node (%zu bytes out)\n",
              answer.size(), ns, lines / kRounds);
  std::printf("added peak RSS: %.1f MiB, %.2fx the answer (target at most 6x)\n", added / (1 << 20),
              added / static_cast<double>(answer.size()));
}

void endToEnd() {
  std::string why;
  auto chrome = varnel::testing::Chromium::Start(&why);
  if (!chrome) {
    std::printf("end to end skipped: %s\n", why.c_str());
    return;
  }
  auto shell = std::make_shared<testchrome::ChromeShell>(chrome->DevToolsURL());
  Browser b(Options{.shell = shell});
  shell->Tell(&b);
  net::Router r;
  std::string page = "<!doctype html><title>Big</title>";
  // The file's 20,000 nodes mean about four for each of these 5000 paragraphs; the count printed
  // at the end comes from Chromium's answer.
  for (int i = 0; i < 5000; ++i) page += "<p><button>Button " + std::to_string(i) + "</button></p>";
  // The handler holds `page` by reference, so the string must outlive the server; being declared
  // earlier, it is destroyed later.
  r.Handle("GET", "/big", [&](const net::ServerRequest&) {
    return net::ServerResponse{.headers = {{"Content-Type", "text/html"}}, .body = page};
  });
  // Port 0 lets the system pick a free port, which Port() then supplies for the page's URL.
  auto srv = *net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  Context bg = Context::Background();
  Tab t = *b.Open(bg, "th", "127.0.0.1:" + std::to_string(srv->Port()) + "/big");
  // Waiting for the last button, number 4999, keeps the rounds from starting on a half-loaded
  // page.
  Page p(b, "th", t.id);
  (void)p.Wait(bg, "Button 4999");
  MCP mcp(b, seconds(60));
  (void)mcp.Start();
  // The granted entry is JSON whose Authorization header goes with each tool call; `release` is
  // kept for the end.
  auto [entry, release] = mcp.Grant("th");
  std::string token =
      DecodeJson<boost::json::value>(entry.text)->at("headers").at("Authorization").as_string().c_str();
  net::HttpClient http;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_snapshot",)"
      R"("arguments":{"tab":")" +
      t.id + R"("}}})";
  BareClient bare(pageSocket(chrome->DevToolsURL(), "/big"));
  if (!bare.Up()) std::printf("the bare DevTools client could not reach the page\n");
  const std::string before = bench::LoadAverage();
  constexpr int kRounds = 10;
  double direct = 0, tool = 0, plain = 0;
  size_t nodes = 0, bare_bytes = 0;
  // The three ways take turns within each round, so a change in machine load falls on all of them.
  for (int i = 0; i < kRounds; ++i) {
    if (bare.Up()) {
      const auto t0 = Clock::now();
      bare_bytes = bare.Call("Accessibility.getFullAXTree").size();
      plain += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    auto t0 = Clock::now();
    RawJson raw;
    (void)shell->CDP(bg, t.id, "Accessibility.getFullAXTree", RawJson{"{}"}, &raw);
    // The clock stops before the answer is decoded, so counting nodes costs the direct figure
    // nothing.
    direct += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    nodes = DecodeJson<Tree>(raw.text)->nodes.size();
    t0 = Clock::now();
    auto res = http.Do(bg, {.method = "POST",
                            .url = "http://" + mcp.Host() + "/mcp",
                            .headers = {{"Authorization", token}, {"Content-Type", "application/json"}},
                            .body = call});
    tool += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) std::printf("the tool call failed\n");
  }
  // Ratios use the sums, as all sides ran equally many rounds; when the bare client never
  // connected, `plain` stays 0 and its ratio prints as 0 instead of dividing by zero.
  std::printf(
      "browser_snapshot of a %zu-node page: %.1f ms; getFullAXTree straight: %.1f ms through our DevTools client, "
      "%.1f ms by a bare client (%zu bytes); %.2fx the bare client, %.2fx ours (target at most 2x); load before "
      "%s, after %s\n",
      nodes, tool / kRounds, direct / kRounds, plain / kRounds, bare_bytes, plain > 0 ? tool / plain : 0,
      tool / direct, before.c_str(), bench::LoadAverage().c_str());
  release();
  mcp.Close();
  // Takes back the address of `b`, a local about to be destroyed, while the shell may live on.
  shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop::browser

int main() {
  // Made before Chromium starts, so its folders fall under this root, and destroyed after both
  // parts have finished.
  varnel::bench::TestRoot root;
  // Runs first because the peak never falls: memory used by the end-to-end part would hide what
  // the outline adds.
  varnel::desktop::browser::outlineAlone();
  varnel::desktop::browser::endToEnd();
  return 0;
}
