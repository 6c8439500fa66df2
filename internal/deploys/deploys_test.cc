// Deployments as the hub reaches them: the two questions through the
// runner's dispatch and a job from the fake hub's websocket, answered by
// the real executor over real git and a docker stand-in that journals its
// runs and answers from a scenario.
#include "internal/deploys/deploys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/runner/runner.h"
#include "internal/vadeploy/vadeploy.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::FakeHub;
using ::testing::HasSubstr;
using testing::HubFrame;
using ::testing::Not;
namespace fs = std::filesystem;

class MemReporter : public vadeploy::Reporter {
 public:
  Result<int64_t> Log(const Context&, const std::string& id, const link::DeployLog& chunk) override {
    std::lock_guard lock(mu_);
    if (chunk.offset != static_cast<int64_t>(logs_[id].size())) return Failf("out of order");
    logs_[id] += chunk.text;
    return chunk.offset + static_cast<int64_t>(chunk.text.size());
  }
  varnel::Status Status(const Context&, const std::string& id, const link::DeployStatus& s) override {
    std::lock_guard lock(mu_);
    statuses_[id].push_back(s.status);
    return OkStatus();
  }
  std::vector<std::string> of(const std::string& id) {
    std::lock_guard lock(mu_);
    return statuses_[id];
  }
  std::string logOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return logs_[id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::map<std::string, std::string> logs_;
};

constexpr char kConfig[] =
    R"({"services":{"web":{"build":{"context":"."},"networks":{"default":null}},"db":{"image":"postgres"}}})";
constexpr char kNoDeploys[] = R"({"error":"This device runs no deployments."})";

// A deploy executor in a temporary folder whose docker is the stand-in.
struct Docker {
  std::string root = testing::MakeTempDir("deploys");
  std::shared_ptr<MemReporter> report = std::make_shared<MemReporter>();
  std::shared_ptr<vadeploy::Executor> executor;

  Docker() {
    scenario({});
    executor = std::make_shared<vadeploy::Executor>(
        vadeploy::Options{.Dir = root + "/exec",
                          .Docker = {testing::SourceDir() + "/testing/stubs/docker-cli", root + "/journal",
                                     root + "/scenario.json"},
                          .EdgeTLS = "internal",
                          .CaddyImage = "caddy:2",
                          .Report = report,
                          .Log = Logger::Memory(),
                          .retry_pause = milliseconds(10),
                          .sync_first = milliseconds(10),
                          .pump_every = milliseconds(50)});
  }
  // The stand-in's answers; compose's config is always there.
  void scenario(std::vector<std::string> rules) {
    rules.push_back(R"({"match":["compose","config"],"stdout":)" +
                    boost::json::serialize(boost::json::value(kConfig)) + "}");
    testing::WriteFile(root + "/scenario.json", fmt::format(R"({{"rules":[{}]}})", fmt::join(rules, ",")));
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    if (!fs::exists(root + "/journal")) return out;
    const std::string text = testing::ReadFile(root + "/journal");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      std::string words;
      const boost::json::value v = boost::json::parse(line);
      for (const auto& a : v.at("argv").as_array())
        words += (words.empty() ? "" : " ") + std::string(a.as_string());
      out.push_back(std::move(words));
    }
    return out;
  }
  bool ran(const std::string& words) {
    for (const std::string& l : journal())
      if (l.find(words) != std::string::npos) return true;
    return false;
  }
};

Frame hubFrame(std::string type, std::string id, std::string data) {
  return Frame{std::move(type), std::move(id), "", "u1", RawJson{std::move(data)}};
}

// The runner as New composes it, given the executor and the tags.
struct Composed {
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  Composed(std::shared_ptr<DeployExecutor> deploy, std::vector<std::string> tags) {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Tags = std::move(tags);
    o.Deploy = std::move(deploy);
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
  }
  // The response's data, or its JSON when it is an error.
  std::string ask(const std::string& id, const std::string& data) {
    r->handle(Context::Background(), hubFrame("request", id, data));
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : r->outbox().frames())
        if (f.type == "response" && f.id == id) got = f.data.text;
      return !got.empty();
    })) << data;
    Result<Response> answer = DecodeJson<Response>(got);
    return answer && answer->error.empty() ? answer->data.text : got;
  }
};

