// The device-host switch as the window reaches it: the app's routes hook on
// a loopback server, the questions answered by a fake shell over the real
// shell link, the choices kept across restarts in a fake keychain.
#include "desktop/devices_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "desktop/devices.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "desktop/window_routes_test.h"
#include "internal/base/file.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/no_descriptors.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeShell;
using testing::ShellMessage;

constexpr char kRoute[] = "/desktop/api/devices/host";
// The last digit matters: plug() builds the phone's name from it, so this id becomes "Pixel 1" and
// the next one "Pixel 2".
const std::string kP1 = "android:phone:SERIAL0001";
const std::string kP2 = "android:phone:SERIAL0002";

using routes::Answer;
using routes::plainError;

// One run of the app's device host over a profile folder and a keychain.
struct Rig : routes::WindowRig {
  // Shared with the test, so a second Rig over the same folder and keyring stands for a restart
  // that finds what the first one kept.
  std::shared_ptr<secret::FakeKeyring> keyring;
  // Borrowed: the app owns the object once the constructor has moved it there.
  DesktopDevices* devices = nullptr;
  std::mutex mu;
  std::map<std::string, devices::Device> plugged;  // guarded by mu

  // `before` runs while the app is being opened, ahead of the device host being made, so a test
  // can lay down files that the first read of the choices will find. With `dev` the store stays
  // empty and nothing reaches the keychain.
  explicit Rig(std::string folder, std::shared_ptr<secret::FakeKeyring> keys, bool dev = false,
               std::function<void(Rig&)> before = {})
      : WindowRig(std::move(folder)), keyring(std::move(keys)) {
    openApp([&] {
      if (before) before(*this);
    });
    SwitchStore store;
    if (!dev)
      store = secret::Item{.service = "Varnel devices", .account = "devices-host", .keyring = keyring};
    auto d = std::make_unique<DesktopDevices>(
        DevicesOptions{.profile_dir = dir,
                       .log = log,
                       .settings = app->settings,
                       .store = store,
                       .link = app->link,
                       .take_resend = [a = app.get()] { return a->TakeDevicesResend(); },
                       .platforms = std::vector<devices::backendMaker>{},
                       .get = [this](const Context&, const std::string& id) -> Result<devices::Device> {
                         // The server's side looks phones up here while the test's threads plug
                         // and unplug them, hence the lock.
                         std::lock_guard lock(mu);
                         auto it = plugged.find(id);
                         if (it == plugged.end()) return Failf("{}", devices::kErrNoDevice);
                         return it->second;
                       }});
    // The plain pointer has to be taken before the move on the next line empties `d`.
    devices = d.get();
    app->devices = std::move(d);
    // Questions and notices both need the remote desktop object, which exists only once serving
    // begins, so the device host is given them here and not in its options.
    serve([this](RemoteDesktop& rd) {
      devices->UseAsking(&rd.confirmations(),
                         [r = &rd](const shelllink::Notification& n) { return r->tellShown(n); });
    });
  }
  // The routes reach `plugged`: they go before it does.
  ~Rig() { stop(); }
  // Passing false for `in` unplugs the phone: later lookups of that id fail with kErrNoDevice.
  void plug(const std::string& id, bool in = true) {
    std::lock_guard lock(mu);
    if (!in) {
      plugged.erase(id);
      return;
    }
    plugged[id] = devices::Device{
        .id = id, .name = "Pixel " + id.substr(id.size() - 1), .physical = true, .model = "Pixel 8"};
  }
  Answer call(const std::string& method, std::string body = "", std::string type = "application/json") {
    return WindowRig::call(method, kRoute, std::move(body), std::move(type));
  }
  // Answers the next question with `yes` and returns its data.
  std::string answer(bool yes) {
    // Takes one question and replies to it before returning, so repeated calls collect the
    // questions in the order they were asked.
    testing::ShellMessage q = question();
    reply(q, yes);
    return q.data.text;
  }
  // Reads the local store directly, so a test can compare what is in force with what a route
  // answered.
  std::string state() { return EncodeJson(devices->local().Get()); }
};

// Only names the profile folder inside a new temporary directory, without making it. The child
// test below, which has no Rig, makes the folder itself.
std::string fresh() { return testing::MakeTempDir("devhost") + "/profile"; }

