// Jobs end to end: real git against the fake hub's git hosting, a docker
// command-line stand-in that journals its runs and answers from a scenario,
// and an in-memory Reporter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/vadeploy/internal.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::vadeploy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Stands in for the hub: it keeps what was sent, by deployment id. The mutex is needed because the
// executor reports while the test's own thread reads, so the tests go through of() and logOf(). A
// test sets refuse_final or unknown to make the hub fail.
class MemReporter : public Reporter {
 public:
  Result<int64_t> Log(const Context&, const std::string& id, const link::DeployLog& chunk) override {
    std::lock_guard lock(mu);
    // A chunk must begin exactly where the last one ended. So a test that finds the whole log here
    // has also shown that nothing was sent twice or skipped.
    if (chunk.offset != static_cast<int64_t>(logs[id].size())) return Failf("out of order");
    logs[id] += chunk.text;
    chunks++;
    // The answer is the offset of the next chunk; sendLog stores it as `sent` and reads on from
    // there.
    return chunk.offset + static_cast<int64_t>(chunk.text.size());
  }
  // The return type needs its namespace, since inside this class the plain name Status means the
  // method.
  varnel::Status Status(const Context&, const std::string& id, const link::DeployStatus& s) override {
    std::lock_guard lock(mu);
    // Recorded before any refusal below, so refused tries count too. An empty step leaves the
    // slash at the end, as in "live/".
    statuses[id].push_back(s.status + "/" + s.step);
    // Reports with "running" do not use up a refusal, so refuse_final = 2 fails exactly the first
    // two final reports.
    if (s.status != "running" && refuse_final > 0) {
      refuse_final--;
      return Failf("the hub is away");
    }
    // The sentinel comes wrapped, so sync has to recognise it with Is and not by its message.
    if (s.status != "running" && unknown) return Fail(Wrap(ErrNoSuchDeployment, "hub"));
    return OkStatus();
  }
  std::vector<std::string> of(const std::string& id) {
    std::lock_guard lock(mu);
    return statuses[id];
  }
  std::string logOf(const std::string& id) {
    std::lock_guard lock(mu);
    return logs[id];
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> statuses;
  std::map<std::string, std::string> logs;
  int chunks = 0;
  int refuse_final = 0;
  bool unknown = false;
};

constexpr char kConfig[] =
    R"({"services":{"web":{"build":{"context":"."},"networks":{"default":null}},"db":{"image":"postgres"}}})";

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeTempDir("deploy");
    const std::string bare = hub_->Git().MakeBare("app");
    // Lets a client fetch a commit by its hash and not just by a branch name, which jobs with
    // `commit` set ask for.
    testing::Sh(bare, "git config uploadpack.allowAnySHA1InWant true");
    const std::string work = testing::MakeRepo("app");
    testing::Sh(work,
                "printf 'services:\\n  web:\\n    build: .\\n' > compose.yaml && git add -A && "
                "git commit -q -m compose && git push -q '" +
                    bare + "' main");
    // Read after the commit and the push, so it is the hash that main has in the bare repository.
    commit_ = std::string(TrimSpace(testing::Sh(work, "git rev-parse HEAD")));
    scenario({});
  }

  // Writes the whole scenario anew, so the rules of an earlier call no longer hold. A test can let
  // one job succeed, call this, and make the next one fail at a chosen command. The config answer
  // is added each time, since compose jobs need it.
  void scenario(std::vector<std::string> rules) {
    std::string doc = R"({"rules":[)";
    // kConfig is itself JSON but has to arrive as the text of "stdout", so it is serialized as a
    // string, with its quotes escaped.
    rules.push_back(R"({"match":["compose","config"],"stdout":)" +
                    boost::json::serialize(boost::json::value(kConfig)) + "}");
    for (size_t i = 0; i < rules.size(); i++) doc += (i ? "," : "") + rules[i];
    testing::WriteFile(root_ + "/scenario.json", doc + "]}");
  }

  // Every call names the same directory and the same reporter. A second Executor built from it
  // therefore finds the first one's files, as a restarted process would. The short pauses keep the
  // retries to milliseconds.
  Options options() {
    return {.Dir = root_ + "/exec",
            .Docker = {testing::SourceDir() + "/testing/stubs/docker-cli", root_ + "/journal",
                       root_ + "/scenario.json"},
            .EdgeTLS = "internal",
            .CaddyImage = "caddy:2",
            .Report = report_,
            .Log = log_,
            .retry_pause = milliseconds(10),
            .sync_first = milliseconds(10),
            .pump_every = milliseconds(50)};
  }

  // A complete compose job that tests then alter. The tag comes from the id, so "d1" in "prod"
  // gives the image vd-prod-web:t-d1. In the mask, "abc" is too short to be hidden, while the
  // other value is the one that must not show up in files or logs.
  link::DeployJob job(const std::string& id, const std::string& env = "prod") {
    return {.id = id,
            .environment = env,
            .environment_id = "env-1",
            .number = 1,
            .action = "deploy",
            .repo_url = hub_->GitURL() + "app.git",
            .git_header = "Authorization: Basic " + Base64Encode("varnel:machine-token"),
            .ref = "main",
            .kind = "compose",
            .service = "web",
            .port = 8080,
            .health_path = "health",
            .domains = {"app.example.com"},
            .env = {{"TOKEN", "s3cr3t-value"}},
            .mask = {"s3cr3t-value", "abc"},
            .image_tag = "t-" + id};
  }

  // Runs the job and waits until the hub took its final status.
  JobState run(Executor& x, const link::DeployJob& j) {
    x.Start(Context::Background(), j);
    return waitSynced(j.id);
  }
  // Watches the job's file on disk, not the executor, so it works for resumed jobs as well. If the
  // wait runs out, the expectation fails and an empty JobState comes back, whose `final` is unset.
  JobState waitSynced(const std::string& id) {
    JobState s;
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto got = loadState(options(), id);
      if (got && got->synced) s = *got;
      return got && got->synced;
    })) << id;
    return s;
  }

  std::vector<std::string> journal() {
    std::vector<std::string> out;
    std::string text;
    if (fs::exists(root_ + "/journal")) text = testing::ReadFile(root_ + "/journal");
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto v = boost::json::parse(text.substr(at, nl - at)).as_object();
      std::string line;
      for (const auto& a : v["argv"].as_array())
        line += (line.empty() ? "" : " ") + std::string(a.as_string());
      out.push_back(line);
    }
    return out;
  }
  // Looks for the words side by side and in this order within one command. It searches all runs
  // since the test began, so a match may come from an earlier job of the same test.
  bool ran(const std::string& words) {
    for (const auto& l : journal())
      if (l.find(words) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<testing::FakeHub> hub_ = testing::FakeHub::Start();
  std::shared_ptr<MemReporter> report_ = std::make_shared<MemReporter>();
  std::shared_ptr<Logger> log_ = Logger::Memory();
  std::string root_, commit_;
};

TEST_F(JobTest, ADeployGoesLive) {
  // With both inspects failing, the edge's network and volume count as absent, and the deployment
  // has to create them. The two "create" checks below depend on this.
  scenario({R"({"match":["network","inspect"],"exit":1})", R"({"match":["volume","inspect"],"exit":1})"});
  Executor x(options());
  JobState s = run(x, job("d1"));
  ASSERT_TRUE(s.final);
  // Comparing the whole JSON also shows that a live status carries neither a step nor an error.
  EXPECT_EQ(EncodeJson(*s.final), R"({"status":"live","commit":")" + commit_ + R"("})");
  EXPECT_THAT(report_->of("d1"), ::testing::ElementsAre("running/fetch", "running/build", "running/start",
                                                        "running/check", "live/"));
  // The fetch reached the hub with the header, which no command line held.
  const std::string header = "Basic " + Base64Encode("varnel:machine-token");
  auto auths = hub_->Git().Authorizations();
  // The git host sees the header's value without its name, hence "Basic ..." here, where the job
  // has "Authorization: Basic ...".
  EXPECT_NE(std::find(auths.begin(), auths.end(), header), auths.end());
  const std::string log = testing::ReadFile(root_ + "/exec/jobs/d1.log");
  EXPECT_THAT(log, HasSubstr("$ git -c advice.detachedHead=false fetch --depth 50 --force --end-of-options"));
  EXPECT_THAT(log, Not(HasSubstr(Base64Encode("varnel:machine-token"))));
  for (const auto& l : journal()) EXPECT_THAT(l, Not(HasSubstr("Authorization")));
  // The address is made of the environment, the service, the port and the health path. The job
  // gives the path as "health", and the slash is put before it.
  EXPECT_THAT(log, HasSubstr("checking http://vd-prod-web:8080/health"));
  EXPECT_THAT(log, HasSubstr("domains: app.example.com"));
  EXPECT_THAT(log, ::testing::EndsWith(" live\n"));
  // The chunks rejoin to the masked log.
  EXPECT_EQ(report_->logOf("d1"), log);
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t-value")));
  // The edge, the build, the start and the reload, through the prefix.
  EXPECT_TRUE(ran("network create --label varnel.deploy=1 varnel-edge"));
  EXPECT_TRUE(ran("volume create --label varnel.deploy=1 varnel-caddy-data"));
  EXPECT_TRUE(
      ran("run -d --name varnel-caddy --restart unless-stopped --network varnel-edge -p 80:80 -p 443:443"));
  EXPECT_TRUE(ran("--project-directory " + root_ + "/exec/envs/prod/src build"));
  EXPECT_TRUE(ran("up -d --remove-orphans --no-build"));
  EXPECT_TRUE(ran("exec varnel-caddy caddy reload --config /etc/caddy/Caddyfile --adapter caddyfile"));
  // An exact comparison: the keys are sorted, the indent is two spaces and no line feed ends the
  // file.
  EXPECT_EQ(testing::ReadFile(root_ + "/exec/edge/sites.json"),
            "{\n  \"prod\": {\n    \"domains\": [\n      \"app.example.com\"\n    ],\n    \"upstream\": "
            "\"vd-prod-web:8080\"\n  }\n}");
  EXPECT_THAT(testing::ReadFile(root_ + "/exec/edge/Caddyfile"),
              HasSubstr("app.example.com {\n\ttls internal\n"));
  // What stays: the live record and a blanked job file, no env file.
  EXPECT_THAT(testing::ReadFile(root_ + "/exec/envs/prod/live.json"), HasSubstr("\"id\":\"d1\""));
  EXPECT_FALSE(fs::exists(root_ + "/exec/envs/prod/env"));
  const std::string file = testing::ReadFile(root_ + "/exec/jobs/d1.json");
  EXPECT_THAT(file, Not(HasSubstr("s3cr3t-value")));
  EXPECT_THAT(file, Not(HasSubstr("git_header")));
  auto override_text = testing::ReadFile(root_ + "/exec/envs/prod/vd-override.json");
  EXPECT_THAT(override_text, HasSubstr("\"image\": \"vd-prod-web:t-d1\""));

  // The same id again does nothing, in this process or the next.
  const size_t before = journal().size();
  x.Start(Context::Background(), job("d1"));
  Executor again(options());
  again.Start(Context::Background(), job("d1"));
  EXPECT_EQ(journal().size(), before);
}

TEST_F(JobTest, AFailedCheckBringsBackTheOneBefore) {
  Executor x(options());
  // d1 has to be live first: it is what the failed d2 falls back to.
  ASSERT_EQ(run(x, job("d1")).final->status, "live");
  // Set after d1 went live, so its health check still passed. From here on wget fails, and with it
  // the check of each later job in this test, "solo" included.
  scenario({R"({"match":["wget"],"exit":1,"stderr":"wget: bad address"})",
            R"({"match":["compose","logs","--tail","100"],"stdout":"web-1 | crashed on start\n"})"});
  link::DeployJob j = job("d2");
  j.commit = commit_;
  j.number = 2;
  JobState s = run(x, j);
  ASSERT_TRUE(s.final);
  EXPECT_EQ(s.final->status, "failed");
  EXPECT_EQ(s.final->step, "check");
  // The part after the semicolon appears when an earlier deployment was restored; the "solo" job
  // below ends without it.
  EXPECT_EQ(s.final->error, "http://vd-prod-web:8080/health did not answer in 0s; the one before is back");
  const std::string log = testing::ReadFile(root_ + "/exec/jobs/d2.log");
  EXPECT_THAT(log, HasSubstr("its containers' last lines:"));
  EXPECT_THAT(log, HasSubstr("web-1 | crashed on start"));
  EXPECT_THAT(log, HasSubstr("bringing back the deployment before it (" + commit_.substr(0, 10) + ")"));
  EXPECT_THAT(log, HasSubstr("the deployment before is back"));
  EXPECT_THAT(testing::ReadFile(root_ + "/exec/envs/prod/live.json"), HasSubstr("\"id\":\"d1\""));
  // The override file has d1's tag again and not d2's, so the files on disk agree with the live
  // record.
  EXPECT_THAT(testing::ReadFile(root_ + "/exec/envs/prod/vd-override.json"), HasSubstr("vd-prod-web:t-d1"));

  // Without one before, the project goes down and loses its live record.
  JobState solo = run(x, job("s1", "solo"));
  EXPECT_EQ(solo.final->error, "http://vd-solo-web:8080/health did not answer in 0s");
  EXPECT_TRUE(ran("--project-directory " + root_ + "/exec/envs/solo/src down --remove-orphans"));
  EXPECT_FALSE(fs::exists(root_ + "/exec/envs/solo/live.json"));
}

TEST_F(JobTest, AFailedReloadLeavesTheRoutingAsBefore) {
  Executor x(options());
  ASSERT_EQ(run(x, job("d1")).final->status, "live");
  // Both edge files are kept as text before the failing job, so the comparison at the end covers
  // every byte of them.
  const std::string sites = testing::ReadFile(root_ + "/exec/edge/sites.json");
  const std::string caddyfile = testing::ReadFile(root_ + "/exec/edge/Caddyfile");
  // Just the reload fails. Build, start and check pass, so the job gets as far as the "domains"
  // step before it stops.
  scenario({R"({"match":["caddy","reload"],"exit":1,"stderr":"adapting config: bad"})"});
  link::DeployJob j = job("d2");
  j.domains = {"app.example.com", "www.example.com"};
  JobState s = run(x, j);
  EXPECT_EQ(s.final->step, "domains");
  EXPECT_THAT(s.final->error,
              ::testing::StartsWith("the edge (Caddy) did not take the new domains: exit status 1"));
  EXPECT_EQ(testing::ReadFile(root_ + "/exec/edge/sites.json"), sites);
  EXPECT_EQ(testing::ReadFile(root_ + "/exec/edge/Caddyfile"), caddyfile);
}

TEST_F(JobTest, RefusedBeforeAnyStep) {
  Executor x(options());
  link::DeployJob bad = job("b1", "Bad_Env");
  JobState s = run(x, bad);
  // No "step" is in the JSON, because the name is refused before the first step is reported. The
  // single "failed/" below says the same.
  EXPECT_EQ(EncodeJson(*s.final), R"({"status":"failed","error":"bad environment name"})");
  EXPECT_THAT(report_->of("b1"), ::testing::ElementsAre("failed/"));
  EXPECT_TRUE(journal().empty());

  // An older deployment than the live one is not started.
  ASSERT_EQ(run(x,
                [&] {
                  auto j = job("d5");
                  j.number = 5;
                  return j;
                }())
                .final->status,
            "live");
  // Number 3 is below the live 5, so the job ends in the "queue" step, and its message names the
  // live number.
  link::DeployJob old = job("d3");
  old.number = 3;
  JobState q = run(x, old);
  EXPECT_EQ(q.final->step, "queue");
  EXPECT_EQ(q.final->error, "A newer deployment (#5) is live here already; this older one was not started.");

  // A rollback whose image was pruned stops before anything runs.
  scenario({R"({"match":["image","inspect"],"exit":1})"});
  // Its number is 1, also below the live 5, yet it ends in the "rollback" step and not in "queue".
  // The message names the image from the job's own tag, t-r1.
  link::DeployJob back = job("r1");
  back.action = "rollback";
  JobState r = run(x, back);
  EXPECT_EQ(r.final->step, "rollback");
  EXPECT_EQ(r.final->error,
            "the image vd-prod-web:t-r1 is gone from this server; deploy that commit again instead");
}

TEST_F(JobTest, ResumeClosesUnfinishedJobsAndRetriesTheHub) {
  Options o = options();
  link::DeployJob j = job("left");
  // A file that says "running" while no executor works on it is what a process that ended in the
  // middle of a job leaves behind.
  ASSERT_TRUE(saveState(o, {.job = j, .state = "running"}));
  // Two refusals and then an acceptance make the three "failed/" entries expected below. With
  // sync_first at 10 ms the pauses between them are 10 and 20 ms.
  report_->refuse_final = 2;
  Executor x(o);
  x.Resume(Context::Background());
  JobState s = waitSynced("left");
  EXPECT_EQ(s.final->error, "The server's Varnel restarted during this deployment. Deploy again.");
  // A finished job's file must no longer hold the env, the mask or the git header, although the
  // saved job had all three.
  EXPECT_TRUE(s.job.env.empty() && s.job.mask.empty() && s.job.git_header.empty());
  EXPECT_THAT(report_->of("left"), ::testing::ElementsAre("failed/", "failed/", "failed/"));
  x.Start(Context::Background(), j);  // known already

  // A hub that does not know the deployment ends the retries: the job counts as synced after one
  // report, where a plain failure would be tried again.
  report_->unknown = true;
  ASSERT_TRUE(saveState(o, {.job = job("gone"), .state = "running"}));
  Executor y(o);
  y.Resume(Context::Background());
  waitSynced("gone");
  EXPECT_EQ(report_->of("gone").size(), 1u);
}

TEST_F(JobTest, ContainersAndTheirLogs) {
  Executor x(options());
  // The environment's name is checked first, so a bad one gives this message and not one from
  // docker.
  EXPECT_EQ(x.Containers(Context::Background(), "Bad").error().message(), "bad environment name");
  auto none = x.Containers(Context::Background(), "fresh");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The second container has no "Service" and no line in the stats, to show how gaps are filled:
  // an absent text field becomes "", while cpu, memory and mem_perc are left out altogether.
  scenario(
      {R"({"match":["compose","ps"],"stdout":"{\"Name\":\"w1\",\"Service\":\"web\",\"State\":\"running\"}\n{\"Name\":\"d1\",\"State\":\"exited\"}\n"})",
       R"({"match":["stats"],"stdout":"{\"Name\":\"w1\",\"CPUPerc\":\"2%\",\"MemUsage\":\"1MiB\",\"MemPerc\":\"3%\"}\n"})"});
  auto list = x.Containers(Context::Background(), "prod");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(
      EncodeJson(link::DeployContainers{*list}),
      R"({"containers":[{"name":"w1","service":"web","state":"running","status":"","image":"","cpu":"2%","memory":"1MiB","mem_perc":"3%"},)"
      R"({"name":"d1","service":"","state":"exited","status":"","image":""}]})");
  EXPECT_TRUE(ran("stats --no-stream --format {{json .}} w1"));
  // Of several lines on standard error the last one becomes the message, so "first" is dropped.
  scenario({R"({"match":["compose","ps"],"exit":1,"stderr":"first\nno such project\n"})"});
  EXPECT_EQ(x.Containers(Context::Background(), "prod").error().message(), "no such project");

  // A name that begins with a dash would reach the command line as an option, so it is refused
  // like the one with a slash below.
  EXPECT_EQ(x.AppLogs(Context::Background(), {.environment = "prod", .service = "-x"}).error().message(),
            "bad service name");
  EXPECT_EQ(x.AppLogs(Context::Background(), {.environment = "prod", .service = "a/b"}).error().message(),
            "bad service name");
  // The output is 70,000 + 3 = 70,003 bytes. The last 65,536 are kept, so 4,467 go from the front
  // and "end" survives. The exit status of 1 is no error here, because there is output to show.
  const std::string big(70'000, 'x');
  scenario({R"({"match":["logs"],"stdout":")" + big + R"(end","stderr":"","exit":1})"});
  // The number of lines is kept between 1 and 1000: 0 is asked for as "--tail 1", and 5000 further
  // down as "--tail 1000".
  auto text = x.AppLogs(Context::Background(), {.environment = "prod", .lines = 0});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 65'536u);
  EXPECT_TRUE(text->ends_with("end"));
  EXPECT_TRUE(ran("compose -p vd-prod logs --no-color --timestamps --tail 1"));
  // The same exit status without any output does give an error.
  scenario({R"({"match":["logs"],"exit":1})"});
  EXPECT_EQ(x.AppLogs(Context::Background(), {.environment = "prod", .service = "web", .lines = 5000})
                .error()
                .message(),
            "the containers' logs could not be read: exit status 1");
  EXPECT_TRUE(ran("logs --no-color --timestamps --tail 1000 web"));
}

TEST_F(JobTest, ADomainBelongsToTheNewestJobThatNamesIt) {
  Options o = options();
  Executor x(o);
  // route() is called directly here, so the test brings the mutex that guards the edge files.
  Mutex edge;
  link::DeployJob a = job("a1", "alpha");
  a.domains = {"one.example.com", "two.example.com"};
  link::DeployJob b = job("b1", "beta");
  b.domains = {"two.example.com"};
  {
    LogWriter log(o, a);
    ASSERT_TRUE(route(Context::Background(), o, edge, log, a));
    // beta is routed after alpha and names two.example.com as well, so that domain moves over and
    // alpha keeps just one.example.com.
    ASSERT_TRUE(route(Context::Background(), o, edge, log, b));
  }
  Sites sites = readSites(o);
  EXPECT_EQ(sites["alpha"].domains, (std::vector<std::string>{"one.example.com"}));
  EXPECT_EQ(sites["beta"].domains, (std::vector<std::string>{"two.example.com"}));
  // The same routing again writes and reloads nothing.
  const size_t reloads = journal().size();
  {
    LogWriter log(o, b);
    ASSERT_TRUE(route(Context::Background(), o, edge, log, b));
    // A job without domains takes its environment's site away. This is the one change in the
    // block, so the journal grows by exactly one run, the reload; the repeated routing before it
    // adds none.
    b.domains.clear();
    ASSERT_TRUE(route(Context::Background(), o, edge, log, b));
  }
  EXPECT_EQ(journal().size(), reloads + 1);
  sites = readSites(o);
  EXPECT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites["alpha"].domains, (std::vector<std::string>{"one.example.com"}));
  EXPECT_THAT(testing::ReadFile(o.Dir + "/edge/Caddyfile"), Not(HasSubstr("# beta")));
  link::DeployJob bad = job("c1", "gamma");
  // The capital letter is enough to have the name refused.
  bad.domains = {"Bad.example.com"};
  LogWriter log(o, bad);
  EXPECT_EQ(route(Context::Background(), o, edge, log, bad).error().message(),
            "\"Bad.example.com\" is not a domain name");
}

TEST_F(JobTest, LongLogsGoInChunksThatKeepCharactersWhole) {
  Options o = options();
  link::DeployJob j = job("long");
  // sendLog loads this file first to learn where to begin, so it has to be there before the log is
  // sent.
  ASSERT_TRUE(saveState(o, {.job = j, .state = "running"}));
  {
    LogWriter log(o, j);
    // A euro sign straddles the first 256 KiB boundary; a NUL and a stray
    // byte go as "?".
    std::string text(262'143, 'a');
    text += "\xE2\x82\xAC";
    // The length is given because the text begins with a NUL, which would otherwise end it at
    // once.
    text += std::string("\0\xFF", 2);
    text += std::string(300'000, 'b');
    ASSERT_TRUE(log.Write(text));
  }
  ASSERT_TRUE(sendLog(Context::Background(), o, "long"));
  // Each replaced byte becomes one "?", so the text has as many bytes as the file.
  EXPECT_EQ(report_->logOf("long").size(), 262'143u + 3 + 2 + 300'000);
  // The first chunk stops before the euro sign with 262,143 bytes, the second is a full 262,144,
  // and the third takes the remaining 37,861.
  EXPECT_GE(report_->chunks, 3);
  EXPECT_EQ(loadState(o, "long")->sent, 262'143 + 3 + 2 + 300'000);
  const std::string got = report_->logOf("long");
  EXPECT_EQ(got.substr(262'143, 5), "\xE2\x82\xAC??");
}

}  // namespace
}  // namespace varnel::vadeploy
