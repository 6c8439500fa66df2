/*
 * Runs the usage reader against a fake hub and checks what comes back for good, odd and failing
 * logins. Most tests add logins to the server and read them through Source::read, with the real
 * clock and the default client. The timeout test brings a FakeClock, and the last test goes
 * through the request handler, where a failed source has to arrive as data.
 */
#include "internal/limits/usage_source.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"
#include "testing/fakecliproxy/fakecliproxy.h"
#include "testing/support.h"

namespace varnel::limits {
namespace {

using Login = testing::FakeCliProxy::Login;

// Five entries that give three limits: 130 and -4 lie outside the range and must be clamped, a
// null percent drops Sonnet, and "other" is a kind that is not kept.
const char kClaudeBody[] = R"({"five_hour":{"utilization":130,"resets_at":"2026-12-27T05:00:00Z"},
  "seven_day":{"utilization":-4,"resets_at":null},
  "limits":[{"kind":"weekly_scoped","percent":12.5,"resets_at":"2027-01-01T00:00:00Z",
             "scope":{"model":{"display_name":"Opus"}}},
            {"kind":"weekly_scoped","percent":null,"scope":{"model":{"display_name":"Sonnet"}}},
            {"kind":"other","percent":3}]})";

// Doubled braces are literal ones for fmt; the two single pairs take the window lengths. The
// second window has no reset time.
std::string codexBody(int primary_seconds, int secondary_seconds) {
  return fmt::format(R"({{"plan_type":"pro","rate_limit":{{
    "primary_window":{{"used_percent":42,"reset_at":1798342200,"limit_window_seconds":{}}},
    "secondary_window":{{"used_percent":7,"reset_at":null,"limit_window_seconds":{}}}}}}})",
                     primary_seconds, secondary_seconds);
}

struct Source : ::testing::Test {
  testing::FakeCliProxy server;
  UsageSourceReading read(const std::string& url, const std::string& key = "mgmt-key",
                          const std::string& kind = "") {
    return ReadUsageSource(Context::Background(), UsageSourceOptions{}, kind, url, key);
  }
};

TEST_F(Source, ReadsClaudeAndCodexLoginsThroughTheServer) {
  server.add({.provider = "claude", .id = "claude-me.json", .body = kClaudeBody});
  // The gemini login and the disabled one are left out, so six logins give four accounts and
  // codex-me.json comes second.
  server.add({.provider = "gemini", .id = "g.json"});
  server.add({.provider = "codex", .id = "off.json", .disabled = true});
  server.add({.provider = "codex",
              .id = "codex-me.json",
              .account_id = "acct-9",
              .plan = "plus",
              .body = codexBody(18000, 604800)});
  server.add({.provider = "codex", .id = "hour.json", .body = codexBody(3600, 0)});
  // This is the vendor's status, passed on inside a good answer of the hub, so it fails this one
  // account and not the reading.
  server.add({.provider = "claude", .id = "broken.json", .status = 401, .body = "{}"});
  // Spaces around the address and the page name in another case must both be accepted.
  UsageSourceReading r = read("  " + server.url() + "/Management.HTML  ");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.accounts.size(), 4u);

  const UsageSourceAccount& c = r.accounts[0];
  EXPECT_EQ(c.provider, "claude");
  EXPECT_EQ(c.name, AccountName("claude", "claude-me.json"));
  EXPECT_EQ(c.name.rfind("Claude \u00b7 ", 0), 0u);
  // The dot takes more than one byte, but both sides contain it, so the difference is the 6 hex
  // digits.
  EXPECT_EQ(c.name.size(), std::string("Claude \u00b7 ").size() + 6);
  ASSERT_EQ(c.limits.size(), 3u);
  EXPECT_EQ(c.limits[0].kind, "five_hour");
  EXPECT_EQ(c.limits[0].percent, 100);
  EXPECT_EQ(c.limits[0].resets_at, "2026-12-27T05:00:00Z");
  EXPECT_EQ(c.limits[1].percent, 0);
  // A null in the JSON reads as an empty string.
  EXPECT_EQ(c.limits[1].resets_at, "");
  EXPECT_EQ(c.limits[2].label, "Opus");
  EXPECT_TRUE(c.limits[2].active);

  const UsageSourceAccount& x = r.accounts[1];
  // The list said "plus" and the usage answer "pro"; the usage answer wins.
  EXPECT_EQ(x.plan, "pro");
  ASSERT_EQ(x.limits.size(), 2u);
  EXPECT_EQ(x.limits[0].kind, "five_hour");
  // 1798342200 seconds after the epoch, written as UTC.
  EXPECT_EQ(x.limits[0].resets_at, "2026-12-27T03:30:00Z");
  EXPECT_EQ(x.limits[1].kind, "seven_day");
  EXPECT_EQ(r.accounts[2].limits[0].kind, "window_60m");
  // A length of 0 still counts as given, so the kind carries the minutes.
  EXPECT_EQ(r.accounts[2].limits[1].kind, "window_0m");
  EXPECT_EQ(r.accounts[3].error, "The provider refused the hub's request (HTTP 401).");
  EXPECT_TRUE(r.accounts[3].limits.empty());

  // The answer never shows the login's file id.
  Result<std::string> text = TryEncodeJson(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("me.json"), std::string::npos);
  // A failed account keeps an empty "limits" list in the text, since that field is not left out
  // when empty.
  EXPECT_NE(text->find("\"limits\":[]"), std::string::npos);
}

