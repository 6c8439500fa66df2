// One machine of the person's for the chief chats' tests: the runner as New
// composes it, with a scripted agent, its own home folder and one work
// folder, talking to a fake hub that several machines may share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {

// A Claude Code session id, as Claude Code makes them.
inline const std::string kSessionID = "5d1e3b7a-2c4f-4e8a-9b6d-1f0a2c3e4d5b";

inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, text);
}

struct Device {
  std::string root;
  std::string home, work;
  std::shared_ptr<testing::ScriptedAgent> agent = std::make_shared<testing::ScriptedAgent>();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  explicit Device(const testing::FakeHub& hub, const std::string& name = "dev")
      : root(std::filesystem::canonical(testing::MakeTempDir(name)).string()),
        home(root + "/home"),
        work(root + "/work") {
    std::filesystem::create_directories(home + "/.claude/projects");
    std::filesystem::create_directories(work);
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.HubURL = hub.URL();
    o.Token = "machine-token";
    o.Home = home;
    o.Folders = {work};
    o.Env = {"PATH=/usr/bin:/bin", "HOME=" + home};
    o.CloneRoot = root + "/clones";
    o.Agents = {{"claude", agent}, {"codex", agent}};
    o.StatePath = root + "/profile/agent-state.json";
    o.GitProjects = true;
    r = Runner::New(std::move(o));
  }

  std::string claude() const { return home + "/.claude"; }

  // Sends a request and waits for its one answer: the data, or "error: "
  // and the sentence.
  std::string ask(const std::string& id, const std::string& thread, const std::string& data) {
    r->handle(Context::Background(), Frame{"request", id, thread, "u1", RawJson{data}});
    return answer(id, data);
  }
  // Waits for the answer of a request sent earlier.
  std::string answer(const std::string& id, const std::string& data = "") {
    std::string got;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (const Frame& f : r->outbox().frames()) {
            if (f.type != "response" || f.id != id) continue;
            Result<Response> d = DecodeJson<Response>(f.data.text);
            got = !d ? f.data.text : d->error.empty() ? d->data.text : "error: " + d->error;
            return true;
          }
          return false;
        },
        std::chrono::seconds(120)))
        << data;
    return got;
  }
  void command(const std::string& type, const std::string& thread, const std::string& data) {
    r->handle(Context::Background(), Frame{type, "", thread, "u1", RawJson{data}});
  }
  std::vector<State> states(const std::string& thread) {
    std::vector<State> out;
    for (const Frame& f : r->outbox().frames()) {
      if (f.type != "state" || f.thread_id != thread) continue;
      if (Result<State> s = DecodeJson<State>(f.data.text)) out.push_back(*s);
    }
    return out;
  }
  bool waitState(const std::string& thread, const std::string& state) {
    return testing::WaitUntil([&] {
      for (const State& s : states(thread)) {
        if (s.state == state) return true;
      }
      return false;
    });
  }
  // The progress notes the thread was sent.
  std::vector<std::string> notes(const std::string& thread) {
    std::vector<std::string> out;
    for (const Frame& f : r->outbox().frames()) {
      Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
      if (f.type == "event" && f.thread_id == thread && e && e->kind == agent::kKindProgress)
        out.push_back(e->text);
    }
    return out;
  }
};

}  // namespace varnel::runner
