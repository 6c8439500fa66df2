// What the tests of the agent's MCP entries share: a paired profile on a
// fake hub, the app, and a core whose runner has the desktop's hooks with a
// scripted agent; a thread started through the hub gives the MCP servers
// the runner wrote into the agent's configuration.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "desktop/app.h"
#include "desktop/core.h"
#include "desktop/hooks.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "internal/base/json.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::desktop {

// A profile paired with the hub at `hub_url` as machine-1 of user-1, with
// `dir` its one folder.
inline void PairProfile(settings::Settings& s, const std::string& hub_url, const std::string& dir) {
  s.hub_url = hub_url;
  s.machine_id = "machine-1";
  s.user_id = "user-1";
  s.machine_name = "Studio Mac";
  s.own = "work";
  s.folders = {dir};
}

struct HubStart {
  explicit HubStart(const std::string& stem) : dir(testing::MakeTempDir(stem) + "/profile") {
    auto opened = settings::Store::Open(dir);
    EXPECT_TRUE(opened);
    store = *opened;
    EXPECT_TRUE(store->Update([&](settings::Settings& s) { PairProfile(s, hub->URL(), dir); }));
    app = std::make_unique<App>(profile::Profile{.dir = dir, .title = "Varnel"}, store, Logger::Memory(), "");
    keyring->Put("Varnel Test", "machine-1", "machine-token");
  }

  // Starts the core with the app's hooks, once the app has its parts.
  bool StartCore() {
    CoreHooks hooks = MakeHooks(*app);
    hooks.runner = [desktop_part = hooks.runner, this](runner::Options& o) {
      desktop_part(o);
      o.Agents = {{"claude", agent}};
    };
    core = std::make_unique<CoreObject>(
        CoreOptions{.settings = store,
                    .tokens = {.service = "Varnel Test", .dir = dir, .keyring = keyring},
                    .version = "9.8.7",
                    .hub = hub->URL(),
                    .hooks = hooks,
                    .log = app->log});
    return core->Start() && hub->WaitFrame("hello");
  }

  // Starts thread t1 from the hub and gives the "mcpServers" of the agent's
  // configuration; null, with the hub's frames as failures, when none.
  const boost::json::object* StartThread() {
    // A runner that starts again meanwhile says hello again on a new
    // connection; a start sent to the old one is asked once more.
    bool started = false;
    for (int tries = 0; tries < 5 && !started; ++tries) {
      EXPECT_TRUE(hub->SendFrame(
          "start", "t1",
          R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello","folder":")" +
              dir + "\"}"));
      started = testing::WaitUntil([&] { return !agent->Sessions().empty(); }, std::chrono::seconds(10));
    }
    if (!started) {
      for (const auto& f : hub->Frames()) ADD_FAILURE() << f.type << " " << f.data.substr(0, 400);
      ADD_FAILURE() << "no agent session";
      return nullptr;
    }
    config_text = agent->Sessions()[0]->opts.mcp_config;
    auto parsed = ParseJson(config_text);
    if (!parsed || !parsed->is_object()) return nullptr;
    config = std::move(*parsed);
    const auto* servers = config.as_object().if_contains("mcpServers");
    return servers && servers->is_object() ? &servers->as_object() : nullptr;
  }

  std::string dir;
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::shared_ptr<settings::Store> store;
  std::unique_ptr<App> app;
  std::shared_ptr<testing::ScriptedAgent> agent = std::make_shared<testing::ScriptedAgent>();
  std::shared_ptr<secret::FakeKeyring> keyring = std::make_shared<secret::FakeKeyring>();
  std::unique_ptr<CoreObject> core;
  std::string config_text;
  boost::json::value config;
};

}  // namespace varnel::desktop