TEST(DevicesHost, FirstStartOffersOnceAndTellsUntilShown) {
  const std::string dir = fresh();
  auto keys = std::make_shared<secret::FakeKeyring>();
  {
    // The inner scope ends this first run before `again` opens the same folder and keychain.
    Rig r(dir, keys);
    EXPECT_TRUE(std::filesystem::exists(dir + "/devices-host.json"));
    EXPECT_EQ(r.call("GET").body, R"({"offer":true,"phones":[],"shared_use":false})");
    // Two separate flags: one records that the first offer was settled, the other that the person
    // still has to be told of it. Only the second is cleared by showing the notice.
    EXPECT_TRUE(r.app->settings->Get().devices_offer_written);
    EXPECT_TRUE(r.app->settings->Get().devices_offer_notice);
    r.attach();
    std::atomic<bool> shown{false};
    // The shell's side answers from its own thread because ShowNotices() needs the reply to decide
    // whether the notice is done. The first reply says not shown, the second says shown.
    std::thread window([&] {
      for (int i = 0; i < 2; ++i) {
        auto m = r.shell->WaitFor("notify_shown");
        if (!m) return;
        EXPECT_NE(m->data.text.find("\"devices-offered\""), std::string::npos) << m->data.text;
        (void)r.shell->Send(
            {.id = m->id, .kind = m->kind, .data = RawJson{i ? R"({"shown":true})" : R"({"shown":false})"}});
      }
      shown = true;
    });
    r.devices->ShowNotices();  // not confirmed: tried again at the next "ready"
    EXPECT_TRUE(r.app->settings->Get().devices_offer_notice);
    r.devices->ShowNotices();
    window.join();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(r.app->settings->Get().devices_offer_notice);
  }
  // A restart must not raise the notice again, although the offer itself still stands.
  Rig again(dir, keys);
  EXPECT_FALSE(again.app->settings->Get().devices_offer_notice);
  EXPECT_EQ(again.state(), R"({"offer":true,"phones":[],"shared_use":false})");
}

TEST(DevicesHost, AnExistingChoicesFileIsLeftAsItIs) {
  const std::string dir = fresh();
  // The file is written before the device host starts. It then counts as a choice already made:
  // the offer is marked as written, but no notice is due, since nothing was offered on the
  // person's behalf.
  Rig r(dir, std::make_shared<secret::FakeKeyring>(), false, [&](Rig&) {
    ASSERT_TRUE(WriteFileAtomic(dir + "/devices-host.json", R"({"offer":false})", {.mode = 0600}));
  });
  EXPECT_EQ(r.state(), R"({"offer":false,"phones":[],"shared_use":false})");
  EXPECT_TRUE(r.app->settings->Get().devices_offer_written);
  EXPECT_FALSE(r.app->settings->Get().devices_offer_notice);
}

TEST(DevicesHostRoute, AsksForEachWideningInOrder) {
  Rig r(fresh(), std::make_shared<secret::FakeKeyring>());
  r.attach();
  r.plug(kP1);
  r.plug(kP2);
  // A first start leaves the offer on. It is turned off here, past the route and its questions, so
  // that the POST widens it and has to ask.
  ASSERT_TRUE(r.devices->local().Set({.offer = false}));
  std::vector<std::string> asked;
  // The POST does not return until its questions are answered, so they are answered from a second
  // thread. Four are expected: the offer, shared use, and one for each of the two phones.
  std::thread window([&] {
    for (int i = 0; i < 4; ++i) asked.push_back(r.answer(true));
  });
  Answer a =
      r.call("POST", R"({"offer":true,"phones":[")" + kP1 + R"(",")" + kP2 + R"("],"shared_use":true})");
  window.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"offer":true,"phones":[")" + kP1 + R"(",")" + kP2 + R"("],"shared_use":true})");
  // An ASSERT, because the lines below index the first four entries.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_NE(asked[0].find(R"("action":"devices_offer")"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find(R"("action":"devices_shared_use")"), std::string::npos) << asked[1];
  EXPECT_NE(asked[2].find(R"("phone":{"id":")" + kP1 + R"(","name":"Pixel 1","model":"Pixel 8"})"),
            std::string::npos)
      << asked[2];
  EXPECT_NE(asked[3].find(kP2), std::string::npos) << asked[3];
  EXPECT_TRUE(r.log->Has("desktop: this computer's device choices changed"));

  // Removing a phone and turning things off asks nothing.
  a = r.call("POST", R"({"offer":false,"phones":[")" + kP2 + R"("],"shared_use":false})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"offer":false,"phones":[")" + kP2 + R"("],"shared_use":false})");
}

TEST(DevicesHostRoute, BadRequestsChangeNothing) {
  Rig r(fresh(), std::make_shared<secret::FakeKeyring>());
  r.attach();
  // Builds 21 well-formed ids, S1000 to S1020, so the list is refused for its length and not for
  // any one id.
  std::string many;
  for (int i = 0; i < 21; ++i)
    many += std::string(i ? "," : "") + "\"android:phone:S" + std::to_string(1000 + i) + "\"";
  struct Case {
    std::string body, type;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"offer":true})", "text/plain", 400, plainError(api::kNotJson)},
      {R"({"offer":)", "application/json", 400, plainError(api::kUnreadable)},
      {R"({"phones":[)" + many + "]}", "application/json", 400, plainError(devices::kErrTooManyPhones)},
      {R"({"phones":["ios:phone:ABCDEFGHIJ"]})", "application/json", 400, plainError(devices::kErrPhoneID)},
      {R"({"offer":true,"phones":[")" + kP1 + R"("]})", "application/json", 400,
       plainError(
           "That phone is not plugged into this computer now. Plug it in, allow debugging on it, and try "
           "again.")},
  };
  // Compared once after all the cases, so a refused request that still changed a choice would show
  // at the end.
  const std::string before = r.state();
  for (const Case& c : cases) {
    Answer a = r.call("POST", c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(r.state(), before);
}

TEST(DevicesHostRoute, APhoneUnpluggedWhileAskedIsNotOffered) {
  Rig r(fresh(), std::make_shared<secret::FakeKeyring>());
  r.attach();
  r.plug(kP1);
  const std::string before = r.state();
  // The phone must be present when the POST arrives, or no question would be asked. It is
  // unplugged before the yes is sent, so the lookup after the answer fails. That gives 409, where
  // a phone missing from the start gives 400.
  std::thread window([&] {
    auto m = r.shell->WaitFor("confirm_screen");
    ASSERT_TRUE(m);
    r.plug(kP1, false);
    (void)r.shell->Send({.id = m->id, .kind = m->kind, .data = RawJson{R"({"confirmed":true})"}});
  });
  Answer a = r.call("POST", R"({"offer":true,"phones":[")" + kP1 + R"("]})");
  window.join();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, plainError("Not offered: the phone was unplugged while Varnel asked."));
  EXPECT_EQ(r.state(), before);
}

TEST(DevicesHostRoute, ANoRefusesTheRemoteDesktopToo) {
  Rig r(fresh(), std::make_shared<secret::FakeKeyring>());
  r.attach();
  // One answer is enough: the offer is already on after a first start, so only shared use is a
  // widening here.
  std::thread window([&] { r.answer(false); });
  Answer a = r.call("POST", R"({"offer":true,"shared_use":true})");
  window.join();
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(r.state(), R"({"offer":true,"phones":[],"shared_use":false})");
  // Nobody answers questions any more at this point. The 403 below therefore comes from the
  // earlier no, which holds for turning on the remote desktop as well.
  net::HttpClient client({.timeout = seconds(30)});
  auto rd =
      client.Do(Context::Background(), {.method = "POST",
                                        .url = "http://" + r.server->Addr() + "/desktop/api/remote-desktop",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"on":true})"});
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->status, 403);
}

TEST(DevicesHost, SharedUseAndPhonesLastOnlyWithTheirMark) {
  const std::string dir = fresh();
  auto keys = std::make_shared<secret::FakeKeyring>();
  // The same service and account as the Rig's own store, so the test can look into the keychain
  // past the app.
  secret::Item item{.service = "Varnel devices", .account = "devices-host", .keyring = keys};
  {
    Rig r(dir, keys);
    r.plug(kP1);
    // Set() on the local store asks no question. It also reaches the keeper, which puts the mark
    // into the settings that ties the keychain record to this profile.
    ASSERT_TRUE(r.devices->local().Set({.offer = true, .phones = {kP1}, .shared_use = true}));
    EXPECT_EQ(r.app->settings->Get().devices_mark.size(), 26u);
  }
  {
    Rig r(dir, keys);
    EXPECT_EQ(r.state(), R"({"offer":true,"phones":[")" + kP1 + R"("],"shared_use":true})");
    // Breaks the tie between settings and keychain. This run has already read its record, so the
    // effect shows at the next start.
    ASSERT_TRUE(r.app->settings->Update([](settings::Settings& s) { s.devices_mark = "OTHERMARK"; }));
  }
  {
    Rig r(dir, keys);
    // The offer survives because it comes from the file in the profile folder, while shared use
    // and phones depend on a keychain record whose mark matches.
    EXPECT_EQ(r.state(), R"({"offer":true,"phones":[],"shared_use":false})");
    EXPECT_TRUE(r.log->Has("desktop: shared use and phones from before are off: they were turned off"));
    EXPECT_TRUE(r.app->settings->Get().devices_mark.empty());
    // Polled, since the keychain record may be deleted only after the start has returned.
    EXPECT_TRUE(testing::WaitUntil([&] { return !item.Load(Context::Background()); }));
  }
  // A development profile keeps them in memory only; the offer stays.
  const std::string dev = fresh();
  {
    Rig r(dev, keys, true);
    ASSERT_TRUE(r.devices->local().Set({.offer = false, .shared_use = true}));
  }
  Rig r(dev, keys, true);
  EXPECT_EQ(r.state(), R"({"offer":false,"phones":[],"shared_use":false})");
}

TEST(DevicesHost, TheDevicesInUseAreSentOnceUnlessAShellAttached) {
  Rig r(fresh(), std::make_shared<secret::FakeKeyring>());
  // A send that did not happen reports false and is not counted as done, so the same list still
  // goes out once a shell is there.
  EXPECT_FALSE(r.devices->sendInUse());  // no shell: sent at a later pass
  r.attach();
  ASSERT_TRUE(testing::WaitUntil([&] { return r.devices->sendInUse(); }));
  auto m = r.shell->WaitFor("devices_in_use");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.text, R"({"uses":[]})");
  // Nothing changed since the last send and no shell attached anew, so there is nothing to send.
  EXPECT_FALSE(r.devices->sendInUse());
  r.shell->Close();
  r.shell.reset();
  r.attach();  // an attach sends them again once, when the shell is there
  ASSERT_TRUE(testing::WaitUntil([&] { return r.devices->sendInUse(); }));
  EXPECT_FALSE(r.devices->sendInUse());
}

// Choices that cannot be read at start for want of a descriptor are read
// again by the watcher: the person is not told to choose again. A file that
// truly holds no choice is unread as before. It runs in a child of its own
// (see FailureOfDisabledTest).
TEST(DevicesHost, ChoicesReadForNowAtStartAreNotAskedAgain) {
  // Using up the descriptors affects the whole process, so the test runs in a child; an empty
  // string means that it passed.
  EXPECT_EQ(
      testing::FailureOfDisabledTest("DevicesHostChild.DISABLED_ChoicesReadForNowAtStartAreNotAskedAgain"),
      "");
}

TEST(DevicesHostChild, DISABLED_ChoicesReadForNowAtStartAreNotAskedAgain) {
  // Without a descriptor a good file and a broken one look the same, so both get the milder
  // warning at first. Only the later reads tell them apart.
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact);
    const std::string dir = fresh();
    ASSERT_TRUE(MakeDirs(dir, 0700));
    ASSERT_TRUE(WriteFileAtomic(dir + "/devices-host.json", intact ? R"({"offer":true})" : "{broken"));
    // A new log for each pass, so that warnings from the first cannot satisfy or spoil the checks
    // of the second.
    auto log = Logger::Memory();
    OpenedLocal opened;
    {
      // Holds the descriptors only within this block. They must be free again before Reload()
      // below can open the file.
      testing::NoDescriptors full;
      ASSERT_TRUE(full.ok());
      opened = OpenDevicesLocal(dir, nullptr, {}, log);
    }
    EXPECT_FALSE(opened.unread);
    EXPECT_TRUE(log->Has(kDevicesLaterWarning));
    EXPECT_FALSE(log->Has(kDevicesUnreadWarning));
    EXPECT_FALSE(opened.local->Get().offer) << "nothing is offered before it is read";
    EXPECT_EQ(static_cast<bool>(opened.local->Reload()), intact);
    EXPECT_EQ(opened.local->Get().offer, intact);

    // With descriptors to spare, as before.
    auto again = OpenDevicesLocal(dir, nullptr, {}, log);
    // The same broken file now counts as unread, because this time it could be opened and its
    // content was the reason for the failure.
    EXPECT_EQ(again.unread, !intact);
    EXPECT_EQ(log->Has(kDevicesUnreadWarning), !intact);
  }
}

TEST(DevicesHost, TheWatchersFollowTheFileAndTheShell) {
  const std::string dir = fresh();
  Rig r(dir, std::make_shared<secret::FakeKeyring>());
  r.attach();
  ScopedContext life(WithCancel(Context::Background()));
  // The 20 ms interval keeps the test short, as each change to the file below is seen only at the
  // watcher's next look.
  std::thread host([&] { r.devices->watchHost(life.ctx(), milliseconds(20)); });
  std::thread uses([&] { r.devices->WatchInUse(life.ctx()); });
  auto m = r.shell->WaitFor("devices_in_use");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.text, R"({"uses":[]})");
  ASSERT_TRUE(WriteFileAtomic(dir + "/devices-host.json", "{broken"));
  // A file that becomes unreadable while the app runs withdraws the offer; the last good choice is
  // not kept.
  EXPECT_TRUE(testing::WaitUntil([&] { return !r.devices->local().Get().offer; }));
  ASSERT_TRUE(WriteFileAtomic(dir + "/devices-host.json", R"({"offer":true})"));
  EXPECT_TRUE(testing::WaitUntil([&] { return r.devices->local().Get().offer; }));
  // Both watchers run until their context ends, so the cancel has to come before the joins.
  life.Cancel();
  host.join();
  uses.join();
  EXPECT_TRUE(r.log->Has("desktop: this computer's device choices could not be read"));
}

}  // namespace
}  // namespace varnel::desktop
