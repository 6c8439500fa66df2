/*
 * Draws a test picture from the elapsed time and the input received so far, compresses it to JPEG
 * and streams it. Start gives each viewer a stream with its own thread, which repeats draw,
 * encode, push and sleep until its context is cancelled and then closes the queue. The streams of
 * one Synthetic share its input list under a mutex, so what one viewer does shows in the others'
 * pictures too.
 */
#include "internal/screen/synthetic.h"

#include <turbojpeg.h>

#include <algorithm>
#include <thread>

#include "internal/base/text.h"

namespace varnel::screen {
namespace {

constexpr size_t kChannel = 2;
constexpr int kQuality = 70;
constexpr Duration kSweep = seconds(4);
constexpr int kBar = 120;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBackground{29, 42, 58}, kGrid{44, 62, 84}, kSweepBar{63, 167, 154}, kPress{239, 111, 108},
    kCross{255, 209, 102}, kKeyMark{168, 197, 255};

// Fills [x0, x1) × [y0, y1), clipped to the picture.
void fill(Drawing& d, int x0, int y0, int x1, int y1, Rgb c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, d.width), y1 = std::min(y1, d.height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = d.rgb.data() + (static_cast<size_t>(y) * d.width) * 3;
    for (int x = x0; x < x1; ++x) {
      row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
    }
  }
}

// Counts code points rather than bytes, so "é" adds one mark, not two. The step of at least one
// byte keeps the loop moving whatever width the decoder reports.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    s.remove_prefix(std::max<size_t>(r.width, 1));
    ++n;
  }
  return n;
}

class SynthStream : public Stream {
 public:
  SynthStream(std::shared_ptr<Synthetic> src, Context ctx, CancelFunc cancel)
      : src_(std::move(src)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {
    // Started in the constructor body, when the queue and the other members that run() uses
    // already exist.
    task_ = std::thread([this] { run(); });
  }
  ~SynthStream() override {
    // Cancelling first ends the sleep in run(), so the join can return. The join has to finish
    // before the members go, because the thread still uses the queue and the source.
    cancel_();
    task_.join();
  }
  // Only asks the thread to stop: the queue closes a little later, once the current round is done.
  void Close() override { cancel_(); }
  Status Err() override { return OkStatus(); }
  Status Input(const screen::Input& in) override {
    src_->Add(in);
    return OkStatus();
  }
  void Key() override {}
  PictureQueue& Pictures() override { return pictures_; }

 private:
  void run() {
    const Clock& clock = src_->clock();
    const MonoTime start = clock.Now();
    for (;;) {
      Result<std::string> jpeg = EncodeJPEG(src_->Draw(clock.Since(start)), kQuality);
      // A failed encoding or a full queue costs just this picture. Each JPEG decodes on its own,
      // so the next one needs nothing from it.
      if (jpeg)
        (void)pictures_.TryPush(
            Picture{.Key = true, .Data = std::move(*jpeg), .Width = src_->Width, .Height = src_->Height});
      if (!clock.Sleep(ctx_, src_->Every)) break;
    }
    pictures_.Close();
  }

  // Shared ownership keeps the source alive while the thread still draws from it.
  const std::shared_ptr<Synthetic> src_;
  const Context ctx_;
  const CancelFunc cancel_;
  PictureQueue pictures_{kChannel};
  std::thread task_;
};

}  // namespace

