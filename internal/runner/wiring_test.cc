// The wiring of the runner as the hub meets it: every request kind of the
// table and every hub frame type goes through Runner::handle and reaches
// the module that owns it, or, for a feature not built yet, its stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/host/requests.h"
#include "internal/link/frame.h"
#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

Frame hubFrame(std::string type, std::string id, std::string thread, std::string data) {
  return Frame{std::move(type), std::move(id), std::move(thread), "u1", RawJson{std::move(data)}};
}

struct RecordedDeploy : DeployExecutor {
  std::mutex mu;
  std::vector<std::string> jobs;
  void Start(const Context&, const link::DeployJob& job) override {
    std::lock_guard lock(mu);
    jobs.push_back(job.id);
  }
};

// The runner as New composes it, with a real repository as its one
// folder; it tells who owns the handler each request reaches.
struct Wired {
  std::string repo = testing::MakeRepo("wired");
  std::shared_ptr<Logger> log = Logger::Memory();
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> owners;  // by request id; guarded by mu
  std::unique_ptr<Runner> r;

  Wired() {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Folders = {repo};
    // A device tagged for deployments.
    o.Tags = {"deploy"};
    o.Deploy = std::make_shared<RecordedDeploy>();
    o.OnRequestOwner = [this](const Frame& f, std::string_view owner) {
      std::lock_guard lock(mu);
      owners[f.id].emplace_back(owner);
    };
    r = Runner::New(std::move(o));
  }

  Frame ask(const Frame& f) {
    r->handle(Context::Background(), f);
    EXPECT_TRUE(testing::WaitUntil([&] { return !responses(f.id).empty(); }, std::chrono::seconds(60)))
        << f.data.text;
    std::vector<Frame> got = responses(f.id);
    return got.empty() ? Frame{} : got.front();
  }
  std::vector<Frame> responses(const std::string& id) {
    std::vector<Frame> v;
    for (Frame& f : r->outbox().frames()) {
      if (f.type == "response" && f.id == id) v.push_back(f);
    }
    return v;
  }
  std::vector<std::string> ownersOf(const std::string& id) {
    std::lock_guard lock(mu);
    return owners[id];
  }
};

TEST(Wiring, EveryRequestKindReachesTheOneHandlerOfItsOwner) {
  Wired w;
  // No kind has two handlers, and no handler waits for a kind no tier
  // routes.
  EXPECT_FALSE(w.log->Has("two handlers for one request kind")) << fmt::format("{}", w.log->Lines());
  EXPECT_FALSE(w.log->Has("a request handler for a kind that no tier routes"))
      << fmt::format("{}", w.log->Lines());

  int n = 0;
  for (const KindRow& row : RequestKinds()) {
    const std::string kind(row.kind);
    const std::string id = "w" + std::to_string(++n);
    std::string data = fmt::format(R"({{"kind":"{}","work_dir":"{}")", kind, w.repo);
    // The handoff handler words the refusals of a request without its
    // subject first.
    if (kind.starts_with("device_move_")) data += R"(,"device_move":{"move_id":"m1"})";
    data += "}";
    Frame got = w.ask(hubFrame("request", id, "t1", data));
    std::vector<std::string> owners = w.ownersOf(id);
    if (kind == "steer") {
      // A steer waits in its thread's queue, whose answer without a
      // running agent is the steer's own.
      EXPECT_TRUE(owners.empty()) << fmt::format("{}", owners);
      EXPECT_EQ(got.data.text, fmt::format(R"({{"error":"{}"}})", kNoTurnToSteer));
      continue;
    }
    ASSERT_EQ(owners.size(), 1u) << kind;
    EXPECT_NE(owners[0], kStandIn) << kind << " reaches a stand-in: its handler is not registered";
    EXPECT_NE(owners[0], kNoOwner) << kind;
    EXPECT_NE(owners[0], kGivenHandler) << kind;
    // Every owner is a module of the composition, the dispatch's own
    // answers too.
    EXPECT_NE(w.r->module(owners[0]), nullptr) << kind << " is answered by " << owners[0] << ", no module";
    EXPECT_EQ(got.data.text.find("cannot do this yet"), std::string::npos) << kind << ": " << got.data.text;
  }
  // Any kind of the handoff prefix reaches the one handoff handler.
  Frame got = w.ask(hubFrame("request", "dm", "t1", R"({"kind":"device_move_later","device_move":{}})"));
  EXPECT_EQ(w.ownersOf("dm"), std::vector<std::string>{"handoff"});
  EXPECT_EQ(got.data.text, R"({"error":"This request is not one Varnel knows."})");
  ASSERT_TRUE(testing::WaitUntil([&] { return w.r->settled(); }, std::chrono::seconds(60)));
  for (int i = 1; i <= n; ++i) EXPECT_EQ(w.responses("w" + std::to_string(i)).size(), 1u) << i;
}

