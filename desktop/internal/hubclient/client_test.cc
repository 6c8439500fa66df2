/*
 * Runs the hub client against a FakeHub server and checks both what the client returns and what
 * the hub received. Hub starts the server with one session, "s1", and hands out clients aimed at
 * it. Answer sets the reply for one method and path, replacing the one set before, while ApiCalls
 * lists the requests that arrived, oldest first.
 */
#include "desktop/internal/hubclient/client.h"

#include <gtest/gtest.h>

#include "internal/net/server.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::desktop::hubclient {
namespace {

using testing::FakeHub;

constexpr char kMachine[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Hub {
  Hub() : hub(FakeHub::Start({.machine_id = kMachine})) {
    hub->AddSession("s1", {.id = "person-1", .name = "Ada", .email = "ada@example.com"});
  }
  Client client(std::string session = "s1") const {
    return Client{.Base = hub->URL(), .Session = std::move(session), .HTTP = NewHTTP()};
  }
  std::unique_ptr<FakeHub> hub;
};

TEST(HubClient, WhoAndPairSpeakAsTheWindowsSession) {
  Hub h;
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
  auto who = h.client().Who(ctx);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->id, "person-1");
  EXPECT_EQ(who->name, "Ada");
  EXPECT_EQ(who->email, "ada@example.com");

  auto m = h.client().Pair(ctx, "Ada's Mac", "darwin");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, kMachine);
  EXPECT_EQ(m->name, "Ada's Mac");
  EXPECT_EQ(m->token, "machine-token");

  // Who came first and Pair second. The body is compared as text, so the order of the fields in
  // PairRequest's VARNEL_RECORD matters here.
  auto calls = h.hub->ApiCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, "s1");
  EXPECT_EQ(calls[1].body, R"({"name":"Ada's Mac","os":"darwin"})");
}

TEST(HubClient, NoSessionSendsNothing) {
  Hub h;
  const Client c = h.client("");
  auto who = c.Who(Context::Background());
  ASSERT_FALSE(who);
  EXPECT_TRUE(Is(who.error(), kErrSignIn));
  EXPECT_EQ(who.error().message(), "Sign in to Varnel first.");
  EXPECT_FALSE(c.Pair(Context::Background(), "x", "darwin"));
  EXPECT_FALSE(c.Repositories(Context::Background()));
  EXPECT_FALSE(c.ThreadTitle(Context::Background(), "t"));
  // The refusals above must come from the client itself; a request that the hub turned down would
  // show up in this list.
  EXPECT_TRUE(h.hub->ApiCalls().empty());
  // The code exchange is sent without a cookie.
  h.hub->AddDesktopCode("c", "v", "s2");
  auto s = c.ExchangeDesktopCode(Context::Background(), "c", "v");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "s2");
  EXPECT_EQ(h.hub->ApiCalls().at(0).session, "");
}

TEST(HubClient, ErrorAnswersMapToSentences) {
  // The rows take different ways through send: 401 ignores the body's "expired", 403 passes the
  // hub's message on, 502 has a body that is not JSON, 500 has an empty message, and 404 has no
  // body at all.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":{"message":"expired"}})", "Sign in to Varnel first."},
      {403, R"({"error":{"message":"You cannot add machines here."}})", "You cannot add machines here."},
      {502, "<html>bad gateway</html>", "Varnel answered 502 Bad Gateway."},
      {500, R"({"error":{"message":""}})", "Varnel answered 500 Internal Server Error."},
      {404, "", "Not found."},
  };
  Hub h;
  for (const Case& c : cases) {
    h.hub->Answer("GET", "/api/v1/me", c.status, c.body);
    auto who = h.client().Who(Context::Background());
    ASSERT_FALSE(who) << c.status;
    EXPECT_EQ(who.error().message(), c.want) << c.status;
  }
  h.hub->Answer("GET", "/api/v1/me", 200, "not json");
  auto bad = h.client().Who(Context::Background());
  ASSERT_FALSE(bad);
  // Only the start is compared, because the decoder's reason follows the colon.
  EXPECT_TRUE(bad.error().message().starts_with("Varnel's answer could not be read: "));
  // Valid JSON with neither person_id nor user.id, so decoding succeeds and Who's own check fails.
  h.hub->Answer("GET", "/api/v1/me", 200, R"({"user":{"name":"x"}})");
  EXPECT_EQ(ErrText(h.client().Who(Context::Background())), "Varnel did not say who is signed in.");

  // Nothing listens at the address.
  Client gone{.Base = "http://127.0.0.1:1", .Session = "s1"};
  EXPECT_EQ(ErrText(gone.Who(Context::Background())),
            "Varnel at http://127.0.0.1:1 could not be reached. Check your connection.");
}