// Packs the pixel as 0xRRGGBB: the background {29, 42, 58} reads as 0x1D2A3A. The caller keeps x
// and y inside the picture.
uint32_t Drawing::At(int x, int y) const {
  const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

Synthetic::Synthetic(int width, int height, Duration every, const Clock* clock)
    : Width(width), Height(height), Every(every), clock_(clock ? clock : &RealClock()) {}

// Start calls shared_from_this(), so a Synthetic has to live in a shared_ptr, as it does here.
std::shared_ptr<Synthetic> NewSynthetic(int width, int height, const Clock* clock) {
  return std::make_shared<Synthetic>(width, height, milliseconds(100), clock);
}

std::vector<Input> Synthetic::Inputs() const {
  MutexLock lock(mu_);
  return inputs_;
}

void Synthetic::Add(const Input& in) {
  MutexLock lock(mu_);
  inputs_.push_back(in);
}

Result<std::unique_ptr<Stream>> Synthetic::Start(const Context& ctx, const Want&) {
  auto [sctx, cancel] = WithCancel(ctx);
  try {
    return std::unique_ptr<Stream>(std::make_unique<SynthStream>(shared_from_this(), sctx, cancel));
  } catch (const std::system_error& e) {
    // Creating the thread can throw. The context derived above is then cancelled, and the caller
    // gets an error instead of an exception.
    cancel();
    return Failf("screen: the drawing did not start: {}", e.what());
  }
}

Drawing Synthetic::Draw(Duration passed) const {
  Drawing d{
      .width = Width, .height = Height, .rgb = std::vector<uint8_t>(static_cast<size_t>(Width) * Height * 3)};
  fill(d, 0, 0, Width, Height, kBackground);
  for (int x = 0; x < Width; x += 80) fill(d, x, 0, x + 1, Height, kGrid);
  for (int y = 0; y < Height; y += 80) fill(d, 0, y, Width, y + 1, kGrid);
  const auto sweep = std::chrono::duration_cast<std::chrono::nanoseconds>(kSweep).count();
  const auto in = std::chrono::duration_cast<std::chrono::nanoseconds>(passed).count() % sweep;
  // The right edge travels the width plus one bar, so the bar slides in from the left and out at
  // the right. At width 1280, one second into the four gives 0.25 * 1400 = 350, and the bar covers
  // 230 to 350.
  const int p = static_cast<int>(static_cast<double>(in) / static_cast<double>(sweep) * (Width + kBar));
  fill(d, p - kBar, 0, p, Height, kSweepBar);

  size_t keys = 0;
  std::optional<std::pair<double, double>> pointer;
  // Inputs() returns a copy, so the lock is not held while drawing.
  for (const Input& e : Inputs()) {
    if (e.type == "text") {
      keys += codePoints(e.text);
    } else if (e.type == "press" && e.down) {
      ++keys;
    } else if (e.type == "pointer") {
      if (e.phase == "down") {
        // Pointer positions are fractions of the picture: x = 0.5 at width 1280 is pixel 640,
        // marked from 634 up to 646.
        const int cx = static_cast<int>(e.x * Width), cy = static_cast<int>(e.y * Height);
        fill(d, cx - 6, cy - 6, cx + 6, cy + 6, kPress);
      }
      pointer = {e.x, e.y};
    }
  }
  // The last pointer event decides where the cross goes; a negative x hides it.
  if (pointer && pointer->first >= 0) {
    const int px = static_cast<int>(pointer->first * Width), py = static_cast<int>(pointer->second * Height);
    fill(d, px - 18, py - 1, px + 18, py + 1, kCross);
    fill(d, px - 1, py - 18, px + 1, py + 18, kCross);
  }
  // One mark per 18-pixel slot along the bottom, as many as fit: 71 at width 1280. Further keys
  // are counted but not drawn.
  for (size_t i = 0; i < keys && i < static_cast<size_t>(Width / 18); ++i) {
    const int x = static_cast<int>(18 * i);
    fill(d, x + 4, Height - 18, x + 18, Height - 4, kKeyMark);
  }
  return d;
}

Result<std::string> EncodeJPEG(const Drawing& d, int quality) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return Failf("screen: jpeg: {}", tjGetErrorStr());
  // A null buffer makes TurboJPEG allocate the output, which is why it goes back through tjFree.
  // The bytes, or the error text, are copied out before the buffer and the handle are released.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, &buf, &size, TJSAMP_420,
                             quality, TJFLAG_FASTDCT);
  Result<std::string> out = rc == 0
                                ? Result<std::string>(std::string(reinterpret_cast<char*>(buf), size))
                                : Result<std::string>(Fail(Errorf("screen: jpeg: {}", tjGetErrorStr2(tj))));
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

}  // namespace varnel::screen
