/*
 * Checks token storage and single items against a fake keyring that can be given faults and
 * delays, with fallback files in a temporary folder. Token tests follow a token through Save, Load
 * and Delete and look at both places it can be in, the keyring through Peek and the file on disk.
 * Timeout tests run the call on a second thread and move a fake clock, so no real time has to
 * pass. The last test uses NoKeychain in place of the fake.
 */
#include "desktop/internal/secret/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/internal/secret/fake_keyring.h"
#include "testing/support.h"

namespace varnel::desktop::secret {
namespace {

namespace fs = std::filesystem;
using Op = FakeKeyring::Op;

// Does not match kErrNoItem, so the store treats it as a failure and not as a missing item.
const Error kRefused("the keychain is locked");

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("profile");
    // The store shares keyring_ with the fixture, so faults and items that a test sets there later
    // take effect in store_.
    store_ = Store{.service = "Varnel-test", .dir = dir_, .keyring = keyring_};
  }
  bool fileExists(const std::string& id) const { return fs::exists(store_.FilePath(id)); }

  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  std::string dir_;
  Store store_;
  Context ctx_ = Context::Background();
};

TEST_F(TokenStore, SavedInTheKeyringAndLoadedBack) {
  auto where = store_.Save(ctx_, "m1", "tok-1");
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, Where::kKeyring);
  EXPECT_STREQ(WhereName(*where), "keyring");
  EXPECT_EQ(keyring_->Peek("Varnel-test", "m1"), "tok-1");
  EXPECT_FALSE(fileExists("m1"));
  EXPECT_EQ(store_.Load(ctx_, "m1").value_or("?"), "tok-1");
}

TEST_F(TokenStore, RefusedTokenGoesToAPrivateFileAndLoadsBack) {
  // Only Set is faulted. The Load below meets a working keyring without the item and goes on to
  // the file.
  keyring_->Inject(Op::kSet, kRefused);
  auto where = store_.Save(ctx_, "m1", "tok-1");
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, Where::kFile);
  EXPECT_EQ(testing::ReadFile(dir_ + "/machine-token-m1"), "tok-1");  // no line end
  struct stat st;
  ASSERT_EQ(::stat(store_.FilePath("m1").c_str(), &st), 0);
  // The mask drops the file type bits, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_.Load(ctx_, "m1").value_or("?"), "tok-1");
}

