// The local API's update and fast-shot routes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "desktop/internal/riradur/riradur.h"
#include "desktop/local_api_test.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using apitest::FakeUpdater;
using rig::Rig;

TEST(LocalApi, TheUpdateRoutesMapTheUpdatersAnswers) {
  Rig r;
  Api a(r);
  // Without an updater the core answers by itself: an idle state with nothing to install, and an
  // install request gets an error text.
  EXPECT_EQ(a.call("GET", "/desktop/api/update").body,
            R"({"current":"1.2.3","state":"idle","can_install":false,"busy":false,"when_free":false})"
            "\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/update/install", "{}").body,
            "{\"error\":{\"message\":\"No update is ready to install.\"}}\n");

  FakeUpdater u;
  u.info = {.current = "1.2.3", .state = "up_to_date"};
  a.core->UseUpdates(&u);
  // The updater reports up_to_date and holds no release, so there is nothing to download and the
  // route answers with a conflict.
  EXPECT_EQ(a.call("POST", "/desktop/api/update/download").status, 409);
  EXPECT_EQ(a.call("POST", "/desktop/api/update/check").status, 200);
  // The route may answer before the check has run, so the count is waited for and not read once.
  EXPECT_TRUE(testing::WaitUntil([&] { return u.checks.load() == 1; }));

  // `ready` keeps its default of true, so in the cases below only `busy` and the two flags of the
  // request decide.
  u.busy = true;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The second case shows that `when_free` wins when both flags are set: the updater then reports
  // that it waits, which becomes 202 and not an error. With `anyway` false the busy updater gives
  // 409, and with true it is asked to install despite the session.
  const std::vector<Case> cases = {
      {R"({"when_free":true})", 202, "{\"waiting\":true}\n"},
      {R"({"when_free":true,"anyway":true})", 202, "{\"waiting\":true}\n"},
      {R"({"anyway":false})", 409,
       "{\"busy\":true,\"error\":{\"message\":\"A session is working on this computer. Updating restarts Varnel "
       "and stops it.\"}}\n"},
      {R"({"anyway":true})", 202, "{\"restarting\":true}\n"},
  };
  for (const Case& c : cases) {
    net::HttpResponse res = a.call("POST", "/desktop/api/update/install", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  // The same body was accepted with a JSON type just above, so the type alone causes this refusal.
  EXPECT_EQ(a.call("POST", "/desktop/api/update/install", R"({"anyway":true})", "text/plain").status, 400);
  // `u` is destroyed before `a`, so the core has to let go of it first.
  a.core->UseUpdates(nullptr);
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// A downloader whose every install waits until the test lets it end.
struct HeldRenderer : FastRenderer {
  Status Supported() override { return OkStatus(); }
  // Each call takes the next number, reports its progress and then blocks until `finish` is called
  // with that number. It does not wake when its context is cancelled, so a test must finish every
  // install it started, even one that was switched off.
  Status Install(const Context& ctx, const std::string& folder,
                 const std::function<void(int64_t, int64_t)>& progress) override {
    // The number is taken under the lock and kept in a local, so overlapping installs each wait
    // for their own outcome. The lock is released before `progress` runs, which calls back into
    // the core.
    int mine;
    {
      std::unique_lock lock(mu);
      mine = ++started;
      cv.notify_all();
    }
    progress(5, 0);  // no total yet: nothing changes
    // One of four parts gives the 25 percent the test waits for.
    progress(1, 4);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.contains(mine); });
    // A download switched off meanwhile writes nothing, as the real one.
    if (ctx.Done()) return Fail(Error("cancelled"));
    // A text in the outcome becomes the install's error. An empty one goes on to write the file,
    // so that the core finds a renderer in `folder`.
    if (!outcome[mine].empty()) return Fail(Error(outcome[mine]));
    std::filesystem::create_directories(folder);
    testing::WriteFile(folder + "/riradur", "bin");
    return OkStatus();
  }
  // The outcome is stored, not just signalled, so `finish` may come before the install has reached
  // its wait without being lost.
  void finish(int n, std::string err) {
    std::lock_guard lock(mu);
    outcome[n] = std::move(err);
    cv.notify_all();
  }
  // Gives up after 30 seconds and returns false, so an install that never starts fails the test
  // and does not hang it.
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::map<int, std::string> outcome;  // "" succeeds
};