// Every request kind is built, so the README names none as missing.
TEST(Wiring, TheReadmeNamesNoBuiltRequestAsMissing) {
  std::string readme = testing::ReadFile(testing::SourceDir() + "/README.md");
  size_t from = readme.find("## What it does not do yet");
  ASSERT_NE(from, std::string::npos);
  size_t to = readme.find("\n## ", from + 1);
  std::string section = readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
  // In lower case, with every run of white space one space, as the
  // section's lines wrap anywhere.
  std::string flat;
  for (char c : section) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += static_cast<char>(std::tolower(u));
    }
  }
  EXPECT_EQ(flat.find("cannot do this yet"), std::string::npos);
  for (std::string_view built : {"review_diff", "commits", "device_move", "deploy_containers"}) {
    EXPECT_EQ(flat.find(built), std::string::npos) << built;
  }
}

// A terminal whose input is recorded.
struct RecordedTerms : Terminals {
  std::mutex mu;
  std::vector<std::string> keys;
  void input(const std::string& key, const TerminalInput&) override {
    std::lock_guard lock(mu);
    keys.push_back(key);
  }
  void closeWhere(const std::function<bool(const std::string&, const std::string&)>&) override {}
  void closeAll() override {}
};

TEST(Wiring, EveryHubFrameTypeReachesItsReceiver) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  auto saw = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  auto terms = std::make_shared<RecordedTerms>();
  auto deploy = std::make_shared<RecordedDeploy>();
  Options o;
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Tags = {"deploy"};
  o.Terms = terms;
  o.Deploy = deploy;
  o.Commands = [&](Host&, const Context&, const Frame& f) { saw("command " + f.type); };
  o.OnRequestOwner = [&](const Frame& f, std::string_view owner) {
    saw(fmt::format("request {} {}", f.id, owner));
  };
  o.VitalsPace = [&](const Frame&) { saw("vitals_pace"); };
  o.OnNotify = [&](const Notify& n) { saw("notify " + n.title); };
  o.OnOpenToOthers = [&](bool open) { saw(open ? "open" : "closed"); };
  std::unique_ptr<Runner> r = Runner::New(std::move(o));

  // Each type of the link's table, with what it must reach; "welcome" is
  // taken by the connection before the dispatch and does nothing here.
  const std::map<std::string_view, std::pair<std::string, std::string>> frames = {
      {"welcome", {R"({"user_id":"u1"})", ""}},
      {"start", {R"({"turn":"a"})", "command start"}},
      {"send", {R"({"turn":"b"})", "command send"}},
      {"chief_turn_start", {R"({"turn":"c"})", "command chief_turn_start"}},
      {"mode", {R"({"mode":"ask"})", "command mode"}},
      {"model", {R"({"model":"m"})", "command model"}},
      {"reply", {R"({"id":"p"})", "command reply"}},
      {"restart", {"{}", "command restart"}},
      {"interrupt", {"{}", "command interrupt"}},
      {"stop", {"{}", "command stop"}},
      {"request", {R"({"kind":"places","work_dir":""})", "request f-request git"}},
      {"terminal", {R"({"op":"input","data":"aGk="})", "terminal t1"}},
      {"vitals_pace", {R"({"every":5})", "vitals_pace"}},
      {"notify", {R"({"id":"1","title":"Done"})", "notify Done"}},
      {"company_device", {R"({"lent":false})", "not lent"}},
      {"open_to_others", {R"({"open":true})", "open"}},
      {"deploy", {R"({"id":"job-1"})", "deploy job-1"}},
  };
  ASSERT_EQ(frames.size(), std::size(link::kHubFrameTypes));
  for (std::string_view type : link::kHubFrameTypes) {
    auto it = frames.find(type);
    ASSERT_NE(it, frames.end()) << type << " has no row here";
    const auto& [data, expected] = it->second;
    const std::string id = "f-" + std::string(type);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    r->handle(Context::Background(), hubFrame(std::string(type), id, "t1", data));
    auto observed = [&]() -> std::vector<std::string> {
      std::vector<std::string> v;
      {
        std::lock_guard lock(mu);
        v = seen;
      }
      {
        std::lock_guard lock(terms->mu);
        for (const std::string& k : terms->keys) v.push_back("terminal " + k);
        terms->keys.clear();
      }
      {
        std::lock_guard lock(deploy->mu);
        for (const std::string& j : deploy->jobs) v.push_back("deploy " + j);
        deploy->jobs.clear();
      }
      if (type == "company_device" && r->notLent()) v.emplace_back("not lent");
      return v;
    };
    std::vector<std::string> got;
    if (expected.empty()) {
      ASSERT_TRUE(testing::WaitUntil([&] { return r->settled(); }));
      got = observed();
      EXPECT_TRUE(got.empty()) << type << ": " << fmt::format("{}", got);
      continue;
    }
    std::vector<std::string> all;
    ASSERT_TRUE(testing::WaitUntil([&] {
      for (std::string& s : observed()) {
        if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(std::move(s));
      }
      return std::find(all.begin(), all.end(), expected) != all.end();
    })) << type
        << ": " << fmt::format("{}", all);
    EXPECT_EQ(all, std::vector<std::string>{expected}) << type;
  }
}

}  // namespace
}  // namespace varnel::runner
