#include "internal/screen/annexb.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/screen/ffmpeg.h"
#include "internal/screen/server.h"

namespace varnel::screen {
namespace {

const std::string kAud4("\0\0\0\1\x09\xf0", 6);  // four-byte start code
const std::string kAud3("\0\0\1\x09\xf0", 5);
const std::string kIdr("\0\0\1\x65\x88", 5);
const std::string kSlice("\0\0\1\x41\x9a", 5);

// Feeds `data` in chunks of at most `chunk` bytes.
ReadFn chunks(std::string data, size_t chunk) {
  auto at = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, at](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min({chunk, buf.size(), data.size() - *at});
    std::memcpy(buf.data(), data.data() + *at, n);
    *at += n;
    return n;
  };
}

std::vector<std::pair<bool, std::string>> split(std::string data, size_t chunk = 64 * 1024) {
  std::vector<std::pair<bool, std::string>> got;
  Status st = SplitAnnexB(chunks(std::move(data), chunk), [&](bool key, std::string&& u) {
    got.emplace_back(key, std::move(u));
    return true;
  });
  EXPECT_TRUE(st) << st.error().message();
  return got;
}

TEST(SplitAnnexB, CutsAtDelimitersAndDropsWhatComesBefore) {
  auto got = split("junk" + kAud4 + kIdr + kAud3 + kSlice + kAud4 + kSlice);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::pair(true, kAud4 + kIdr));
  EXPECT_EQ(got[1], std::pair(false, kAud3 + kSlice));
  EXPECT_EQ(got[2], std::pair(false, kAud4 + kSlice));
}

TEST(SplitAnnexB, UnitsLongerThanAChunkAndStartCodesAcrossChunks) {
  std::string body(300 * 1024, '\x7f');
  auto got = split(kAud4 + kIdr + body + kAud4 + kSlice);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, kAud4 + kIdr + body);
  EXPECT_TRUE(got[0].first);
  // Every split point of a delimiter's start code, and of the IDR's.
  std::string stream = kAud4 + kSlice + kAud4 + kIdr + kAud3 + kSlice;
  for (size_t chunk = 1; chunk <= 7; ++chunk) {
    auto parts = split(stream, chunk);
    ASSERT_EQ(parts.size(), 3u) << chunk;
    EXPECT_FALSE(parts[0].first) << chunk;
    EXPECT_TRUE(parts[1].first) << chunk;
    EXPECT_EQ(parts[1].second, kAud4 + kIdr) << chunk;
  }
}

TEST(SplitAnnexB, AUnitPast8MiBEndsTheStream) {
  std::string big = kAud4 + kIdr + std::string(kMaxPicture, '\x7f');
  Status st = SplitAnnexB(chunks(big, 64 * 1024), [](bool, std::string&&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrTooLarge));
}

TEST(Encoding, FillsTheDefaultsAndHalvesTheRate) {
  auto args = Encoding(Want{});
  ASSERT_EQ(args.size(), 26u);
  EXPECT_EQ(
      args[1],
      "scale=w=min(iw\\,4096):h=min(ih\\,4096):force_original_aspect_ratio=decrease:force_divisible_by=2,"
      "format=yuv420p");
  EXPECT_EQ(args[15], "4000000");
  EXPECT_EQ(args[17], "4000000");
  EXPECT_EQ(args[19], "2000000");
  args = Encoding(Want{.Codec = "jpeg", .Side = 1600, .Rate = 3000001});
  EXPECT_NE(args[1].find("min(iw\\,1600):h=min(ih\\,1600)"), std::string::npos);
  EXPECT_EQ(args[15], "3000001");
  EXPECT_EQ(args[19], "1500000");
  EXPECT_EQ(args.back(), "-");
}

TEST(ShortReason, KeepsWholeCharactersWithin123Bytes) {
  EXPECT_EQ(ShortReason("short"), "short");
  std::string exact(123, 'a');
  EXPECT_EQ(ShortReason(exact), exact);
  std::string ascii(200, 'a');
  EXPECT_EQ(ShortReason(ascii), std::string(120, 'a') + "…");
  // "é" is two bytes: byte 120 falls inside one at an odd start.
  std::string accents = "x";
  while (accents.size() < 200) accents += "é";
  std::string cut = ShortReason(accents);
  EXPECT_LE(cut.size(), 123u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(
      cut, "x" + [] {
        std::string s;
        for (int i = 0; i < 59; ++i) s += "é";
        return s;
      }() + "…");
}

TEST(CutText, KeepsTheLongestWholePrefixOf2000Bytes) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "é";
  Input in = CutText(Input{.type = "text", .text = "a" + many});
  EXPECT_EQ(in.text.size(), 1999u);  // "a" and 999 "é"
  EXPECT_EQ(CutText(Input{.type = "text", .text = std::string(5000, 'z')}).text, std::string(2000, 'z'));
  EXPECT_EQ(CutText(Input{.type = "press", .text = std::string(5000, 'z')}).text.size(), 5000u);
}

}  // namespace
}  // namespace varnel::screen
