#include "internal/devices/local.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "testing/no_descriptors.h"

namespace varnel::devices {
namespace {

using varnel::testing::FailureOfDisabledTest;
using varnel::testing::NoDescriptors;

// A keeper that fails when told to, and counts its calls.
struct fakeKeeper final : Keeper {
  std::optional<Error> keepErr, keptErr;
  link::DeviceHostState kept;
  int keeps = 0;
  Status Keep(const link::DeviceHostState& st) override {
    ++keeps;
    if (keepErr) return Fail(*keepErr);
    kept = st;
    return OkStatus();
  }
  Result<link::DeviceHostState> Kept() override {
    if (keptErr) return Fail(*keptErr);
    return kept;
  }
};

std::vector<std::string> phones(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("android:phone:S" + std::to_string(i));
  return out;
}

struct LocalTest : ::testing::Test {
  std::string dir = *MakePrivateTempDir("local-");
  std::string path = dir + "/devices-host.json";
  std::shared_ptr<fakeKeeper> keeper = std::make_shared<fakeKeeper>();
};

TEST_F(LocalTest, CheckPhones) {
  EXPECT_EQ(*CheckPhones({"android:phone:A", "android:phone:B", "android:phone:A"}),
            (std::vector<std::string>{"android:phone:A", "android:phone:B"}));
  EXPECT_TRUE(CheckPhones({"android:phone:"}));
  EXPECT_TRUE(CheckPhones({}) && CheckPhones({})->empty());
  EXPECT_TRUE(CheckPhones(phones(20)));
  EXPECT_EQ(ErrText(CheckPhones(phones(21))), kErrTooManyPhones);
  auto twice = phones(20);
  twice.push_back(twice[0]);
  EXPECT_TRUE(CheckPhones(twice)) << "repeats count once";
  const std::string at300 = "android:phone:" + std::string(286, 'x');
  EXPECT_TRUE(CheckPhones({at300}));
  for (const std::string& bad :
       std::vector<std::string>{at300 + "x", "ios:A", "android:phone:a b", "android:phone:a\tb",
                                std::string("android:phone:a\0b", 17), "android:phon"}) {
    EXPECT_EQ(ErrText(CheckPhones({bad})), kErrPhoneID) << bad;
  }
}

TEST_F(LocalTest, FirstOpenAndTheOfferFile) {
  auto [store, err] = OpenLocal(dir, keeper);
  EXPECT_TRUE(err) << ErrText(err);
  EXPECT_FALSE(store->Get().offer);
  EXPECT_FALSE(store->HasFile());

  int calls = 0;
  store->OnChange([&] { ++calls; });
  ASSERT_TRUE(store->Change([](link::DeviceHostState s) {
    s.offer = true;
    return s;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(keeper->keeps, 0) << "only the offer changed";
  EXPECT_EQ(*ReadFile(path), "{\n  \"offer\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(store->HasFile());

  // The same choices again call no listener, though the file is written.
  ASSERT_TRUE(::unlink(path.c_str()) == 0);
  ASSERT_TRUE(store->Set(store->Get()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store->HasFile());

  for (const auto& [content, offer] : std::vector<std::pair<std::string, bool>>{
           {"{}", false}, {R"({"offer":null})", false}, {R"({"offer":true,"other":1})", true}}) {
    ASSERT_TRUE(WriteFileAtomic(path, content));
    EXPECT_TRUE(store->Reload()) << content;
    EXPECT_EQ(store->Get().offer, offer) << content;
  }
}

TEST_F(LocalTest, ABrokenFileTurnsTheOfferOffAndKeepsTheKeepersPhones) {
  keeper->kept = {.offer = true, .phones = {"android:phone:A"}, .shared_use = true};
  ASSERT_TRUE(WriteFileAtomic(path, "{broken"));
  auto [store, err] = OpenLocal(dir, keeper);
  EXPECT_EQ(ErrText(err), kErrHostFile);
  EXPECT_EQ(store->Get(),
            (link::DeviceHostState{.offer = false, .phones = {"android:phone:A"}, .shared_use = true}));
}

// The first offer is written without waiting for the disk: an empty file,
// or one of zero bytes alone, is all a crash can leave of it, and offers
// nothing without an error; the store then has no file to keep.
TEST_F(LocalTest, AFileACrashLeftEmptyOffersNothingAndCountsAsNone) {
  for (const std::string& text : {std::string(), std::string(24, '\0')}) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(WriteFileAtomic(path, text));
    auto [store, err] = OpenLocal(dir, keeper);
    EXPECT_TRUE(err) << ErrText(err);
    EXPECT_FALSE(store->Get().offer);
    EXPECT_FALSE(store->HasFile());
    ASSERT_TRUE(store->Change(
        [](link::DeviceHostState s) {
          s.offer = true;
          return s;
        },
        Flush::kNone));
    EXPECT_EQ(*ReadFile(path), "{\n  \"offer\": true\n}");
    EXPECT_TRUE(store->HasFile());
    EXPECT_TRUE(store->Reload());
    EXPECT_TRUE(store->Get().offer);
  }
  // One that does not decode is there all the same.
  ASSERT_TRUE(WriteFileAtomic(path, "{broken"));
  EXPECT_TRUE(OpenLocal(dir, keeper).first->HasFile());
}

// A file that cannot be opened for want of a descriptor is not judged: the
// choice read before stands, and the next reload reads the file; only one
// that truly holds no choice then offers nothing, as before. It runs in a
// child of its own (see FailureOfDisabledTest).
TEST_F(LocalTest, AReadThatFailsForNowKeepsTheChoice) {
  EXPECT_EQ(FailureOfDisabledTest("LocalChild.DISABLED_AReadThatFailsForNowKeepsTheChoice"), "");
}

struct LocalChild : LocalTest {};

TEST_F(LocalChild, DISABLED_AReadThatFailsForNowKeepsTheChoice) {
  const struct {
    std::string content;
    bool offer;  // once read
    std::string_view error;
  } cases[] = {
      {R"({"offer":true})", true, ""},
      {R"({"offer":false})", false, ""},
      {"{broken", false, kErrHostFile},
      {R"({"offer":"yes"})", false, kErrHostFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFileAtomic(path, R"({"offer":true})"));
    auto [store, err] = OpenLocal(dir, keeper);
    ASSERT_TRUE(err) << ErrText(err);
    ASSERT_TRUE(WriteFileAtomic(path, c.content));
    Status failed;
    link::DeviceHostState during;
    {
      NoDescriptors full;
      ASSERT_TRUE(full.ok());
      failed = store->Reload();
      during = store->Get();
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), kErrHostFileLater));
    EXPECT_EQ(ErrText(failed),
              std::string(kErrHostFileLater.message()) + ": open " + path + ": Too many open files");
    EXPECT_TRUE(during.offer) << "the choice read before stands";
    EXPECT_EQ(ErrText(store->Reload()), c.error);
    EXPECT_EQ(store->Get().offer, c.offer);
  }

  // Opened while the table is full, the store knows no choice yet and
  // offers nothing; the next reload finds it.
  ASSERT_TRUE(WriteFileAtomic(path, R"({"offer":true})"));
  std::pair<std::shared_ptr<LocalStore>, Status> opened;
  {
    NoDescriptors full;
    ASSERT_TRUE(full.ok());
    opened = OpenLocal(dir, keeper);
  }
  auto& [store, err] = opened;
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), kErrHostFileLater)) << ErrText(err);
  EXPECT_FALSE(store->Get().offer);
  EXPECT_TRUE(store->Reload());
  EXPECT_TRUE(store->Get().offer);