TEST_F(TokenStore, RefusalIntoAFolderThatIsMadePrivate) {
  keyring_->Inject(Op::kSet, kRefused);
  // Neither "new" nor "profile" exists yet, so Save has to make both levels before it can write
  // the file.
  store_.dir = dir_ + "/new/profile";
  ASSERT_TRUE(store_.Save(ctx_, "m1", "t"));
  struct stat st;
  ASSERT_EQ(::stat(store_.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TokenStore, RefusalAndUnwritableFolderNameBothFailures) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  keyring_->Inject(Op::kSet, kRefused);
  // Mode 0500 still lets the owner list and enter the folder but not create files in it, so Save
  // gets as far as open and fails there.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto where = store_.Save(ctx_, "m1", "t");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(where);
  // rfind with position 0 finds the text only at the very start, so this is a prefix test. The
  // path and the system's own error text that follow are left out of it.
  EXPECT_EQ(where.error().message().rfind("secret: the keyring refused (the keychain is locked) and "
                                          "the file could not be made: open ",
                                          0),
            0u)
      << where.error().message();
}

TEST_F(TokenStore, FileThatCannotBeMadeNamesBothFailures) {
  // Works for root too: a folder standing where the file should be.
  keyring_->Inject(Op::kSet, kRefused);
  // unlink does not remove a folder, so the name is still taken when Save opens the file with
  // O_EXCL.
  fs::create_directories(store_.FilePath("m1") + "/inside");
  auto where = store_.Save(ctx_, "m1", "t");
  ASSERT_FALSE(where);
  EXPECT_NE(where.error().message().find(
                "the keyring refused (the keychain is locked) and the file could not be made"),
            std::string::npos);
}

TEST_F(TokenStore, KeyringSaveRemovesAnEarlierFallbackFile) {
  keyring_->Inject(Op::kSet, kRefused);
  ASSERT_EQ(store_.Save(ctx_, "m1", "old").value_or(Where::kKeyring), Where::kFile);
  // A fault stays until it is replaced; nullopt clears it, so the second Save reaches the keyring.
  keyring_->Inject(Op::kSet, std::nullopt);
  ASSERT_EQ(store_.Save(ctx_, "m1", "new").value_or(Where::kFile), Where::kKeyring);
  EXPECT_FALSE(fileExists("m1"));
}

TEST_F(TokenStore, SafeFileNames) {
  EXPECT_EQ(store_.FilePath("a/b c"), dir_ + "/machine-token-a_b_c");
  EXPECT_EQ(SafeID("window-M_1-z9"), "window-M_1-z9");
  // Dots and slashes are replaced alike, five characters by five "_", so an id cannot lead out of
  // the folder.
  EXPECT_EQ(SafeID("../.."), "_____");
  // The three characters take 2, 3 and 4 bytes, yet each gives one "_"; the plain "x" stays.
  EXPECT_EQ(SafeID("é€😀x"), "___x");  // one "_" per character, not per byte
  // Neither byte can begin a UTF-8 sequence, so each counts as a character of its own.
  EXPECT_EQ(SafeID(std::string("\xff\xfe", 2)), "__");
}

// The rows below fill these fields by position, so a new or moved field has to be matched in every
// row.
struct LoadCase {
  const char* name;
  std::optional<std::string> keyring;  // the keychain's item
  std::optional<Error> get_fault;
  std::optional<std::string> file;  // the fallback file's content
  bool file_is_folder = false;      // reading the file fails, not absent
  std::string want;                 // the token, or the error text
  bool want_ok;
};

TEST_F(TokenStore, LoadTable) {
  const Error broken("the keychain broke");
  const LoadCase cases[] = {
      {"keyring wins over the file", "k", std::nullopt, "f", false, "k", true},
      {"empty keyring value: the file, trimmed", "", std::nullopt, "tok\n", false, "tok", true},
      {"no item: the file", std::nullopt, std::nullopt, "  tok \r\n", false, "tok", true},
      {"keyring fails: the file", "k", broken, "f", false, "f", true},
      {"neither", std::nullopt, std::nullopt, std::nullopt, false, "secret: not found", false},
      {"keyring fails, file missing: not found", std::nullopt, broken, std::nullopt, false,
       "secret: not found", false},
      {"keyring fails, file empty: the keyring's error", std::nullopt, broken, "", false,
       "secret: the keychain broke", false},
      {"keyring fails, file of blanks: the keyring's error", std::nullopt, broken, " \n", false,
       "secret: the keychain broke", false},
      {"keyring fails, file unreadable: the keyring's error", std::nullopt, broken, std::nullopt, true,
       "secret: the keychain broke", false},
      {"no item, file empty: not found", std::nullopt, std::nullopt, "", false, "secret: not found", false},
      {"forced not-found, file unreadable: not found", "k", kErrNoItem, std::nullopt, true,
       "secret: not found", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row gives it its own item and file, so nothing left by an earlier row
    // can be found.
    std::string id = "m" + std::to_string(n++);
    // Set on every turn, also with nullopt, because the fault of the row before would otherwise
    // stay.
    keyring_->Inject(Op::kGet, c.get_fault);
    if (c.keyring) keyring_->Put("Varnel-test", id, *c.keyring);
    if (c.file) testing::WriteFile(store_.FilePath(id), *c.file);
    if (c.file_is_folder) fs::create_directories(store_.FilePath(id));
    auto got = store_.Load(ctx_, id);
    if (c.want_ok) {
      EXPECT_EQ(got.value_or("<error: " + ErrText(got) + ">"), c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      // Checks the sentinel in both directions: a keyring failure must not match kErrNotFound, and
      // a not-found answer must.
      EXPECT_EQ(Is(got.error(), kErrNotFound), c.want == "secret: not found") << c.name;
    }
  }
}

TEST_F(TokenStore, DeleteRemovesBothAndNeverFails) {
  keyring_->Put("Varnel-test", "m1", "k");
  testing::WriteFile(store_.FilePath("m1"), "f");
  store_.Delete(ctx_, "m1");
  EXPECT_FALSE(keyring_->Peek("Varnel-test", "m1"));
  EXPECT_FALSE(fileExists("m1"));
  keyring_->Inject(Op::kDelete, kRefused);
  store_.Delete(ctx_, "m1");  // nothing there, the keyring failing: still fine
  // Only Delete is faulted, so this Load gets a plain missing item from the keyring and finds no
  // file.
  EXPECT_TRUE(Is(store_.Load(ctx_, "m1").error(), kErrNotFound));
}

TEST_F(TokenStore, KeyringPastItsBoundFallsBackToTheFile) {
  FakeClock clock;
  // The keyring's delay and the Context's deadline run on the same clock, so one Advance moves
  // both.
  auto slow = std::make_shared<FakeKeyring>(clock);
  slow->SetDelay(seconds(30));
  Store store{.service = "Varnel-test", .dir = dir_, .keyring = slow};
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10), clock);
  // Starts as a failure, so the checks below cannot pass on a result that Save never wrote.
  Result<Where> where = Fail(Error("not run"));
  std::jthread saver([&] { where = store.Save(ctx, "m1", "tok"); });
  ASSERT_TRUE(clock.WaitForPending(2));  // the deadline and the keychain's delay
  // Ten seconds reach the deadline but not the end of the 30-second delay, so the Context ends the
  // call before the keyring would answer.
  clock.Advance(seconds(10));
  saver.join();
  cancel();
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, Where::kFile);
  // A call that was given up must not leave the token in the keyring as well.
  EXPECT_FALSE(slow->Peek("Varnel-test", "m1"));
  // The next Load has no deadline and nobody advances the clock again, so with the delay still set
  // it would not return.
  slow->SetDelay(Duration::zero());
  EXPECT_EQ(store.Load(Context::Background(), "m1").value_or("?"), "tok");
}

