// The browser's snapshot: the outline over a recorded 100,000-node tree in
// ns per node with the core's added peak memory beside the answer's size,
// and browser_snapshot of a 20,000-node page end to end (the agent's HTTP
// call, the tool, the page operation, DevTools) beside the same
// "Accessibility.getFullAXTree" sent straight to Chromium in the same run.
//
//   browser_bench            (needs Debian's chromium for the second part)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_root.h"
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

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A tree like a long page's: sections of buttons with names, some quiet.
std::string recordedTree(int nodes) {
  std::string s = R"({"nodes":[{"nodeId":"0","childIds":[)";
  const int sections = nodes / 100;
  for (int i = 1; i <= sections; ++i) s += (i > 1 ? ",\"" : "\"") + std::to_string(i * 100) + "\"";
  s += R"(],"role":{"type":"role","value":"RootWebArea"},"name":{"type":"computedString","value":"Page"},)"
       R"("backendDOMNodeId":1,"ignored":false})";
  for (int sec = 1; sec <= sections; ++sec) {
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

struct Tree {
  std::vector<AxNode> nodes;
};
VARNEL_RECORD(Tree, FIELD(nodes));

void outlineAlone() {
  const std::string answer = recordedTree(100000);
  const long before = peakKiB();
  const auto t0 = Clock::now();
  constexpr int kRounds = 5;
  size_t lines = 0;
  for (int r = 0; r < kRounds; ++r) {
    Tree tree = *DecodeJson<Tree>(answer);
    lines += Outlined(tree.nodes).text.size();
  }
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
  for (int i = 0; i < 5000; ++i) page += "<p><button>Button " + std::to_string(i) + "</button></p>";
  r.Handle("GET", "/big", [&](const net::ServerRequest&) {
    return net::ServerResponse{.headers = {{"Content-Type", "text/html"}}, .body = page};
  });
  auto srv = *net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  Context bg = Context::Background();
  Tab t = *b.Open(bg, "th", "127.0.0.1:" + std::to_string(srv->Port()) + "/big");
  Page p(b, "th", t.id);
  (void)p.Wait(bg, "Button 4999");
  MCP mcp(b, seconds(60));
  (void)mcp.Start();
  auto [entry, release] = mcp.Grant("th");
  std::string token =
      DecodeJson<boost::json::value>(entry.text)->at("headers").at("Authorization").as_string().c_str();
  net::HttpClient http;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_snapshot",)"
      R"("arguments":{"tab":")" +
      t.id + R"("}}})";
  constexpr int kRounds = 10;
  double direct = 0, tool = 0;
  size_t nodes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    RawJson raw;
    (void)shell->CDP(bg, t.id, "Accessibility.getFullAXTree", RawJson{"{}"}, &raw);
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
  std::printf(
      "browser_snapshot of a %zu-node page: %.1f ms; getFullAXTree straight: %.1f ms; %.2fx (target at most 2x)\n",
      nodes, tool / kRounds, direct / kRounds, tool / direct);
  release();
  mcp.Close();
  shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop::browser

int main() {
  varnel::bench::TestRoot root;
  varnel::desktop::browser::outlineAlone();
  varnel::desktop::browser::endToEnd();
  return 0;
}
