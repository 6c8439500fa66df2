/*
 * Pins down the deploy executor's helper functions by calling each one directly with small inputs;
 * no Docker daemon, hub or Executor is involved. Most tests walk a table of inputs and expected
 * results, and refusals are checked by their exact message, so rewording an error breaks a test.
 * Generated Compose text is parsed back as JSON before its fields are checked, while env file and
 * Caddyfile text is compared byte for byte. The last test also starts the real caddy program, and
 * skips that part where it is not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/vadeploy/internal.h"
#include "testing/support.h"

namespace varnel::vadeploy {
namespace {

using ::testing::HasSubstr;

TEST(Names, Rules) {
  // The two lengths sit on either side of the limit: 63 characters pass and 64 fail.
  const std::string long63(63, 'a'), long64(64, 'a');
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"prod", true},
                                                                          {"a-1", true},
                                                                          {long63, true},
                                                                          {long64, false},
                                                                          {"Prod", false},
                                                                          {"a_b", false},
                                                                          {"-a", false},
                                                                          {"", false}}) {
    EXPECT_EQ(ValidEnvironment(name), ok) << name;
  }
  // Service names are looser than environment names: capitals, underscores and dots pass here, but
  // a leading hyphen is still refused.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"web", true}, {"Web_1.x-y", true}, {"-web", false}, {"a/b", false}, {"", false}}) {
    EXPECT_EQ(ValidService(name), ok) << name;
  }
  // A domain needs at least two labels, in lower case, with no trailing dot or wildcard, and a
  // last label that does not start with a digit. In the long case every label is 60 characters or
  // fewer, so only the total can refuse it: 240 + 10 + 3 letters and 5 dots make 258, over the 253
  // that DNS allows.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"example.com", true},
           {"a-b.example.co", true},
           {"Example.com", false},
           {"example.com.", false},
           {"localhost", false},
           {"a_b.com", false},
           {"*.example.com", false},
           {"x.1com", false},
           {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                std::string(60, 'd') + "." + std::string(10, 'e') + ".com",
            false}}) {
    EXPECT_EQ(ValidDomain(name), ok) << name;
  }
}

// The value picks its quotes: single by default, double when it holds a single quote itself. A
// value with both a single quote and a $ fits neither form and is refused rather than altered. B
// is listed before A, yet A is written first, because the map sorts by name.
TEST(EnvFile, QuotesAndRefusals) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string body;  // or the error
    bool ok;
  } cases[] = {
      {{}, "", true},
      {{{"B", "two"}, {"A", "it's"}}, "A=\"it's\"\nB='two'\n", true},
      {{{"A", "it's $HOME"}}, "A mixes quotes and $ or \\ in a way an env file cannot keep", false},
      {{{"A", "x\ny"}}, "A has a line break; VaDeploy passes one-line values", false},
      {{{"1A", "x"}}, "\"1A\" is not a variable name", false},
  };
  for (const auto& c : cases) {
    auto body = envFileBody(c.vars);
    if (c.ok) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), c.body);
    }
  }
}

// The path is cleaned as if the repository were the file system's root, so leading ".." steps
// vanish instead of climbing out. A path that cleans to the root itself, such as "a/..", names no
// file and is refused. The error quotes the path as given, not as cleaned.
TEST(Inside, CleansFromTheRoot) {
  struct Case {
    const char* path;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"compose.yaml", "/r/src/compose.yaml"},
      {"../../compose.yaml", "/r/src/compose.yaml"},
      {"./a//b.yml", "/r/src/a/b.yml"},
      {"", nullptr},
      {"/", nullptr},
      {"a/..", nullptr},
  };
  for (const auto& c : cases) {
    auto got = inside("/r/src", c.path);
    if (c.joined) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.joined);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), "\"" + std::string(c.path) + "\" is outside the repository");
    }
  }
}

// Three services cover the cases: web is built and is the job's service, db only pulls an image,
// and side is built but uses the host's network.
TEST(Override, TagsLabelsAndConnects) {
  auto services = boost::json::parse(R"({
    "web": {"build": {"context": "."}, "networks": {"front": {}, "back": null}},
    "db": {"image": "postgres"},
    "side": {"build": ".", "network_mode": "host"}
  })")
                      .as_object();
  link::DeployJob job{.id = "d1", .environment = "prod", .service = "web", .image_tag = "t1"};
  const std::map<std::string, std::string> labels = {{"varnel.deploy", "1"}};
  auto got = override(services, labels, job);
  ASSERT_TRUE(got) << got.error().message();
  auto [text, built] = *got;
  // Only services with a build section are listed, in name order; db is left out.
  EXPECT_EQ(built, (std::vector<std::string>{"side", "web"}));
  auto doc = boost::json::parse(text).as_object();
  auto& web = doc["services"].as_object()["web"].as_object();
  EXPECT_EQ(web["image"], "vd-prod-web:t1");
  EXPECT_EQ(web["pull_policy"], "never");
  auto& nets = web["networks"].as_object();
  // The networks web already names are repeated, even the one whose settings are null. "default"
  // is not added, since web did not ask for it.
  EXPECT_TRUE(nets.contains("front") && nets.contains("back") && !nets.contains("default"));
  EXPECT_EQ(nets["varnel-edge"].as_object()["aliases"].as_array()[0], "vd-prod-web");
  auto& db = doc["services"].as_object()["db"].as_object();
  EXPECT_FALSE(db.contains("image"));
  // Compose refuses a service that has both network_mode and networks, so side must get no
  // networks key.
  EXPECT_FALSE(doc["services"].as_object()["side"].as_object().contains("networks"));
  EXPECT_EQ(doc["networks"].as_object()["varnel-edge"].as_object()["external"], true);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, HasSubstr("{\n  \"networks\": {"));  // keys in byte order

  job.service = "nope";
  EXPECT_EQ(override(services, labels, job).error().message(), "the compose file has no service \"nope\"");
}

// An empty file name falls back to "Dockerfile"; other names are cleaned like the paths in the
// Inside test, so "../x/Dockerfile" becomes "x/Dockerfile".
TEST(DockerfileCompose, NamesTheCleanedFile) {
  for (const auto& [file, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "Dockerfile"},
                                                        {"docker/Dockerfile.prod", "docker/Dockerfile.prod"},
                                                        {"./Dockerfile", "Dockerfile"},
                                                        {"../x/Dockerfile", "x/Dockerfile"}}) {
    link::DeployJob job{.id = "d", .environment = "e", .kind = "dockerfile", .file = file, .image_tag = "t"};
    auto text = dockerfileCompose("/d/envs/e/env", {{"varnel.deploy", "1"}}, job);
    ASSERT_TRUE(text);
    // Taken by value because the parsed document is a temporary that is gone after this statement.
    auto app = boost::json::parse(*text).as_object()["services"].as_object()["app"].as_object();
    EXPECT_EQ(app["build"].as_object()["dockerfile"], boost::json::value(want)) << file;
    EXPECT_EQ(app["image"], "vd-e-app:t");
    EXPECT_EQ(app["restart"], "unless-stopped");
  }
}

TEST(LogText, HiddenWholeAndPrintable) {
  // "abc" stays visible although it is in the mask list: it is too short to count as a secret.
  EXPECT_EQ(hide("token abcdef and abc", secretsOf({.mask = {"abc", "abcdef", "xyz1"}})),
            "token *** and abc");
  // The longer secret has to be replaced first, whatever the list order; otherwise "super***"
  // would remain.
  EXPECT_EQ(hide("supersecret", secretsOf({.mask = {"secret", "supersecret"}})), "***");
  // The header's value goes after its "=", and a URL loses its user part but keeps its host. "a@b"
  // has no scheme and is left alone.
  EXPECT_EQ(redactArgs({"-c", "http.extraHeader=Authorization: Basic eA==", "https://u:p@h.example/r.git",
                        "plain", "a@b"}),
            (std::vector<std::string>{"-c", "http.extraHeader=***", "https://***@h.example/r.git", "plain",
                                      "a@b"}));
  // Three bytes in UTF-8. A chunk that ends inside such a character is held back to the last whole
  // one, unless it is final. Bytes that can never become a character, such as E2 followed by 28,
  // are not held back, since no later chunk could complete them.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string chunk;
    bool final;
    size_t kept;
  } cases[] = {
      {"abc", false, 3},       {"ab" + euro.substr(0, 1), false, 2}, {"ab" + euro.substr(0, 2), false, 2},
      {"ab" + euro, false, 5}, {"ab" + euro.substr(0, 2), true, 4},  {"ab\xE2\x28", false, 4},
      {"ab\xFF", false, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.chunk, c.final).size(), c.kept) << c.chunk;
  // The explicit length 4 keeps the zero byte, which would otherwise end the string. It and the
  // stray FF each become "?".
  EXPECT_EQ(printable(std::string("a\0b\xFF", 4) + euro), "a?b?" + euro);
}

// The listing may be one JSON array or one object per line, with capitalised or lower-case keys;
// blank lines are skipped.
TEST(Containers, ParsedFromBothListings) {
  const std::string array =
      R"J([{"Name":"vd-p-web-1","Service":"web","State":"running","Status":"Up 2 minutes","Image":"vd-p-web:t"},)J"
      R"J({"name":"vd-p-db-1","service":"db","state":"exited","status":"Exited (0)","image":"postgres"}])J";
  const std::string lines =
      "{\"Name\":\"vd-p-web-1\",\"Service\":\"web\",\"State\":\"running\",\"Status\":\"Up 2 minutes\",\"Image\":"
      "\"vd-p-web:t\"}\n\n{\"name\":\"vd-p-db-1\",\"service\":\"db\",\"state\":\"exited\",\"status\":\"Exited "
      "(0)\",\"image\":\"postgres\"}\n";
  auto a = parsePs(array), l = parsePs(lines);
  ASSERT_TRUE(a && l);
  EXPECT_EQ(EncodeJson(link::DeployContainers{*a}), EncodeJson(link::DeployContainers{*l}));
  ASSERT_EQ(a->size(), 2u);
  // Figures are matched to containers by name, and a line that is not JSON is passed over without
  // losing the rest.
  addStats(
      *a,
      "{\"Name\":\"vd-p-web-1\",\"CPUPerc\":\"1.5%\",\"MemUsage\":\"10MiB / 1GiB\",\"MemPerc\":\"1%\"}\nnot json\n");
  EXPECT_EQ(
      EncodeJson((*a)[0]),
      R"({"name":"vd-p-web-1","service":"web","state":"running","status":"Up 2 minutes","image":"vd-p-web:t",)"
      R"("cpu":"1.5%","memory":"10MiB / 1GiB","mem_perc":"1%"})");
  // A container without figures leaves the keys out instead of writing them empty.
  EXPECT_EQ(EncodeJson((*a)[1]).find("cpu"), std::string::npos);
  EXPECT_TRUE(parsePs("")->empty());
  EXPECT_EQ(EncodeJson(link::DeployContainers{}), R"({"containers":[]})");
  EXPECT_FALSE(parsePs("{broken\n"));
}

TEST(Caddyfile, TextForATable) {
  Sites sites = {{"b", {.domains = {"b.example.com"}, .upstream = "vd-b-web:80"}},
                 {"a", {.domains = {"a.example.com", "www.a.example.com"}, .upstream = "vd-a-app:3000"}}};
  EXPECT_EQ(Caddyfile(sites, "internal"),
            "# Written by Varnel (VaDeploy). Changes here are replaced.\n"
            "\n# a\na.example.com, www.a.example.com {\n\ttls internal\n\treverse_proxy vd-a-app:3000\n}\n"
            "\n# b\nb.example.com {\n\ttls internal\n\treverse_proxy vd-b-web:80\n}\n");
  // The match is exact: "Internal" with a capital gives no tls line.
  EXPECT_EQ(Caddyfile(sites, "Internal").find("tls"), std::string::npos);
  EXPECT_EQ(Caddyfile({}, ""), "# Written by Varnel (VaDeploy). Changes here are replaced.\n");
  // Caddy itself reads what is written.
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  for (const std::string tls : {"internal", ""}) {
    const std::string dir = testing::MakeTempDir("caddy");
    testing::WriteFile(dir + "/Caddyfile", Caddyfile(sites, tls));
    // "adapt" parses the file and converts it to JSON without starting a server. The three
    // directories point into the temporary folder, so caddy's own files stay out of the user's
    // home.
    auto out = varnel::Run(
        Context::Background(),
        {.argv = {"/usr/bin/caddy", "adapt", "--config", dir + "/Caddyfile", "--adapter", "caddyfile"},
         .env = std::vector<std::string>{"HOME=" + dir, "XDG_DATA_HOME=" + dir, "XDG_CONFIG_HOME=" + dir}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.Ok()) << out->err;
  }
}

}  // namespace
}  // namespace varnel::vadeploy
