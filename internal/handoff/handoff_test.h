// The fixture of the handoff's runner-side tests: composed runners with a
// state file in memory and homes of their own, real git repositories with
// bare origins behind https addresses, and project clones from the fake hub.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/transcript.h"
#include "internal/base/fd.h"
#include "internal/base/record.h"
#include "internal/devicemove/handoff_test.h"
#include "internal/devicemove/remote.h"
#include "internal/devicemove/stream.h"
#include "internal/devicemove/unpack.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/handoff/handoff.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/claude_offline.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::handoff::test {

namespace fs = std::filesystem;
using runner::Frame;
using runner::Options;
using runner::Runner;
using testing::MakeRepo;
using testing::MakeTempDir;
using testing::Sh;

inline constexpr char kSession[] = "5b0c2f4e-1a2b-4c3d-8e9f-0123456789ab";

inline std::string realOf(const std::string& p) { return fs::canonical(p).string(); }

// One composed runner with a state file in memory and its own home.
struct Device {
  std::string root = realOf(MakeTempDir("device"));
  std::shared_ptr<runner::StateStore> state = runner::StateStore::Load("");
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;
  int asked = 0;

  explicit Device(std::vector<std::string> folders, const std::string& hub_url = "",
                  const std::function<void(Options&)>& tweak = {}) {
    fs::create_directories(root + "/home");
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.HubURL = hub_url;
    o.Token = "machine-token";
    o.Home = root + "/home";
    o.CloneRoot = root + "/clones";
    o.Roots = {root + "/code"};
    o.Folders = std::move(folders);
    o.StateStore = state;
    o.Agents = {{"claude", std::make_shared<testing::ScriptedAgent>()}};
    o.GitProjects = true;
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  ~Device() { git::useHubGit("", ""); }

  // Asks one request of the thread and returns the answer's data.
  std::string ask(const std::string& thread, const std::string& kind, const std::string& move,
                  const std::string& work_dir = "") {
    std::string data = fmt::format(R"({{"kind":"{}","work_dir":"{}")", kind, work_dir);
    if (!move.empty()) data += R"(,"device_move":)" + move;
    return askRaw(thread, data + "}");
  }
  // The same for the request data as it is.
  std::string askRaw(const std::string& thread, const std::string& data) {
    return responseTo(send(thread, data), data);
  }
  // Asks without waiting for the answer; the request's id.
  std::string send(const std::string& thread, const std::string& data) {
    const std::string id = "q" + std::to_string(++asked);
    r->handle(Context::Background(), Frame{"request", id, thread, "u1", RawJson{data}});
    return id;
  }
  // Waits for the answer to request `id`.
  std::string responseTo(const std::string& id, const std::string& data = "") {
    std::string got;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (const Frame& f : r->outbox().frames()) {
            if (f.type == "response" && f.id == id) {
              got = f.data.text;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(120)))
        << data;
    return got;
  }
  template <typename T>
  T answer(const std::string& text) {
    Result<runner::Response> resp = DecodeJson<runner::Response>(text);
    EXPECT_TRUE(resp && resp->error.empty()) << text;
    if (!resp || resp->data.empty()) return T{};
    Result<T> got = DecodeJson<T>(resp->data.text);
    EXPECT_TRUE(got) << text;
    return got ? *got : T{};
  }
};

inline std::string transcriptIn(const std::string& config, const std::string& work_dir) {
  return config + "/projects/" + agent::claude::ProjectFolder(work_dir) + "/" + kSession + ".jsonl";
}

inline std::string errorOf(const std::string& text) {
  Result<runner::Response> resp = DecodeJson<runner::Response>(text);
  return resp ? resp->error : "unreadable: " + text;
}

// A repository whose origin is an https address that git reaches through a
// bare repository on disk.
struct Origin {
  std::string bare;
  std::string url;
};
inline Origin httpsOrigin(const std::string& repo, const std::string& name) {
  Origin o{.bare = MakeTempDir("bare") + "/" + name + ".git",
           .url = "https://git.example.com/team/" + name + ".git"};
  Sh(repo, "git clone --quiet --bare . " + o.bare);
  Sh(repo, "git remote add origin " + o.url + " && git config url." + o.bare + ".insteadOf " + o.url +
               " && git fetch --quiet origin");
  return o;
}

// A prompt line of the session's conversation as Claude Code writes it, in
// `dir`, so the real program can resume it.
inline std::string promptLine(const std::string& dir) {
  return R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
         std::string(kSession) + R"(","cwd":")" + dir +
         R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"first prompt"}})"
         "\n";
}

// A hub with two repositories of a project, and a device that has neither.
struct ProjectHub {
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::map<std::string, std::string> bares;
  ProjectHub() {
    for (const char* name : {"app", "lib"}) {
      bares[name] = hub->Git().MakeBare(name);
      const std::string work = MakeRepo(std::string("w-") + name);
      Sh(work, "git push --quiet " + bares[name] +
                   " main && git checkout --quiet -b topic && "
                   "git push --quiet " +
                   bares[name] + " topic");
    }
  }
  std::string url(const std::string& name) const { return hub->GitURL() + name + ".git"; }
  std::string move(const std::string& id) const {
    return fmt::format(
        R"({{"move_id":"{}","provider":"claude","project":{{"key":"shop","name":"Shop","dir":"Shop Work",)"
        R"("repositories":[{{"id":"a","name":"app","clone_url":"{}"}},{{"id":"l","name":"lib","clone_url":"{}"}}]}},)"
        R"("branches":{{"app":"topic","lib":"gone"}}}})",
        id, url("app"), url("lib"));
  }
};

inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A device whose handoff handler the test holds, to reach its tables.
struct HeldDevice {
  std::shared_ptr<std::shared_ptr<Handoff>> slot = std::make_shared<std::shared_ptr<Handoff>>();
  Device d;
  HeldDevice(std::vector<std::string> folders, const std::string& hub_url)
      : d(std::move(folders), hub_url, [this](Options& o) {
          o.Handlers[std::string(runner::kDeviceMovePrefix)] = [slot = slot](const Context& ctx,
                                                                             const runner::Ask& a) {
            return (*slot)->handlers()[std::string(runner::kDeviceMovePrefix)](ctx, a);
          };
        }) {}
  void make(HandoffParts parts) {
    if (!parts.locks) parts.locks = std::make_shared<git::CopyLocks>();
    *slot = std::make_shared<Handoff>(*d.r, std::move(parts));
  }
  Handoff& h() { return **slot; }
};

// Config folders by account, as the account book would give them.
struct Logins : runner::Programs {
  std::map<std::string, std::string> dirs;
  runner::Program program(const std::string&, const std::string& account) override {
    auto it = dirs.find(account);
    if (it == dirs.end()) return runner::Program{.error = "There is no login " + account + " here."};
    return runner::Program{.config_dir = it->second};
  }
};

}  // namespace varnel::handoff::test