TEST(Deployments, TheHubsQuestionsReachTheExecutor) {
  Docker docker;
  Composed c(ExecutorSeam(docker.executor), {"deploy"});
  const std::string ps_array =
      R"x({"match":["compose","ps"],"stdout":"[{\"Name\":\"w1\",\"Service\":\"web\",\"State\":\"running\",\"Image\":\"vd-prod-web:t1\"},{\"Name\":\"d1\",\"Service\":\"db\",\"State\":\"exited\",\"Status\":\"Exited (0)\"}]"})x";
  const std::string ps_lines =
      R"x({"match":["compose","ps"],"stdout":"{\"name\":\"w1\",\"service\":\"web\",\"state\":\"running\",\"image\":\"vd-prod-web:t1\"}\n\n{\"Name\":\"d1\",\"Service\":\"db\",\"State\":\"exited\",\"Status\":\"Exited (0)\"}\n"})x";
  const std::string stats =
      R"({"match":["stats"],"stdout":"{\"Name\":\"w1\",\"CPUPerc\":\"2%\",\"MemUsage\":\"1MiB / 2GiB\",\"MemPerc\":\"3%\"}\n"})";
  const std::string listed =
      R"({"containers":[{"name":"w1","service":"web","state":"running","status":"","image":"vd-prod-web:t1","cpu":"2%","memory":"1MiB / 2GiB","mem_perc":"3%"},)"
      R"x({"name":"d1","service":"db","state":"exited","status":"Exited (0)","image":""}]})x";
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::string data;
    std::string answer;
    std::string ran;  // a docker command line the question ran, or ""
  } cases[] = {
      {"an array",
       {ps_array, stats},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})",
       listed,
       "stats --no-stream --format {{json .}} w1"},
      {"lines",
       {ps_lines, stats},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})",
       listed,
       "compose -p vd-prod ps -a --format json"},
      {"no stats",
       {ps_array, R"({"match":["stats"],"exit":1})"},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})",
       R"({"containers":[{"name":"w1","service":"web","state":"running","status":"","image":"vd-prod-web:t1"},)"
       R"x({"name":"d1","service":"db","state":"exited","status":"Exited (0)","image":""}]})x",
       ""},
      {"never deployed",
       {},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"fresh"}})",
       R"({"containers":[]})",
       "compose -p vd-fresh ps"},
      {"a bad name",
       {},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"Prod"}})",
       R"({"error":"The containers could not be listed: bad environment name"})",
       ""},
      {"a failing listing",
       {R"({"match":["compose","ps"],"exit":1,"stderr":"first\nno such project\n"})"},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})",
       R"({"error":"The containers could not be listed: no such project"})",
       ""},
      {"a listing that does not read",
       {R"({"match":["compose","ps"],"stdout":"{\"Name\":\n"})"},
       R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})",
       R"({"error":"The containers could not be listed: the listing could not be read: incomplete JSON"})",
       ""},
      {"no containers ask", {}, R"({"kind":"deploy_containers"})", kNoDeploys, ""},
      {"logs",
       {R"({"match":["logs"],"stdout":"web-1 | up\n","stderr":"db-1 | ready\n"})"},
       R"({"kind":"deploy_logs","deploy_logs":{"environment":"prod","service":"web","lines":5000}})",
       R"({"text":"web-1 | up\ndb-1 | ready\n"})",
       "compose -p vd-prod logs --no-color --timestamps --tail 1000 web"},
      {"logs that failed",
       {R"({"match":["logs"],"exit":1})"},
       R"({"kind":"deploy_logs","deploy_logs":{"environment":"prod","lines":0}})",
       R"({"error":"the containers' logs could not be read: exit status 1"})",
       "--tail 1"},
      {"a bad service",
       {},
       R"({"kind":"deploy_logs","deploy_logs":{"environment":"prod","service":"-x"}})",
       R"({"error":"bad service name"})",
       ""},
      {"logs of a bad name",
       {},
       R"({"kind":"deploy_logs","deploy_logs":{"environment":"a_b","lines":3}})",
       R"({"error":"bad environment name"})",
       ""},
      {"no logs ask", {}, R"({"kind":"deploy_logs"})", kNoDeploys, ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    docker.scenario(k.rules);
    std::string got = c.ask("q" + std::to_string(++n), k.data);
    EXPECT_EQ(got, k.answer) << k.name;
    if (!k.ran.empty()) {
      EXPECT_TRUE(docker.ran(k.ran)) << k.name << ": " << fmt::format("{}", docker.journal());
    }
  }
  // The names were refused before docker ran.
  for (const std::string& l : docker.journal()) {
    EXPECT_THAT(l, Not(HasSubstr("vd-Prod")));
    EXPECT_THAT(l, Not(HasSubstr("-x")));
    EXPECT_THAT(l, Not(HasSubstr("a_b")));
  }
}

TEST(Deployments, OnlyADeviceTaggedDeployServes) {
  struct Case {
    std::string name;
    bool executor;
    std::vector<std::string> tags;
  } cases[] = {
      {"no executor", false, {"deploy"}},
      {"no tags", true, {}},
      {"a capital", true, {"Deploy"}},
      {"another word", true, {"deploys", "web"}},
  };
  for (const Case& k : cases) {
    Docker docker;
    Composed c(k.executor ? ExecutorSeam(docker.executor) : nullptr, k.tags);
    EXPECT_EQ(c.ask("c", R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})"),
              kNoDeploys)
        << k.name;
    EXPECT_EQ(c.ask("l", R"({"kind":"deploy_logs","deploy_logs":{"environment":"prod","lines":5}})"),
              kNoDeploys)
        << k.name;
    c.r->handle(Context::Background(), hubFrame("deploy", "", R"({"id":"job-9","environment":"prod"})"));
    EXPECT_TRUE(c.log->Has("runner: refused a deployment: this device is not tagged deploy")) << k.name;
    ASSERT_TRUE(testing::WaitUntil([&] { return c.r->settled(); }));
    EXPECT_TRUE(docker.journal().empty()) << k.name << ": " << fmt::format("{}", docker.journal());
    EXPECT_TRUE(docker.report->of("job-9").empty()) << k.name;
  }
}

