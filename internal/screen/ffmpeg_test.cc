#include "internal/screen/ffmpeg.h"

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/screen/synthetic.h"
#include "testing/support.h"

namespace varnel::screen {
namespace {

bool haveFFmpeg() { return ::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// What ffmpeg makes of `h264`: the number of pictures it decodes.
int decoded(const std::string& h264) {
  ProcessOptions o{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "-", "-f",
                            "framecrc", "-"},
                   .pipe_stdout = true};
  Result<RunOutput> out = Run(Context::Background(), o, h264);
  if (!out || !out->status.Ok()) return -1;
  int n = 0;
  for (char c : out->out) n += c == '\n';
  // framecrc's own header lines begin with '#'.
  size_t at = 0;
  while ((at = out->out.find("#", at)) != std::string::npos) {
    size_t nl = out->out.find('\n', at);
    --n;
    at = nl == std::string::npos ? out->out.size() : nl;
  }
  return n;
}

TEST(TestPattern, StreamsPicturesFFmpegDecodes) {
  if (!haveFFmpeg()) GTEST_SKIP() << "needs Debian's ffmpeg";
  auto src = TestPattern();
  EXPECT_TRUE(src->CanInput());
  Result<std::unique_ptr<Stream>> s =
      src->Start(Context::Background(), Want{.Codec = "h264", .Side = 640, .Rate = 1000000});
  ASSERT_TRUE(s) << s.error().message();
  std::string all;
  int keys = 0;
  for (int i = 0; i < 10; ++i) {
    Result<Picture> p = (*s)->Pictures().Pop(Context::Background());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Width, 1280);
    EXPECT_EQ(p->Height, 720);
    keys += p->Key;
    all += p->Data;
  }
  EXPECT_EQ(keys, 1);
  EXPECT_TRUE((*s)->Input(Input{.type = "pointer"}));
  (*s)->Close();
  while ((*s)->Pictures().Pop(Context::Background())) {
  }
  EXPECT_TRUE((*s)->Err());
  EXPECT_EQ(decoded(all), 10);
}

TEST(FFmpeg, MissingOrFailingProgramsSayWhy) {
  FFmpeg missing(FFmpegOptions{.Path = "/nonexistent/ffmpeg",
                               .Input = [](const Context&) -> Result<FFmpegOptions::Args> { return {}; }});
  Result<std::unique_ptr<Stream>> s = missing.Start(Context::Background(), Want{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ffmpeg is not installed on this device");
  EXPECT_FALSE(missing.CanInput());

  if (!haveFFmpeg()) GTEST_SKIP() << "needs Debian's ffmpeg";
  FFmpeg bad(FFmpegOptions{.Input = [](const Context&) -> Result<FFmpegOptions::Args> {
    return FFmpegOptions::Args{.args = {"-f", "lavfi", "-i", "nosuchsource"}, .width = 2, .height = 2};
  }});
  s = bad.Start(Context::Background(), Want{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->Pictures().Pop(Context::Background()));
  Status err = (*s)->Err();
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("nosuchsource"), std::string::npos) << err.error().message();
  Status in = (*s)->Input(Input{.type = "text", .text = "a"});
  ASSERT_FALSE(in);
  EXPECT_TRUE(Is(in.error(), ErrNoInput));
}

TEST(Synthetic, DrawsTheInputItReceived) {
  auto src = NewSynthetic(1280, 800);
  src->Add(Input{.type = "press", .down = true});
  src->Add(Input{.type = "press"});
  src->Add(Input{.type = "text", .text = "hé"});
  src->Add(Input{.type = "pointer", .phase = "move", .x = 0.5, .y = 0.5});
  Drawing d = src->Draw(seconds(0));
  const uint32_t mark = 0xa8c5ff, cross = 0xffd166, press = 0xef6f6c;
  // Three key marks along the bottom, and no fourth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.At(18 * i + 10, 800 - 10), mark) << i;
  EXPECT_NE(d.At(18 * 3 + 10, 800 - 10), mark);
  // The cross around (640, 400), and no press square beside it.
  EXPECT_EQ(d.At(640, 400), cross);
  EXPECT_EQ(d.At(640 - 17, 400), cross);
  EXPECT_EQ(d.At(640, 400 + 17), cross);
  EXPECT_NE(d.At(640 - 5, 400 - 5), press);

  src->Add(Input{.type = "pointer", .phase = "down", .x = 0.25, .y = 0.25});
  d = src->Draw(seconds(0));
  EXPECT_EQ(d.At(320 - 5, 200 - 5), press);
  EXPECT_EQ(d.At(320, 200), cross);
  EXPECT_EQ(d.At(3, 3), 0x1d2a3au);   // background
  EXPECT_EQ(d.At(80, 3), 0x2c3e54u);  // grid
  // The bar at half the sweep covers x just below (1280 + 120) / 2.
  d = src->Draw(seconds(2));
  EXPECT_EQ(d.At(699, 300), 0x3fa79au);
  EXPECT_NE(d.At(701, 300), 0x3fa79au);
}

TEST(Synthetic, StreamsJPEGPictures) {
  auto src = NewSynthetic(320, 200);
  Result<std::unique_ptr<Stream>> s = src->Start(Context::Background(), Want{.Codec = "jpeg"});
  ASSERT_TRUE(s);
  Result<Picture> p = (*s)->Pictures().Pop(Context::Background());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Key);
  EXPECT_EQ(p->Width, 320);
  EXPECT_TRUE(p->Data.starts_with("\xff\xd8"));
  ASSERT_TRUE((*s)->Input(Input{.type = "text", .text = "x"}));
  EXPECT_EQ(src->Inputs().size(), 1u);
  (*s)->Close();
  while ((*s)->Pictures().Pop(Context::Background())) {
  }
}

}  // namespace
}  // namespace varnel::screen
