// What the core object's tests share: a shell that records what the core
// tells it, and a rig of a settings folder, a keyring and a fake hub.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "internal/base/record.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::desktop::rig {

using testing::FakeHub;

// The rig files the token under this service and machine id, and its fake hub is started with the
// same id. A new pairing therefore saves the id the old one had, so tests tell the two apart by
// counting POSTs to /api/v1/machines.
constexpr char kService[] = "Varnel Test";
constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// What the session reports for a command: {"turn": ..., "become": state}.
struct Become {
  std::string turn, become, text;
};
VARNEL_RECORD(Become, FIELD(turn), FIELD(become), FIELD(text));

// The shell as the core sees it, recording what it is told.
struct RecordingShell : core::Shell {
  // Keeps every status in order and wakes the waiters. The lock is needed because the core may
  // report from a thread other than the test's.
  void Changed(const shelllink::CoreStatus& st) override {
    std::lock_guard lock(mu);
    statuses.push_back(st);
    cv.notify_all();
  }
  std::string Clipboard() override {
    std::lock_guard lock(mu);
    return clipboard;
  }
  bool Focused() override { return focused.load(); }
  Status Notify(const shelllink::Notification& n) override {
    std::lock_guard lock(mu);
    notes.push_back(n);
    cv.notify_all();
    return OkStatus();
  }
  Status OpenAtLogin(bool) override { return OkStatus(); }
  bool OpensAtLogin() override { return false; }
  Result<std::string> PickFolder() override { return std::string(); }
  // Wakes nobody, unlike Changed and Notify: a test reads `shown` under `mu` once the call that
  // causes it has returned.
  void Show(const std::string& address) override {
    std::lock_guard lock(mu);
    shown.push_back(address);
  }

  shelllink::CoreStatus last() {
    std::lock_guard lock(mu);
    return statuses.empty() ? shelllink::CoreStatus{} : statuses.back();
  }
  // Until the latest status has this line (and phase, when given).
  bool waitLine(const std::string& line, const std::string& phase = "") {
    std::unique_lock lock(mu);
    // Looks at the latest status alone. A line already replaced is missed, and a line still
    // standing from before an event matches at once, so after a reconnect wait for the hub's
    // connection count first.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return !statuses.empty() && statuses.back().line == line &&
             (phase.empty() || statuses.back().phase == phase);
    });
  }
  // After 30 seconds this returns whatever has come, so callers check the size before they index.
  std::vector<shelllink::Notification> waitNotes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return notes.size() >= n; });
    return notes;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<shelllink::CoreStatus> statuses;
  std::vector<shelllink::Notification> notes;
  std::vector<std::string> shown;
  std::string clipboard;
  std::atomic<bool> focused{false};
};

// A state travels from become() through the hub's "start" frame to the runner, whose Commands hook
// sets it, and comes back through the core to the RecordingShell. The hooks capture this rig, so
// it must outlive each core built from its options.
struct Rig {
  explicit Rig(bool paired = true, bool token = true) : dir(testing::MakeTempDir("core") + "/profile") {
    hub->AddSession("s1", {.id = "user-1", .name = "Ada", .email = "ada@example.com"});
    store = *settings::Store::Open(dir);
    if (paired) {
      EXPECT_TRUE(store->Update([&](settings::Settings& s) {
        s.hub_url = hub->URL();
        s.machine_id = kMachine;
        s.user_id = "user-1";
        s.machine_name = "Studio Mac";
      }));
      // Without the token the settings still name a machine, which is the state of a computer
      // whose key has gone missing.
      if (token) keyring->Put(kService, kMachine, "machine-token");
    }
  }
  CoreOptions options() {
    CoreOptions o{.settings = store,
                  .tokens = {.service = kService, .dir = dir, .keyring = keyring},
                  .version = "1.2.3",
                  .hub = hub->URL(),
                  .name = "Studio Mac",
                  .log = log};
    o.hooks.awake = [this](bool on) { awake.store(on ? 1 : 0); };
    o.hooks.runner = [](runner::Options& ro) {
      // Stands in for the agent session: the frame names the thread and its data the new state.
      // Data that does not decode, or has an empty `become`, changes nothing.
      ro.Commands = [](runner::Host& r, const Context&, const runner::Frame& f) {
        auto b = DecodeJson<Become>(f.data.text);
        if (b && !b->become.empty())
          r.setState(f.thread_id, runner::State{.state = b->become, .text = b->text});
      };
    };
    return o;
  }
  std::unique_ptr<CoreObject> make() {
    auto s = std::make_unique<RecordingShell>();
    // Taken before the move: the core owns the shell, and this pointer is good only while that
    // core lives.
    shell = s.get();
    CoreOptions o = options();
    return std::make_unique<CoreObject>(
        std::move(o), CoreParts{.shell = std::move(s), .roots = std::vector<std::string>{}});
  }
  // Success means only that the frame was sent. The state arrives later, so wait for a status line
  // before checking its effects.
  Status become(const std::string& thread, const std::string& state, const std::string& turn,
                const std::string& text = "") {
    return hub->SendFrame("start", thread, EncodeJson(Become{turn, state, text}));
  }
  std::string sessionsFile() const { return testing::ReadFile(dir + "/sessions.json"); }

  std::unique_ptr<FakeHub> hub = FakeHub::Start({.machine_id = kMachine});
  std::string dir;
  std::shared_ptr<settings::Store> store;
  std::shared_ptr<secret::FakeKeyring> keyring = std::make_shared<secret::FakeKeyring>();
  std::shared_ptr<Logger> log = Logger::Memory();
  RecordingShell* shell = nullptr;
  // -1 until the core first calls the hook, then 1 while it holds the computer awake and 0 once it
  // lets go.
  std::atomic<int> awake{-1};
};

}  // namespace varnel::desktop::rig