TEST_F(Source, TheVendorCallCarriesTheLoginsHeaders) {
  server.add({.provider = "codex", .id = "c.json", .account_id = "acct-9", .body = codexBody(18000, 604800)});
  ASSERT_EQ(read(server.url() + "/").error, "");
  boost::json::value call = server.lastCall();
  EXPECT_EQ(call.at("method").as_string(), "GET");
  EXPECT_EQ(call.at("url").as_string(), "https://chatgpt.com/backend-api/wham/usage");
  const boost::json::object& h = call.at("header").as_object();
  // The placeholder must reach the server unchanged.
  EXPECT_EQ(h.at("Authorization").as_string(), "Bearer $TOKEN$");
  EXPECT_EQ(h.at("Chatgpt-Account-Id").as_string(), "acct-9");
  EXPECT_EQ(h.at("OpenAI-Beta").as_string(), "codex-1");
}

TEST_F(Source, SixtyLoginsGiveFiftyReadFourAtATime) {
  for (int i = 0; i < 60; ++i) {
    // Even numbers are Codex logins and odd ones Claude, so both ways of reading run side by side.
    server.add({.provider = i % 2 ? "claude" : "codex",
                .id = fmt::format("{}.json", i),
                .body = i % 2 ? kClaudeBody : codexBody(18000, 604800)});
  }
  UsageSourceReading r = read(server.url());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.accounts.size(), 50u);
  // The count matches the 50 kept logins: the ten beyond the bound cost no vendor call.
  EXPECT_EQ(server.calls, 50);
  // An upper bound, since timing decides how many calls really overlap.
  EXPECT_LE(server.most_in_flight, 4);
  for (const UsageSourceAccount& a : r.accounts) EXPECT_EQ(a.error, "") << a.name;
}

TEST_F(Source, RefusalsAndBadAddressesAreSentences) {
  server.add({.provider = "claude", .id = "a.json", .body = kClaudeBody});
  UsageSourceReading r = read(server.url(), "wrong");
  EXPECT_EQ(r.error, "The hub refused the management key. Check it in the hub's management settings.");
  EXPECT_TRUE(r.accounts.empty());
  // The first has a scheme that is not accepted, the second has no "://", and the last two have no
  // host.
  for (const std::string url : {"ftp://host/", "host:8317", "http://", "http:///x"}) {
    EXPECT_EQ(read(url).error, "The hub's address must start with http:// or https://.") << url;
  }
  EXPECT_EQ(read(server.url(), "mgmt-key", "other").error, "Varnel reads CLIProxyAPI hubs only.");
  EXPECT_EQ(read(server.url(), "mgmt-key", "cliproxy").error, "");
  EXPECT_EQ(read("http://127.0.0.1:1/").error, "The hub could not be reached from this device.");
  // The path stays in front of the management path, so the server is asked for something it does
  // not have.
  EXPECT_EQ(read(server.url() + "/other/").error, "The hub answered with HTTP 404.");
}

TEST_F(Source, ASlowServerRunsOutOfTime) {
  server.add({.provider = "claude", .id = "a.json", .body = kClaudeBody});
  server.slow = true;
  FakeClock clock;
  UsageSourceReading r;
  std::thread t([&] {
    r = ReadUsageSource(Context::Background(), UsageSourceOptions{.clock = &clock}, "", server.url(),
                        "mgmt-key");
  });
  // The vendor call must have arrived before time moves; otherwise the 15 seconds could pass
  // before its deadline was set.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.calls.load() == 1; }));
  clock.Advance(seconds(15));
  t.join();
  server.slow = false;
  // The list was read in time, so the timeout belongs to the one account. `r` is read after the
  // join, when the thread has finished writing it.
  ASSERT_EQ(r.accounts.size(), 1u);
  EXPECT_EQ(r.accounts[0].error, "The hub did not answer within 15 seconds.");
}

TEST(UsageSourceRequest, AsksForASourceAndAnswersFailuresAsData) {
  link::Request req;
  EXPECT_EQ(UsageSourceRequest(Context::Background(), {}, req).error, "Say which usage source to read.");
  // A well-formed address whose scheme is refused, so the test needs no server.
  req.usage_source = RawJson{R"({"kind":"cliproxy","url":"gopher://x","key":"k"})"};
  link::Response r = UsageSourceRequest(Context::Background(), {}, req);
  // The response itself has no error; the sentence is in the data below.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.data.text,
            R"({"accounts":[],"error":"The hub's address must start with http:// or https://."})");
}

}  // namespace
}  // namespace varnel::limits
