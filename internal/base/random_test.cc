/*
 * Checks random text by its length, alphabet and spread, since its content cannot be foretold.
 * ConstantTimeEqual is tested for its answers, not its timing, and base64 against fixed pairs,
 * round trips and malformed text.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel {
namespace {

TEST(Random, TextsHaveTheirAlphabetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string b32 = RandomBase32(26);
    ASSERT_EQ(b32.size(), 26u);
    EXPECT_EQ(b32.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << b32;
    const std::string hex = RandomHex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(b32);
    seen.insert(hex);
  }
  // Two texts in each of 50 rounds; a repeat would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomBase32(52).size(), 52u);
  EXPECT_EQ(RandomBytes(0), "");
  // Every base32 letter turns up: the 5 bits are not biased away from any.
  std::set<char> letters;
  for (char c : RandomBase32(4000)) letters.insert(c);
  // 4000 draws give about 125 of each letter, so a missing one points to bias, not chance.
  EXPECT_EQ(letters.size(), 32u);
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The explicit length keeps the bytes after the NUL; a comparison that stopped there would find
  // these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Random, Base64KnownValuesAndRoundTrip) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(Base64Encode(raw), text);
    EXPECT_EQ(Base64Decode(text).value(), raw);
  }
  // Lengths 0 to 39 cover each remainder modulo 3, and so each amount of padding.
  for (size_t n = 0; n < 40; ++n) {
    const std::string raw = RandomBytes(n);
    EXPECT_EQ(Base64Decode(Base64Encode(raw)).value(), raw);
  }
}

TEST(Random, Base64DecodeIsStrict) {
  // "Zh==" and "Zm9=" fail on their unused bits: h is 33, whose low four bits are 0001, and 9 is
  // 61, whose low two are 01.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9",
                          "Zg==Zg==", "Zh==", "Zm9=", " Zm9v", "Zm9vYg"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnel
