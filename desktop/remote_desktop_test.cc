/*
 * Drives the switch, the tray and the time-limited helpers directly, without a running app. The
 * restart tests share one temporary profile folder, one settings store and one fake keychain, and
 * stand in for a restart by destroying one ScreenSwitch and loading another. Whether closing() ran
 * before the destruction decides if the next instance finds something to resume. Deletions of the
 * keychain record are polled for, since they need not be finished when the call that caused them
 * returns.
 */
#include "desktop/remote_desktop.h"

#include <gtest/gtest.h>

#include "desktop/internal/secret/fake_keyring.h"
#include "desktop/internal/settings/settings.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using secret::FakeKeyring;

// Two switch instances in turn over one profile folder and one keychain
// are two runs of the core.
class SwitchRestarts : public ::testing::Test {
 protected:
  // Saves the identity that who() returns, so turnOn(who()) matches the current settings until a
  // test changes them.
  void SetUp() override {
    dir_ = testing::MakeTempDir("rd");
    settings_ = *settings::Store::Open(dir_);
    ASSERT_TRUE(settings_->Update([](settings::Settings& s) {
      s.hub_url = "https://hub.example";
      s.machine_id = "m1";
      s.user_id = "u1";
    }));
  }
  // With dev set the switch gets an empty SwitchStore and so has no keychain item to write to.
  std::unique_ptr<ScreenSwitch> run(bool dev = false) {
    auto sw = std::make_unique<ScreenSwitch>(settings_, dev ? SwitchStore{} : SwitchStore{item_}, log_);
    sw->load();
    return sw;
  }
  SwitchWho who() { return {"https://hub.example", "m1", "u1"}; }
  // A failed load also reads as no record, so a test can't tell a missing item from a keychain
  // error here.
  std::optional<std::string> kept() {
    auto v = item_.Load(Context::Background());
    if (!v) return std::nullopt;
    return *v;
  }

  std::string dir_;
  std::shared_ptr<settings::Store> settings_;
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  secret::Item item_{.service = "varnel remote desktop", .account = "remote-desktop", .keyring = keyring_};
  std::shared_ptr<Logger> log_ = Logger::Memory();
};

TEST_F(SwitchRestarts, ACleanQuitComesBackPendingAndResumes) {
  auto first = run();
  EXPECT_FALSE(first->On());
  ASSERT_TRUE(first->turnOn(who(), [] { return std::string(); }));
  EXPECT_TRUE(first->On());
  EXPECT_TRUE(first->keeps());
  const std::string mark = settings_->Get().screen_mark;
  EXPECT_EQ(mark.size(), 26u);
  // The record is written as unclean while the switch is on; closing() is what marks it clean, so
  // a run that ends without it can't be resumed.
  EXPECT_NE(kept()->find("\"clean\":false"), std::string::npos);
  first->closing();
  EXPECT_NE(kept()->find("\"clean\":true"), std::string::npos);
  first.reset();

  auto second = run();
  EXPECT_FALSE(second->On());
  ASSERT_TRUE(second->waiting());
  // From now on a crash leaves it unclean.
  EXPECT_NE(kept()->find("\"clean\":false"), std::string::npos);
  // A resume without a window is refused but keeps the pending choice, which is why the next call
  // on the same instance can succeed.
  EXPECT_FALSE(second->resume([] { return false; }));
  ASSERT_TRUE(second->resume([] { return true; }));
  EXPECT_TRUE(second->On());
  EXPECT_TRUE(second->keeps());

  // Dropped without closing, as a kill -9 leaves it: off, item deleted.
  second.reset();
  auto third = run();
  EXPECT_FALSE(third->waiting());
  EXPECT_FALSE(third->On());
  ASSERT_TRUE(testing::WaitUntil([&] { return !kept(); }));
  EXPECT_TRUE(settings_->Get().screen_mark.empty());
}

TEST_F(SwitchRestarts, ARecordOfAnotherMarkOrNotVarnelsIsDeleted) {
  auto first = run();
  ASSERT_TRUE(first->turnOn(who(), {}));
  first->closing();
  first.reset();
  // The record in the keychain still carries the first run's mark, so it no longer belongs to
  // these settings although it was closed cleanly.
  ASSERT_TRUE(settings_->Update([](settings::Settings& s) { s.screen_mark = "AAAAAAAAAAAAAAAAAAAAAAAAAA"; }));
  auto second = run();
  EXPECT_FALSE(second->waiting());
  ASSERT_TRUE(testing::WaitUntil([&] { return !kept(); }));
  second.reset();

  ASSERT_TRUE(item_.Save(Context::Background(), "not json"));
  auto third = run();
  EXPECT_FALSE(third->waiting());
  ASSERT_TRUE(testing::WaitUntil([&] { return !kept(); }));
}

TEST_F(SwitchRestarts, OffOtherIdentitiesAndADevelopmentProfile) {
  auto sw = run();
  // Machine m2 differs from the saved m1, and one differing part of the identity is enough for a
  // refusal.
  EXPECT_FALSE(sw->turnOn(SwitchWho{"https://hub.example", "m2", "u1"}, {}));
  EXPECT_FALSE(sw->turnOn(who(), [] { return std::string("blocked"); }));
  ASSERT_TRUE(sw->turnOn(who(), {}));
  ASSERT_TRUE(settings_->Update([](settings::Settings& s) { s.user_id = "u2"; }));
  EXPECT_TRUE(sw->forOther());
  EXPECT_FALSE(sw->On());
  ASSERT_TRUE(testing::WaitUntil([&] { return !kept(); }));
  sw.reset();

  // Back to u1, so that who() matches again and the development run is judged on its missing store
  // alone.
  ASSERT_TRUE(settings_->Update([](settings::Settings& s) { s.user_id = "u1"; }));
  auto dev = run(/*dev=*/true);
  ASSERT_TRUE(dev->turnOn(who(), {}));
  EXPECT_TRUE(dev->On());
  EXPECT_FALSE(dev->keeps());
  dev->hold();  // on for this run only: nothing to restore
  EXPECT_FALSE(dev->waiting());
  dev->closing();
  EXPECT_FALSE(kept());
  EXPECT_TRUE(settings_->Get().screen_mark.empty());
}

TEST_F(SwitchRestarts, AKeychainThatDoesNotAnswerLeavesItOnForThisRun) {
  // A refused write doesn't stop turnOn; the difference shows in keeps(), which tells that the
  // choice won't outlast this run.
  keyring_->Inject(FakeKeyring::Op::kSet, Error("secret: refused"));
  auto sw = run();
  ASSERT_TRUE(sw->turnOn(who(), {}));
  EXPECT_TRUE(sw->On());
  EXPECT_FALSE(sw->keeps());
}

TEST(Tray, RefusesViewersWithoutAWindow) {
  Tray tray(nullptr, [] { return true; });
  // There is no link here, so a list with a viewer is refused while an empty one passes, and
  // showOn() can't report the tray as shown.
  EXPECT_FALSE(tray.Show({screen::Viewer{.id = "1", .name = "Ann"}}));
  EXPECT_TRUE(tray.Show({}));
  EXPECT_FALSE(tray.showOn());
}

TEST(WithinFor, GivesUpOnALateAnswer) {
  Status st = WithinFor(milliseconds(20), [] {
    std::this_thread::sleep_for(milliseconds(300));
    return OkStatus();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the keychain did not answer in time");
  Mutex mu;
  // The first call leaves the mutex held, so the second runs out its 30 ms and returns false. The
  // caller has to release the lock itself.
  EXPECT_TRUE(LockWithin(mu, milliseconds(50)));
  EXPECT_FALSE(LockWithin(mu, milliseconds(30)));
  mu.native().unlock();
}

}  // namespace
}  // namespace varnel::desktop
