/*
 * Runs a real GrantServer and speaks HTTP to it, first with varied headers, then after a revoke
 * and at last after Close. The steps build on each other: the header cases need the first grant
 * alive, and the second grant must be there when the first is revoked again.
 */
#include "internal/mcp/grants.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/net/http.h"

namespace varnel::mcp {
namespace {

struct Entry {
  std::string type, url;
  std::map<std::string, std::string> headers;
};
VARNEL_RECORD(Entry, FIELD(type), FIELD(url), FIELD(headers));

TEST(GrantServer, TheSenderAndTheTokenAreChecked) {
  GrantServer srv;
  ASSERT_TRUE(srv.Start());
  int gone = 0;
  auto g = srv.Grant(std::make_shared<ToolServer>(Identity{.name = "t", .version = "1"}), [&] { ++gone; });
  Entry e = *DecodeJson<Entry>(g.entry.text);
  EXPECT_EQ(e.type, "http");
  EXPECT_EQ(e.url, "http://" + srv.Host() + "/mcp");
  // "Bearer " is 7 characters long, so this leaves the bare token.
  const std::string token = e.headers["Authorization"].substr(7);
  ASSERT_EQ(token.size(), 52u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  net::HttpClient client;
  auto send = [&](net::Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = client.Do(Context::Background(), {.method = "POST",
                                               .url = "http://" + srv.Host() + "/mcp",
                                               .headers = headers,
                                               .body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
    // A failed request is reported here, and the empty response lets the later checks fail instead
    // of reading a missing value.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::HttpResponse{};
  };
  // Keeps the colon, as in ":40123", so that only the host name differs in the localhost case; the
  // connection still goes to 127.0.0.1.
  const std::string port = srv.Host().substr(srv.Host().find(':'));
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string only = "This is only for Varnel's agents.\n";
  const std::string bad = "This token is not valid (any more).\n";
  // An Origin of "null" is still an origin, while an empty one counts as none. The last case drops
  // one character and sends 51 of the 52.
  struct Case {
    net::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Host", "localhost" + port}, {"Authorization", "Bearer " + token}}, 403, only},
      {{{"Origin", "null"}, {"Authorization", "Bearer " + token}}, 403, only},
      {{{"Origin", ""}, {"Authorization", "Bearer " + token}}, 200, ok},
      {{{"Authorization", token}}, 200, ok},
      {{{"Authorization", "Bearer " + token}}, 200, ok},
      {{}, 401, bad},
      {{{"Authorization", "Bearer " + token.substr(1)}}, 401, bad},
  };
  for (const Case& c : cases) {
    net::HttpResponse r = send(c.headers);
    // The first header's value names the failing case.
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.body, c.body);
  }

  g.revoke();
  EXPECT_EQ(send({{"Authorization", "Bearer " + token}}).status, 401);
  auto other = srv.Grant(std::make_shared<ToolServer>(Identity{.name = "t", .version = "1"}));
  const std::string second = DecodeJson<Entry>(other.entry.text)->headers["Authorization"];
  g.revoke();
  EXPECT_EQ(gone, 1) << "only the first revoke does anything";
  EXPECT_EQ(send({{"Authorization", second}}).status, 200) << "a second revoke leaves other grants";

  srv.Close();
  // Host still gives the old address after Close, so this request fails because nothing answers
  // there.
  EXPECT_FALSE(client.Do(Context::Background(), {.method = "POST",
                                                 .url = "http://" + srv.Host() + "/mcp",
                                                 .headers = {{"Authorization", second}},
                                                 .body = "{}"}))
      << "Close ends the server";
}

}  // namespace
}  // namespace varnel::mcp
