// What the tests of the turns share: a runner whose agents are scripted,
// fed hub frames directly, and small readers of what it sent.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/support.h"

namespace varnel::runner {

using testing::Delta;
using testing::EventOf;
using testing::FakeSession;
using testing::ScriptedAgent;

inline std::string realOf(const std::string& p) { return std::filesystem::canonical(p).string(); }

// A runner whose agents are scripted, fed hub frames directly; what it
// sends waits in its outbox.
struct Turn {
  std::string root = realOf(testing::MakeTempDir("turns"));
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  explicit Turn(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Folders = {root};
    o.Agents = {{"claude", agent}, {"codex", agent}};
    o.StatePath = root + "/profile/agent-state.json";
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  void hub(const std::string& type, const std::string& thread, const std::string& data) {
    r->handle(Context::Background(), Frame{type, "", thread, "u1", RawJson{data}});
  }
  std::string startData(const std::string& extra = "") const {
    return R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello","folder":")" +
           root + "\"" + extra + "}";
  }
  std::vector<Frame> out(const std::string& type = "") {
    std::vector<Frame> v;
    for (Frame& f : r->outbox().frames()) {
      if (type.empty() || f.type == type) v.push_back(std::move(f));
    }
    return v;
  }
  bool waitState(const std::string& state) {
    return testing::WaitUntil([&] {
      for (const Frame& f : out("state")) {
        if (f.data.text.find("\"state\":\"" + state + "\"") != std::string::npos) return true;
      }
      return false;
    });
  }
  // Each message gets the deltas and then the turn's end.
  void answerWith(std::vector<std::string> deltas) {
    agent->on_start = [deltas](FakeSession& s) {
      s.on_send = [deltas](FakeSession& fs, const std::string&) {
        for (const std::string& d : deltas) fs.Push(Delta(d));
        fs.Push(EventOf(agent::kKindTurnDone));
      };
    };
  }
};

inline std::string kindOf(const Frame& f) {
  Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
  return e ? e->kind : "";
}

// The answer to a request frame: its data, or its error after "!".
inline std::string askOf(Turn& t, const std::string& rid, const std::string& thread,
                         const std::string& data) {
  t.r->handle(Context::Background(), Frame{"request", rid, thread, "u1", RawJson{data}});
  std::string got;
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const Frame& f : t.out("response")) {
      if (f.id != rid) continue;
      Result<Response> r = DecodeJson<Response>(f.data.text);
      got = !r ? "?" : r->error.empty() ? r->data.text : "!" + r->error;
      return true;
    }
    return false;
  })) << data;
  return got;
}

}  // namespace varnel::runner
