// What the local API's tests share: the core behind the window's origin,
// called as the window calls it with the window's cookie, and an updater
// whose answers a test sets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/core_rig_test.h"
#include "desktop/local_api.h"
#include "internal/net/http.h"

namespace varnel::desktop::apitest {

using rig::Rig;

// Starts a core on a rig and calls it over real HTTP. The rig is held by reference and must
// outlive this object.
struct Api {
  explicit Api(Rig& r, bool dev = false, std::function<void(CoreOptions&, CoreParts&)> more = nullptr)
      : rig(r) {
    CoreOptions o = r.options();
    o.dev = dev;
    o.classes = "desktop mac backdrop";
    auto s = std::make_unique<rig::RecordingShell>();
    // The core owns the shell. The rig only borrows it, so `r.shell` dangles once this Api is
    // gone.
    r.shell = s.get();
    // No roots by default, so a test does not search the computer's real folders for clones.
    CoreParts parts{.shell = std::move(s), .roots = std::vector<std::string>{}};
    // Runs after the defaults and before the core takes both values, so a test can override
    // either.
    if (more) more(o, parts);
    core = std::make_unique<CoreObject>(std::move(o), std::move(parts));
    EXPECT_TRUE(core->Start());
  }
  net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& type = "application/json") {
    net::Headers h = {{"Cookie", "varnel_desktop=" + core->WindowSecret()}};
    // An empty type sends no Content-Type header at all.
    if (!type.empty()) h.emplace_back("Content-Type", type);
    auto res = http.Do(Context::Background(),
                       {.method = method, .url = core->Origin() + path, .headers = h, .body = body});
    EXPECT_TRUE(res) << path;
    // A failed call fails the test, yet returns an empty answer so that the test can go on.
    return res ? *res : net::HttpResponse{};
  }
  Rig& rig;
  std::unique_ptr<CoreObject> core;
  net::HttpClient http;
};

// An updater whose answers the test sets.
struct FakeUpdater : Updater {
  UpdateInfo Check(const Context&) override {
    ++checks;
    return info;
  }
  UpdateInfo Info() override { return info; }
  // Busy is tested before ready, and `anyway` skips only the busy test.
  Status Install(bool anyway) override {
    if (!anyway && busy) return Fail(kErrUpdateBusy);
    return ready ? OkStatus() : Fail(kErrNoUpdate);
  }
  Status InstallWhenFree() override {
    if (!ready) return Fail(kErrNoUpdate);
    return busy ? Fail(kErrUpdateWaiting) : OkStatus();
  }
  void Run(const Context&) override {}
  void SendState() override {}
  void CheckNow() override {}
  void Clicked() override {}
  UpdateInfo info;
  bool busy = false, ready = true;
  // Atomic, as a check may run on another thread while the test polls the count.
  std::atomic<int> checks{0};
};

}  // namespace varnel::desktop::apitest
