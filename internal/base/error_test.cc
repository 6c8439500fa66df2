/*
 * Checks that an error keeps its identity through wrapping and through TRY, and that internal
 * messages become readable sentences. The helpers form a short call chain: failsWrapped wraps the
 * fixed error, and usesTry passes it on from a function with a different result type.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

const Error kErrFixed = Error::Sentinel("secret: not found");

Status failsWrapped() { return Fail(Wrap(kErrFixed, "settings: read token")); }

Result<int> usesTry(bool fail) {
  // On failure TRY returns from usesTry itself, turning a Status error into a Result<int> error,
  // so the 7 is not reached.
  if (fail) TRY(failsWrapped());
  return 7;
}

TEST(Error, IsFindsIdentityThroughWrapping) {
  // Two layers of wrapping make Is follow more than one cause link.
  Error wrapped = Wrapf(Wrap(kErrFixed, "inner"), "outer {}", 3);
  EXPECT_EQ(wrapped.message(), "outer 3: inner: secret: not found");
  EXPECT_TRUE(Is(wrapped, kErrFixed));
  EXPECT_FALSE(Is(Error("secret: not found"), kErrFixed)) << "same text is not the same error";
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("secret: not found")));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(usesTry(false).value(), 7);
  auto r = usesTry(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrFixed));
}

TEST(Error, ForPeople) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"runner: git is missing on this device", "Git is missing on this device."},
      {"shelllink: wrong secret", "Wrong secret."},
      {"Already a sentence.", "Already a sentence."},
      {"no prefix here", "No prefix here."},
      {"claude: sign in with Authorization: Bearer abc.def-123",
       "Sign in with Authorization: Bearer [hidden]."},
      {"desktop: open https://hub.example/sign-in/desktop?token=s3cret now",
       "Open https://hub.example/sign-in/desktop?[hidden] now."},
      {"", ""},
  };
  // The last case keeps empty text empty, with no full stop added.
  for (const auto& c : cases) EXPECT_EQ(ForPeople(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varnel
