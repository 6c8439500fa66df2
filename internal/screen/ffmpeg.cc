#include "internal/screen/ffmpeg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/screen/annexb.h"

namespace varnel::screen {
namespace {

constexpr char kNoFFmpeg[] = "ffmpeg is not installed on this device";
constexpr size_t kTail = 2048;
constexpr size_t kChannel = 8;
constexpr int kWholeSide = 4096;
constexpr int kDefaultRate = 4000000;

// The program on the search path, as exec would find it.
std::optional<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

class FFmpegStream : public Stream {
 public:
  FFmpegStream(const FFmpegOptions& o, std::unique_ptr<Process> proc, Context ctx, CancelFunc cancel, int w,
               int h)
      : o_(o), proc_(std::move(proc)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), w_(w), h_(h) {}
  ~FFmpegStream() override {
    cancel_();
    // The reader joins the error copier itself.
    if (reader_.joinable()) reader_.join();
    if (errors_.joinable()) errors_.join();
  }

  void Begin() {
    errors_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->StderrFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        tail_.Write(std::string_view(buf, static_cast<size_t>(n)));
      }
    });
    reader_ = std::thread([this] { run(); });
  }

  void Close() override { cancel_(); }
  Status Err() override {
    MutexLock lock(mu_);
    return err_;
  }
  Status Input(const screen::Input& in) override {
    if (!o_.Send || (o_.Inputs && !o_.Inputs())) return Fail(ErrNoInput);
    MutexLock lock(mu_);
    return o_.Send(in, w_, h_);
  }
  void Key() override {}
  PictureQueue& Pictures() override { return pictures_; }

 private:
  void run() {
    bool gap = false;
    Status split = SplitAnnexB(FdReader(proc_->StdoutFd()), [&](bool key, std::string&& unit) {
      if (ctx_.Done()) return false;
      (void)Offer(pictures_, Picture{.Key = key, .Data = std::move(unit), .Width = w_, .Height = h_}, gap);
      return true;
    });
    // A split that stopped early leaves ffmpeg writing into a pipe nobody
    // reads: it is ended before the wait.
    if (!split) proc_->KillGroup();
    Result<ExitStatus> waited = proc_->Wait();
    errors_.join();
    if (!ctx_.Done()) {
      Status why;
      std::string tail(TrimSpace(tail_.Text()));
      if (!tail.empty()) {
        size_t nl = tail.rfind('\n');
        why = Fail(Error(nl == std::string::npos ? tail : tail.substr(nl + 1)));
      } else if (!split) {
        why = split;
      } else if (!waited) {
        why = Fail(waited.error());
      } else if (!waited->Ok()) {
        why = Failf("{}", waited->String());
      }
      MutexLock lock(mu_);
      err_ = why;
    }
    cancel_();
    pictures_.Close();
  }

  const FFmpegOptions o_;
  const std::unique_ptr<Process> proc_;
  const Context ctx_;
  const CancelFunc cancel_;
  const int w_, h_;
  PictureQueue pictures_{kChannel};
  Tail tail_;
  Mutex mu_;  // around Send, and the error
  Status err_ VARNEL_GUARDED_BY(mu_);
  std::thread errors_, reader_;
};

}  // namespace

void Tail::Write(std::string_view s) {
  MutexLock lock(mu_);
  buf_.append(s);
  if (buf_.size() > kTail) buf_.erase(0, buf_.size() - kTail);
}

std::string Tail::Text() const {
  MutexLock lock(mu_);
  return buf_;
}

std::vector<std::string> Encoding(const Want& want) {
  const int side = want.Side < 1 ? kWholeSide : want.Side;
  const int rate = want.Rate < 1 ? kDefaultRate : want.Rate;
  return {"-vf",
          fmt::format("scale=w=min(iw\\,{0}):h=min(ih\\,{0}):force_original_aspect_ratio=decrease:"
                      "force_divisible_by=2,format=yuv420p",
                      side),
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-profile:v",
          "baseline",
          "-g",
          "60",
          "-bf",
          "0",
          "-b:v",
          std::to_string(rate),
          "-maxrate",
          std::to_string(rate),
          "-bufsize",
          std::to_string(rate / 2),
          "-x264-params",
          "repeat-headers=1:aud=1",
          "-an",
          "-f",
          "h264",
          "-"};
}

bool FFmpeg::CanInput() { return o_.Send && (!o_.Inputs || o_.Inputs()); }

Result<std::unique_ptr<Stream>> FFmpeg::Start(const Context& ctx, const Want& want) {
  std::optional<std::string> prog = lookPath(o_.Path.empty() ? "ffmpeg" : o_.Path);
  if (!prog) return Failf(kNoFFmpeg);
  FFmpegOptions::Args in = TRY(o_.Input(ctx));
  auto [sctx, cancel] = WithCancel(ctx);
  std::vector<std::string> argv{*prog, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), in.args.begin(), in.args.end());
  for (std::string& a : Encoding(want)) argv.push_back(std::move(a));
  ProcessOptions po{.argv = std::move(argv), .pipe_stdout = true, .pipe_stderr = true};
  Result<std::unique_ptr<Process>> started = Process::Start(sctx, std::move(po));
  if (!started) {
    cancel();
    return Fail(Wrap(started.error(), "ffmpeg did not start"));
  }
  auto s = std::make_unique<FFmpegStream>(o_, std::move(*started), sctx, cancel, in.width, in.height);
  try {
    s->Begin();
  } catch (const std::system_error& e) {
    // The stream's end stops ffmpeg and joins the reader that started.
    return Failf("ffmpeg's readers did not start: {}", e.what());
  }
  return std::unique_ptr<Stream>(std::move(s));
}

std::shared_ptr<FFmpeg> TestPattern(std::string path) {
  return std::make_shared<FFmpeg>(FFmpegOptions{
      .Path = std::move(path),
      .Input = [](const Context&) -> Result<FFmpegOptions::Args> {
        return FFmpegOptions::Args{.args = {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"},
                                   .width = 1280,
                                   .height = 720};
      },
      .Send = [](const Input&, int, int) { return OkStatus(); },
      .Inputs = nullptr,
  });
}

}  // namespace varnel::screen
