#include "desktop/internal/secret/keychain_clients.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/internal/secret/store.h"
#include "testing/support.h"

namespace varnel::desktop::secret {
namespace {

using namespace std::string_literals;

// The security stand-in keeps its items in a folder and records each run's
// argv and every line it read on standard input.
class KeychainSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("security");
    record_ = dir_ + "/record";
    ::mkdir((dir_ + "/items").c_str(), 0700);
    ::setenv("VARNEL_SECURITY_DIR", (dir_ + "/items").c_str(), 1);
    ::setenv("VARNEL_SECURITY_RECORD", record_.c_str(), 1);
  }
  // The variables belong to the whole process, so the fault switches that single tests set are
  // cleared here too. Left in place, they would reach the stub in the next test.
  void TearDown() override {
    for (const char* v :
         {"VARNEL_SECURITY_DIR", "VARNEL_SECURITY_RECORD", "VARNEL_SECURITY_FAIL", "VARNEL_SECURITY_HANG"}) {
      ::unsetenv(v);
    }
  }
  // Every argument the tool was ever started with.
  std::string argvs() const {
    std::string out;
    std::string all = testing::ReadFile(record_);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      if (line.rfind("argv: ", 0) == 0) out += line + "\n";
      // A last line without a newline gives npos; going straight to the end keeps end + 1 from
      // wrapping to 0 and starting the loop over.
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  std::string dir_, record_;
  SecurityKeychain kc_{testing::SourceDir() + "/testing/stubs/keychain-security"};
  Context ctx_ = Context::Background();
};

TEST_F(KeychainSecurity, SetGetDeleteWithTheSecretNeverInArgv) {
  const std::string token = "vt_secret-TOKEN-123";
  ASSERT_TRUE(kc_.Set(ctx_, "Varnel dev", "machine 1", token)) << "first";
  ASSERT_TRUE(kc_.Set(ctx_, "Varnel dev", "machine 1", token)) << "replacing";
  EXPECT_EQ(kc_.Get(ctx_, "Varnel dev", "machine 1").value_or("?"), token);
  ASSERT_TRUE(kc_.Delete(ctx_, "Varnel dev", "machine 1"));
  EXPECT_TRUE(Is(kc_.Get(ctx_, "Varnel dev", "machine 1").error(), kErrNoItem));
  EXPECT_TRUE(Is(kc_.Delete(ctx_, "Varnel dev", "machine 1").error(), kErrNoItem));

  std::string args = argvs();
  // Set starts the tool with "-i" alone, so neither names nor value show in argv; find and delete
  // carry just the names. The six lines match the six calls in order, so a call that started the
  // tool twice, or not at all, fails here as well.
  EXPECT_EQ(args,
            "argv: -i\n"
            "argv: -i\n"
            "argv: find-generic-password|-s|Varnel dev|-a|machine 1|-w\n"
            "argv: delete-generic-password|-s|Varnel dev|-a|machine 1\n"
            "argv: find-generic-password|-s|Varnel dev|-a|machine 1|-w\n"
            "argv: delete-generic-password|-s|Varnel dev|-a|machine 1\n");
  // The record also holds the lines from standard input, so the token must have been encoded
  // before it was sent there.
  EXPECT_EQ(testing::ReadFile(record_).find(token), std::string::npos) << "not even on stdin in the clear";
}

TEST_F(KeychainSecurity, EveryValueComesBackExactly) {
  // Each value strains the round trip differently: nothing at all, outer blanks, a line break,
  // text that already starts with the encoding's own prefix, a NUL beside invalid UTF-8, length,
  // and non-ASCII text. The s suffix keeps the bytes after the NUL, where a plain literal would
  // end.
  const std::string values[] = {
      "", " padded ", "line\nbreak", "varnel-base64:looks-encoded", "\0\xff\x01"s, std::string(1000, 'x'),
      "é"};
  for (const auto& v : values) {
    ASSERT_TRUE(kc_.Set(ctx_, "s", "a", v)) << v;
    EXPECT_EQ(kc_.Get(ctx_, "s", "a").value_or("<error>"), v);
  }
}

TEST_F(KeychainSecurity, RefusesNamesThatWouldBreakTheCommandLine) {
  for (std::string name : {"it's", "two\nlines", "back\\slash"}) {
    auto set = kc_.Set(ctx_, name, "a", "v");
    ASSERT_FALSE(set) << name;
    // Item::Delete takes kErrNoItem for success, so a refusal must not match it.
    EXPECT_FALSE(Is(set.error(), kErrNoItem));
  }
  EXPECT_EQ(argvs(), "") << "the tool never ran";
  // 1000 characters pass in the test above and 5000 are refused here, so the limit lies between
  // the two.
  EXPECT_FALSE(kc_.Set(ctx_, "s", "a", std::string(5000, 'x'))) << "too long for one command line";
}

TEST_F(KeychainSecurity, LockedKeychainIsAFailureNotAMissingItem) {
  ::setenv("VARNEL_SECURITY_FAIL", "1", 1);
  auto set = kc_.Set(ctx_, "s", "a", "v");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message().find("User interaction is not allowed"), std::string::npos)
      << set.error().message();
  auto got = kc_.Get(ctx_, "s", "a");
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), kErrNoItem));

  // The token store then keeps the token in its file.
  Store store{.service = "s",
              .dir = dir_ + "/profile",
              .keyring = std::make_shared<SecurityKeychain>(testing::SourceDir() +
                                                            "/testing/stubs/keychain-security")};
  // The default is the opposite place, so a failed Save cannot pass for the expected answer.
  EXPECT_EQ(store.Save(ctx_, "m1", "tok").value_or(Where::kKeyring), Where::kFile);
  EXPECT_EQ(store.Load(ctx_, "m1").value_or("?"), "tok");
}