TEST(LocalApi, FastShotsDownloadOnceAndOnlyTheCurrentDownloadCounts) {
  Rig r;
  HeldRenderer* held = nullptr;
  Api a(r, false, [&](CoreOptions&, CoreParts& p) {
    // The core takes ownership of the renderer; `held` is a borrowed pointer for steering it and
    // is valid as long as `a` lives.
    auto h = std::make_unique<HeldRenderer>();
    held = h.get();
    p.renderer = std::move(h);
  });
  // Returns the state from the value of `fast_shots` on. The key with its quotes and colon is 13
  // characters long. It is the last key, so the text ends with two braces, the second closing the
  // whole state.
  auto fast = [&] {
    const std::string body = a.call("GET", "/desktop/api/state").body;
    return body.substr(body.find("\"fast_shots\":") + 13);
  };
  EXPECT_EQ(fast(), "{\"on\":false,\"status\":\"off\",\"percent\":0,\"supported\":true}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  // Asking again while the download runs succeeds but must not start another; the count of
  // installs further down proves it.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(1));
  EXPECT_TRUE(testing::WaitUntil([&] { return fast().find("\"percent\":25") != std::string::npos; }))
      << fast();
  EXPECT_NE(fast().find("\"status\":\"downloading\""), std::string::npos);

  // Off and on again: the first download's late success changes nothing.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":false})").status, 200);
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(2));
  // The first install still blocks in its wait and has to be let go as well. It ends with
  // "cancelled", so if its result counted, the state would show that text and not the second one's
  // error.
  held->finish(1, "");
  held->finish(2, "the download broke");
  // A failed download also turns the switch back off and sets the percentage to 0, so the window
  // shows the reason next to an unset switch.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return fast() ==
           "{\"on\":false,\"status\":\"failed\",\"percent\":0,\"error\":\"the download broke\",\"supported\":true}}\n";
  })) << fast();
  // Three requests to switch on led to two installs, since the second request found one already
  // running.
  EXPECT_EQ(held->started, 2);

  // On again clears the error; this time it arrives.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(3));
  held->finish(3, "");
  EXPECT_TRUE(testing::WaitUntil([&] { return fast().find("\"status\":\"ready\"") != std::string::npos; }))
      << fast();
  EXPECT_TRUE(r.store->Get().fast_shots);
  // Removed behind the app's back.
  std::filesystem::remove_all(r.dir + "/renderer");
  // The state looks at the disk when it is asked for, so a missing renderer shows without a
  // restart.
  EXPECT_NE(fast().find("Riradur is not on this computer any more."), std::string::npos);
  // Switching off clears the message too: the state is the same as at the start.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":false})").status, 200);
  EXPECT_EQ(fast(), "{\"on\":false,\"status\":\"off\",\"percent\":0,\"supported\":true}}\n");
}

// Fast shots are supported only where a whole release is pinned for the
// platform the installer would fetch: a release address, the archive and
// its digest. Elsewhere switching on names that platform and changes
// nothing; this build, which pins no release, is such a case.
TEST(LocalApi, FastShotsNeedAWholeReleasePinnedForThisPlatform) {
  const std::string here = riradur::Installer{}.Platform();
#ifdef __linux__
  EXPECT_TRUE(here.starts_with("linux/")) << here;
#endif
  // An installer for `os`/arm64 whose table pins only linux/arm64.
  auto pinned = [](std::string base, std::string sha, std::string os) {
    // The table is the same whatever `os` is, so asking for darwin leaves the installer without a
    // pin for its own platform.
    return riradur::Installer{.BaseURL = std::move(base),
                              .Pins = {{"linux/arm64", {"a.tar.gz", std::move(sha)}}},
                              .GOOS = std::move(os),
                              .GOARCH = "arm64"};
  };
  // The address is never fetched from: the one supported case only reads the state. The digest has
  // the accepted form, 64 hexadecimal digits in lower case; the same length in capitals is refused
  // below.
  const std::string rel = "http://127.0.0.1:1/rel", digest(64, 'a');
  struct Case {
    std::string what;
    std::optional<riradur::Installer> in;  // none: the core's own default
    bool supported;
    std::string platform;
  } cases[] = {
      {"a whole release", pinned(rel, digest, "linux"), true, ""},
      {"no digest", pinned(rel, "", "linux"), false, "linux/arm64"},
      {"a digest of another form", pinned(rel, std::string(64, 'A'), "linux"), false, "linux/arm64"},
      {"no address", pinned("/", digest, "linux"), false, "linux/arm64"},
      {"another platform's pin", pinned(rel, digest, "darwin"), false, "darwin/arm64"},
      {"this build", std::nullopt, false, here},
  };
  for (Case& c : cases) {
    // The last case holds only for a build without a release of its own, so it is passed over
    // where there is one.
    if (!c.in && !riradur::ReleaseURL().empty()) continue;  // a build that pins a release
    Rig r;
    Api a(r, false, [&](CoreOptions&, CoreParts& p) {
      // With no installer given, the renderer stays unset and the core uses its default, which is
      // what the last case is about.
      if (c.in) p.renderer = NewRiradurRenderer(*c.in);
    });
    const std::string state = a.call("GET", "/desktop/api/state").body;
    EXPECT_NE(state.find(c.supported ? R"("supported":true)" : R"("supported":false)"), std::string::npos)
        << c.what << ": " << state;
    // Switching on here would start a real download from the address above, so this case ends
    // after the state has been checked.
    if (c.supported) {
      a.core->Stop();
      continue;
    }
    // The refusal names the platform the installer would fetch for, not always the one the test
    // runs on: the darwin case expects darwin/arm64 even on Linux.
    net::HttpResponse on = a.call("POST", "/desktop/api/fast-shots", R"({"on":true})");
    EXPECT_EQ(on.status, 400) << c.what;
    EXPECT_EQ(on.body, R"({"error":{"message":"Riradur has no build for )" + c.platform +
                           R"(."}})"
                           "\n")
        << c.what;
    // The refusal must leave no trace: neither the stored setting nor the state may show the
    // switch as on.
    EXPECT_FALSE(r.store->Get().fast_shots) << c.what;
    EXPECT_NE(a.call("GET", "/desktop/api/state").body.find(R"({"on":false,"status":"off")"),
              std::string::npos)
        << c.what;
    a.core->Stop();
  }
}

}  // namespace
}  // namespace varnel::desktop