// A runner on the fake hub's websocket, tagged for deployments, with a
// repository in the hub's git hosting.
struct Connected {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  Docker docker;
  std::string commit;
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> ctx;
  std::thread run;

  Connected() {
    const std::string bare = hub->Git().MakeBare("app");
    testing::Sh(bare, "git config uploadpack.allowAnySHA1InWant true");
    const std::string work = testing::MakeRepo("app");
    testing::Sh(work,
                "printf 'services:\\n  web:\\n    build: .\\n' > compose.yaml && git add -A && "
                "git commit -q -m compose && git push -q '" +
                    bare + "' main");
    commit = std::string(TrimSpace(testing::Sh(work, "git rev-parse HEAD")));
    docker.scenario(
        {R"({"match":["network","inspect"],"exit":1})", R"({"match":["volume","inspect"],"exit":1})"});
    Options o;
    o.HubURL = hub->URL();
    o.Token = "machine-token";
    o.UserID = "user-1";
    o.Name = "Test Mac";
    o.Log = Logger::Memory();
    o.Tags = {"deploy"};
    o.Deploy = ExecutorSeam(docker.executor);
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
    ctx.emplace(WithCancel(Context::Background()));
    run = std::thread([this] { (void)r->Run(*ctx); });
    EXPECT_TRUE(hub->WaitFrame("caught_up"));
  }
  ~Connected() {
    ctx->Cancel();
    run.join();
  }
  std::string job(const std::string& id) {
    boost::json::object j{
        {"id", id},
        {"environment", "prod"},
        {"environment_id", "env-1"},
        {"number", 2},
        {"action", "deploy"},
        {"repo_url", hub->GitURL() + "app.git"},
        {"git_header", "Authorization: Basic " + Base64Encode("varnel:machine-token")},
        {"ref", "main"},
        {"kind", "compose"},
        {"service", "web"},
        {"port", 8080},
        {"health_path", "health"},
        {"domains", boost::json::array{"app.example.com"}},
        {"env", boost::json::object{{"TOKEN", "s3cr3t-value"}}},
        {"mask", boost::json::array{"s3cr3t-value"}},
        {"image_tag", "t-" + id},
        {"previous", boost::json::object{{"id", "d0"}, {"commit", commit}, {"image_tag", "t-d0"}}}};
    return boost::json::serialize(j);
  }
};

TEST(Deployments, AJobFromTheHubGoesLiveAndItsContainersAnswer) {
  Connected c;
  // The hello offers the deployment words.
  std::vector<HubFrame> hellos = c.hub->FramesOfType("hello");
  ASSERT_FALSE(hellos.empty());
  EXPECT_THAT(hellos[0].data, HasSubstr(R"("deploy_jobs","deploy_logs","deploy_containers")"));
  EXPECT_THAT(hellos[0].data, HasSubstr(R"("tags":["deploy"])"));

  // A frame whose data is no job is dropped; the whole job is read.
  ASSERT_TRUE(c.hub->SendFrame("deploy", "", R"({"id":7})"));
  ASSERT_TRUE(c.hub->SendFrame("deploy", "", c.job("d1")));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<std::string> s = c.docker.report->of("d1");
    return !s.empty() && s.back() != "running";
  }));
  EXPECT_EQ(c.docker.report->of("d1").back(), "live");
  const std::string header = "Basic " + Base64Encode("varnel:machine-token");
  std::vector<std::string> auths = c.hub->Git().Authorizations();
  EXPECT_NE(std::find(auths.begin(), auths.end(), header), auths.end());
  EXPECT_TRUE(c.docker.ran("up -d --remove-orphans --no-build"));
  EXPECT_THAT(c.docker.report->logOf("d1"), Not(HasSubstr("s3cr3t-value")));
  EXPECT_THAT(c.docker.report->logOf("d1"), HasSubstr(" live\n"));
  EXPECT_TRUE(c.docker.report->of("7").empty());

  // The containers question over the same connection.
  c.docker.scenario(
      {R"({"match":["compose","ps"],"stdout":"{\"Name\":\"w1\",\"Service\":\"web\",\"State\":\"exited\"}\n"})"});
  ASSERT_TRUE(c.hub->SendFrame(
      "request", "", R"({"kind":"deploy_containers","deploy_containers":{"environment":"prod"}})", "r1"));
  std::string got;
  ASSERT_TRUE(c.hub->WaitFrames([&](const std::vector<HubFrame>& all) {
    for (const HubFrame& f : all)
      if (f.type == "response" && f.id == "r1") got = f.data;
    return !got.empty();
  }));
  EXPECT_EQ(
      got,
      R"({"data":{"containers":[{"name":"w1","service":"web","state":"exited","status":"","image":""}]}})");
}

}  // namespace
}  // namespace varnel::runner
