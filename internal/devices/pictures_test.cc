/*
 * Checks how pictures are turned, shrunk and encoded, and how typed text becomes key presses.
 * Pictures are built in memory and passed through the image functions; the JPEG results are then
 * read back with TurboJPEG, so their size and colour are judged by a separate decoder. The key
 * tests compare whole result lists, so order and shift flags count too.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "internal/devices/image.h"
#include "internal/devices/keys.h"

namespace varnel::devices {
namespace {

// The bytes run 0, 7, 14 and so on modulo 256, so neighbouring pixels differ and a misplaced one
// shows up in a comparison.
Image solid(int w, int h) {
  Image img{.width = w, .height = h, .rgba = Pixels(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7);
  return img;
}

std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                                &sub, &cs),
            0);
  tjDestroy(tj);
  return {w, h};
}

TEST(PicturesTest, TurnImage) {
  Image two{.width = 2, .height = 1, .rgba = {1, 1, 1, 1, 2, 2, 2, 2}};
  Image one = turnImage(two, 1);
  EXPECT_EQ(one.width, 1);
  EXPECT_EQ(one.height, 2);
  // All four bytes of a pixel are equal, so the byte order in which At packs them cannot affect
  // these checks.
  EXPECT_EQ(one.At(0, 0), 0x01010101u) << "the left pixel ends up on top";
  EXPECT_EQ(one.At(0, 1), 0x02020202u);
  // Turns count modulo 4: 5 acts as 1, and -1 acts as 3.
  EXPECT_EQ(turnImage(two, 5), one);
  EXPECT_EQ(turnImage(two, -1), turnImage(two, 3));
  EXPECT_EQ(turnImage(two, 3).At(0, 0), 0x02020202u);
  EXPECT_EQ(turnImage(two, 2).At(0, 0), 0x02020202u);
  EXPECT_EQ(turnImage(two, 0), two);
  Image odd = solid(3, 2);
  EXPECT_EQ(turnImage(turnImage(odd, 1), 3), odd);
  // A clockwise quarter turn makes 3 by 2 into 2 by 3 and moves the top left pixel to the top
  // right, x = 1.
  EXPECT_EQ(turnImage(odd, 1).At(1, 0), odd.At(0, 0));
}

TEST(PicturesTest, ScalingKeepsTheFullSize) {
  auto png = encodePNG(solid(1179, 2556));
  ASSERT_TRUE(png);
  auto half = shrink(*png, 60, 0.5);
  ASSERT_TRUE(half) << ErrText(half);
  EXPECT_EQ(half->width, 1179);
  EXPECT_EQ(half->height, 2556);
  // Half of 1179 is 589.5, cut down to 589.
  EXPECT_EQ(jpegSize(half->jpeg), (std::pair<int, int>{589, 1278}));

  auto tiny = encodeScaled(solid(1, 1), 60, 0.5);
  ASSERT_TRUE(tiny);
  // Half of 1 would be cut to 0; a side stays at 1 instead.
  EXPECT_EQ(jpegSize(tiny->jpeg), (std::pair<int, int>{1, 1}));
  auto whole = encodeScaled(solid(40, 30), 80, 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(jpegSize(whole->jpeg), (std::pair<int, int>{40, 30}));
  // Plain char may be signed, and 0xFF would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(whole->jpeg[0]), 0xFF);

  EXPECT_TRUE(ErrText(shrink("not a png", 60, 0.5)).starts_with("png: "));
}

TEST(PicturesTest, BilinearScalingAveragesNeighbours) {
  // A black and white column pair halves to grey.
  Image bw{.width = 2, .height = 1, .rgba = {0, 0, 0, 255, 255, 255, 255, 255}};
  auto half = encodeScaled(bw, 100, 0.5);
  ASSERT_TRUE(half);
  tjhandle tj = tjInitDecompress();
  unsigned char px[4] = {};
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(half->jpeg.data()), half->jpeg.size(),
                          px, 1, 0, 1, TJPF_RGBA, 0),
            0);
  tjDestroy(tj);
  // The mean of 0 and 255 is 127.5; the margin of 3 allows for JPEG loss.
  EXPECT_NEAR(px[0], 128, 3);
}

TEST(KeysTest, SplitTypedAndHidKeys) {
  EXPECT_TRUE(splitTyped("").empty());
  EXPECT_EQ(splitTyped("Hello, world!"), (std::vector<typed>{{"Hello, world!", true}}));
  EXPECT_EQ(splitTyped("caf\xc3\xa9 au lait"),
            (std::vector<typed>{{"caf", true}, {"\xc3\xa9", false}, {" au lait", true}}));
  EXPECT_EQ(splitTyped("a\nb\tc"), (std::vector<typed>{{"a\nb\tc", true}}));
  // Letters count up from 4 and digits from 30 for '1', with '0' last at 39, so '9' is 30 + 8 =
  // 38.
  EXPECT_EQ(hidKeys("A09\n\t\b ~"), (std::vector<hid>{{4, true},
                                                      {39, false},
                                                      {38, false},
                                                      {40, false},
                                                      {43, false},
                                                      {42, false},
                                                      {44, false},
                                                      {53, true}}));
  // Keys that share a usage differ only in shift, and the two bytes of the last character give a
  // single entry with usage 0.
  EXPECT_EQ(hidKeys("!)-_/?\xc3\xa9"),
            (std::vector<hid>{
                {30, true}, {39, true}, {45, false}, {45, true}, {56, false}, {56, true}, {0, false}}));
  EXPECT_EQ(hidKeys("z"), (std::vector<hid>{{29, false}}));
}

}  // namespace
}  // namespace varnel::devices