class SecretItem : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  // Members are initialized in the order they are declared, so keyring_ has to stand above item_,
  // which copies its pointer.
  Item item_{.service = "Varnel-test remote desktop", .account = "remote-desktop", .keyring = keyring_};
  Context ctx_ = Context::Background();
};

TEST_F(SecretItem, SaveLoadDelete) {
  EXPECT_TRUE(Is(item_.Load(ctx_).error(), kErrNotFound));
  EXPECT_TRUE(item_.Delete(ctx_)) << "a missing item counts as deleted";
  ASSERT_TRUE(item_.Save(ctx_, ""));
  EXPECT_EQ(item_.Load(ctx_).value_or("?"), "") << "an empty value is a value";
  ASSERT_TRUE(item_.Save(ctx_, "on"));
  EXPECT_EQ(item_.Load(ctx_).value_or("?"), "on");
  ASSERT_TRUE(item_.Delete(ctx_));
  EXPECT_TRUE(Is(item_.Load(ctx_).error(), kErrNotFound));
}

TEST_F(SecretItem, FailuresCarryThePrefix) {
  keyring_->Inject(Op::kGet, kRefused);
  keyring_->Inject(Op::kSet, kRefused);
  keyring_->Inject(Op::kDelete, kRefused);
  EXPECT_EQ(ErrText(item_.Load(ctx_)), "secret: the keychain is locked");
  EXPECT_EQ(ErrText(item_.Save(ctx_, "x")), "secret: the keychain is locked");
  EXPECT_EQ(ErrText(item_.Delete(ctx_)), "secret: the keychain is locked");
  EXPECT_FALSE(Is(item_.Load(ctx_).error(), kErrNotFound));
}

TEST_F(SecretItem, KeychainThatDoesNotAnswerInTime) {
  FakeClock clock;
  auto slow = std::make_shared<FakeKeyring>(clock);
  slow->SetDelay(minutes(1));
  Item item{.service = "s", .account = "a", .keyring = slow};
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(3), clock);
  Result<std::string> got;
  std::jthread loader([&] { got = item.Load(ctx); });
  ASSERT_TRUE(clock.WaitForPending(2));
  clock.Advance(seconds(3));
  loader.join();
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secret: the keychain did not answer in time");
  // The prefix and the readable message must not hide the cause: callers can still tell a timeout
  // from other failures.
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

TEST(SecretNoKeychain, RefusesSoTheFileApplies) {
  Store store{.service = "s", .dir = testing::MakeTempDir("nokc"), .keyring = std::make_shared<NoKeychain>()};
  auto where = store.Save(Context::Background(), "m1", "tok");
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, Where::kFile);
  // NoKeychain fails Get with an error other than kErrNoItem, and the file's token is still
  // returned.
  EXPECT_EQ(store.Load(Context::Background(), "m1").value_or("?"), "tok");
}

}  // namespace
}  // namespace varnel::desktop::secret