TEST_F(KeychainSecurity, ToolThatNeverAnswersIsStoppedByTheContext) {
  ::setenv("VARNEL_SECURITY_HANG", "1", 1);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10), clock);
  Result<std::string> got;
  std::jthread loader([&] { got = kc_.Get(ctx, "s", "a"); });
  // A recorded argv proves that the tool has started. Advancing the clock sooner could end the
  // Context before there is a running process to stop.
  ASSERT_TRUE(testing::WaitUntil([&] { return argvs().size() > 0; }));
  clock.Advance(seconds(10));
  loader.join();
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the keychain did not answer in time");
  EXPECT_FALSE(Is(got.error(), kErrNoItem));
}

TEST_F(KeychainSecurity, MissingToolIsAFailure) {
  SecurityKeychain none(dir_ + "/no-such-security");
  auto got = none.Get(ctx_, "s", "a");
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), kErrNoItem));
}

// secret-tool, against a stand-in speaking its command line: the secret
// must come on standard input.
TEST(KeychainSecretService, SecretOnStandardInputAndSilentMissIsNotFound) {
  std::string dir = testing::MakeTempDir("secret-tool");
  std::string tool = dir + "/secret-tool";
  // The script logs its arguments, then store copies standard input to one file, lookup prints
  // that file, and clear removes it. The file stands for the whole keychain whatever the names
  // are, which is enough for the single item used here.
  testing::WriteFile(tool,
                     "#!/bin/sh\n"
                     "echo \"$*\" >> " +
                         dir +
                         "/argv\n"
                         "case \"$1\" in\n"
                         "  store) cat > " +
                         dir +
                         "/item ;;\n"
                         "  lookup) [ -f " +
                         dir + "/item ] || exit 1; cat " + dir +
                         "/item ;;\n"
                         "  clear) rm -f " +
                         dir +
                         "/item ;;\n"
                         "esac\n");
  ::chmod(tool.c_str(), 0755);
  SecretServiceKeychain kc(tool);
  Context ctx = Context::Background();
  // Exit status 1 without any output is all the script gives for a missing item, and the client
  // has to read that as kErrNoItem.
  EXPECT_TRUE(Is(kc.Get(ctx, "Varnel", "m1").error(), kErrNoItem));
  ASSERT_TRUE(kc.Set(ctx, "Varnel", "m1", "tok-secret"));
  EXPECT_EQ(kc.Get(ctx, "Varnel", "m1").value_or("?"), "tok-secret");
  ASSERT_TRUE(kc.Delete(ctx, "Varnel", "m1"));
  EXPECT_TRUE(Is(kc.Get(ctx, "Varnel", "m1").error(), kErrNoItem));
  std::string argv = testing::ReadFile(dir + "/argv");
  EXPECT_EQ(argv.find("tok-secret"), std::string::npos);
  EXPECT_NE(argv.find("store --label Varnel (m1) service Varnel account m1"), std::string::npos) << argv;
}

TEST(KeychainValue, EncodingKeepsPlainTokensAsTheyAre) {
  EXPECT_EQ(EncodeKeychainValue("vt_abc-123"), "vt_abc-123");
  EXPECT_EQ(EncodeKeychainValue(""), "varnel-base64:");
  // The bytes 61 0A 62 ("a", newline, "b") are YQpi in base64.
  EXPECT_EQ(EncodeKeychainValue("a\nb"), "varnel-base64:YQpi");
  // Once the prefix is there the rest must be valid base64; "!" is not in that alphabet, so this
  // is an error and not a plain value.
  EXPECT_FALSE(DecodeKeychainValue("varnel-base64:!!"));
  EXPECT_EQ(DecodeKeychainValue("plain").value_or("?"), "plain");
}

}  // namespace
}  // namespace varnel::desktop::secret