  // A folder in the file's place is no file of choices.
  ASSERT_TRUE(::unlink(path.c_str()) == 0);
  ASSERT_TRUE(MakeDirs(path));
  EXPECT_EQ(ErrText(store->Reload()), kErrHostFile);
  EXPECT_FALSE(store->Get().offer);
}

TEST_F(LocalTest, KeeperFailures) {
  auto [store, err] = OpenLocal(dir, keeper);
  ASSERT_TRUE(err);
  ASSERT_TRUE(store->Set({.offer = true, .phones = {"android:phone:A"}, .shared_use = true}));
  EXPECT_EQ(keeper->keeps, 1);

  // A keeper that refuses keeps the phones already offered; the new offer
  // stands.
  keeper->keepErr = Error("keychain: refused");
  EXPECT_EQ(ErrText(store->Set({.offer = false, .phones = {"android:phone:B"}, .shared_use = false})),
            "keychain: refused");
  EXPECT_EQ(store->Get(),
            (link::DeviceHostState{.offer = false, .phones = {"android:phone:A"}, .shared_use = true}));

  // Bad phones are refused before anything is written.
  EXPECT_EQ(ErrText(store->Set({.offer = true, .phones = phones(21), .shared_use = true})),
            kErrTooManyPhones);
  EXPECT_FALSE(store->Get().offer);

  // A kept phone that is malformed offers none, and shared use goes off.
  keeper->kept = {.offer = false, .phones = {"android:phone:A", "bad"}, .shared_use = true};
  EXPECT_EQ(ErrText(store->Reload()), kErrPhoneID);
  EXPECT_EQ(store->Get(), (link::DeviceHostState{.offer = false, .phones = {}, .shared_use = false}));

  // A keeper that cannot be read, with a broken file: both errors, one a line.
  keeper->keptErr = Error("keychain: locked");
  ASSERT_TRUE(WriteFileAtomic(path, "[]"));
  EXPECT_EQ(ErrText(store->Reload()), std::string(kErrHostFile) + "\nkeychain: locked");
}

TEST_F(LocalTest, TheMemoryKeeperForgetsAtRestartWhileTheOfferLasts) {
  {
    auto [store, err] = OpenLocal(dir);
    ASSERT_TRUE(err);
    ASSERT_TRUE(store->Set({.offer = true, .phones = {"android:phone:A"}, .shared_use = true}));
    EXPECT_EQ(store->Get().phones.size(), 1u);
  }
  auto [again, err] = OpenLocal(dir);
  ASSERT_TRUE(err);
  EXPECT_EQ(again->Get(), (link::DeviceHostState{.offer = true, .phones = {}, .shared_use = false}));
}

}  // namespace
}  // namespace varnel::devices