TEST(HubClient, PairTakesOnlyCanonicalMachineIds) {
  const std::string strange = "Varnel's answer to pairing named this computer in a way Varnel does not use.";
  // In order: upper-case digits, a UUID in braces, no UUID at all, a missing token, and a good
  // answer. The missing token gets the other sentence because Pair checks for empty fields before
  // the form of the id.
  struct Case {
    std::string answer;
    std::string want;  // "" accepts
  } cases[] = {
      {R"({"machine":{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"},"token":"t"})", strange},
      {R"({"machine":{"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"},"token":"t"})", strange},
      {R"({"machine":{"id":"machine-1"},"token":"t"})", strange},
      {R"({"machine":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       "Varnel's answer to pairing could not be read."},
      {R"({"machine":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"},"token":"t"})", ""},
  };
  Hub h;
  for (const Case& c : cases) {
    h.hub->Answer("POST", "/api/v1/machines", 201, c.answer);
    // ErrText gives "" for a success, which is how the last row passes.
    EXPECT_EQ(ErrText(h.client().Pair(Context::Background(), "m", "darwin")), c.want) << c.answer;
  }
}

TEST(HubClient, RepositoriesKeepOrderAndTheirAddresses) {
  Hub h;
  h.hub->SetRepositories(R"([{"id":"r1","name":"one","source_url":"https://git.example.com/one.git",)"
                         R"("github":{"full_name":"ada/one","html_url":"https://github.com/ada/one"}},)"
                         R"({"id":"r2","name":"two","source_url":"https://git.example.com/two.git"}])");
  auto repos = h.client().Repositories(Context::Background());
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].ID, "r1");
  // The same address twice is expected: html_url and the one built from full_name agree for r1,
  // and duplicates stay. r2 has no github object and keeps its source address alone.
  EXPECT_EQ((*repos)[0].URLs,
            (std::vector<std::string>{"https://git.example.com/one.git", "https://github.com/ada/one",
                                      "https://github.com/ada/one"}));
  EXPECT_EQ((*repos)[1].URLs, (std::vector<std::string>{"https://git.example.com/two.git"}));

  // An older hub without the list.
  h.hub->Answer("GET", "/api/v1/repositories", 404, "");
  repos = h.client().Repositories(Context::Background());
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_TRUE(repos->empty());
}

TEST(HubClient, ThreadIdIsOnePathSegment) {
  Hub h;
  h.hub->SetThread("a/b c", "Fix the build", kMachine);
  auto title = h.client().ThreadTitle(Context::Background(), "a/b c");
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_EQ(*title, "Fix the build");
  // SetThread is given the raw id, while the target shows what was sent: "/" as %2F and the space
  // as %20.
  EXPECT_EQ(h.hub->ApiCalls().back().target, "/api/v1/threads/a%2Fb%20c");
  auto machine = h.client().ThreadMachine(Context::Background(), "a/b c");
  ASSERT_TRUE(machine);
  EXPECT_EQ(*machine, kMachine);
}

}  // namespace
}  // namespace varnel::desktop::hubclient
