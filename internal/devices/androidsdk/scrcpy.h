// The scrcpy server (version 4.0) as an Android device's live screen: the
// server file found or fetched, pushed and started on the device, its H.264
// stream read from one socket and touches, keys and text written to a
// second, both through an adb port forward.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/devices/androidsdk/android.h"
#include "internal/devices/exec.h"
#include "internal/devices/poll_screen.h"
#include "internal/devices/screen.h"
#include "internal/devices/video.h"

namespace varnel::net {
class Conn;
}

namespace varnel::devices::androidsdk {

inline constexpr std::string_view kScrcpyVersion = "4.0";
inline constexpr std::string_view kServerOnDevice = "/data/local/tmp/varnel-scrcpy-server-4.0.jar";
inline constexpr std::string_view kServerFile = "scrcpy-server-4.0";

// Where the scrcpy project releases the 4.0 server file.
inline constexpr std::string_view kServerURL =
    "https://github.com/Genymobile/scrcpy/releases/download/v4.0/scrcpy-server-v4.0";

// The 4.0 server file's SHA-256 digest as this build was given it (the
// build setting VARNEL_SCRCPY_SERVER_SHA256). While it is empty no file
// matches, nothing is fetched, and Android screens are shown by
// screenshots.
std::string builtInDigest();

// Which server file is accepted and where it is fetched from; tests give
// their own, no environment variable reaches them.
struct scrcpyPins {
  std::string digest = builtInDigest();
  std::string url = std::string(kServerURL);
};

// The SHA-256 of a file's first 8 MiB; empty when it cannot be read.
std::string sumOf(const std::string& path);
// Where an installed scrcpy program keeps its server.
std::vector<std::string> scrcpyNextTo(const std::string& program);
// Fetches `url` into `dest` when its first 8 MiB have the digest `want`.
Status download(const Context& ctx, const std::string& url, const std::string& dest, const std::string& want);
// Finds an acceptable server file or fetches one.
Result<std::string> scrcpyServer(const Context& ctx, const Options& o, const scrcpyPins& pins);
// The back-end's server finder over scrcpyServer.
android::serverFinder scrcpyFinder(const Options& o, scrcpyPins pins = {});

// The command line's options after "scid=".
std::vector<std::string> scrcpyOptions(bool phone, const std::string& link);

// The control messages.
std::string keyMessage(int action, int code);
std::string textMessage(std::string_view text);
std::string touchMessage(int action, int w, int h, double x, double y);

class scrcpyScreen final : public screen,
                           public videoScreen,
                           public std::enable_shared_from_this<scrcpyScreen> {
 public:
  static constexpr Duration kStartWithin = seconds(15);
  static constexpr Duration kFirstByte = seconds(1);
  static constexpr Duration kRetry = milliseconds(100);
  static constexpr Duration kOpening = seconds(5);
  static constexpr Duration kWriteWithin = seconds(2);
  static constexpr uint32_t kMostPacket = 16u << 20;

  struct token {};
  scrcpyScreen(const token&, android* a, std::string serial, std::string port, std::shared_ptr<Proc> proc,
               bool phone);
  ~scrcpyScreen() override;

  void close() override;
  const Latch& ended() const override { return done_; }
  Result<Frame> next(const Context& ctx, uint64_t after) override VARNEL_EXCLUDES(mu_);
  std::pair<int, int> size() const override VARNEL_EXCLUDES(mu_);
  Status touch(std::string_view phase, double x, double y) override VARNEL_EXCLUDES(mu_);
  screenAbilities abilities() override { return {.keys = nullptr, .buttons_ = nullptr, .video = this}; }
  std::shared_ptr<videoSub> watchVideo(const videoWant& want) override;

  Status control(std::string_view message) VARNEL_EXCLUDES(cmu_);
  Status pressKey(int code);
  void resetVideo() { (void)control(std::string(1, '\x11')); }

  friend Result<std::shared_ptr<scrcpyScreen>> startScrcpy(const Context& ctx, android* a,
                                                           const std::string& serial,
                                                           const std::string& server, bool phone,
                                                           const std::string& link);

  // Lock order: the video hub's lock before mu_; cmu_ alone.
 private:
  Status connect(const Context& ctx);
  void read();
  void removeForward();

  android* const a_;
  const std::string serial_;
  const std::string port_;
  const std::shared_ptr<Proc> proc_;
  const bool phone_;
  std::unique_ptr<net::Conn> video_;
  std::shared_ptr<videoHub> hub_;
  Latch done_;
  std::once_flag stop_;

  Mutex cmu_;
  std::unique_ptr<net::Conn> ctrl_ VARNEL_GUARDED_BY(cmu_);

  mutable Mutex mu_;
  int w_ VARNEL_GUARDED_BY(mu_) = 0;
  int h_ VARNEL_GUARDED_BY(mu_) = 0;
  std::string config_ VARNEL_GUARDED_BY(mu_);
  std::shared_ptr<pollScreen> still_ VARNEL_GUARDED_BY(mu_);
  bool down_ VARNEL_GUARDED_BY(mu_) = false;

  std::vector<std::thread> tasks_;
};

// Pushes and starts the server and opens both sockets, within 15 s.
Result<std::shared_ptr<scrcpyScreen>> startScrcpy(const Context& ctx, android* a, const std::string& serial,
                                                  const std::string& server, bool phone,
                                                  const std::string& link);

// Reads scrcpy's video packets through one 64 KiB buffer.
class packetReader {
 public:
  static constexpr size_t kBuffer = 64 * 1024;
  explicit packetReader(net::Conn& c);
  // Exactly n bytes.
  Status full(const Context& ctx, char* to, size_t n);
  enum class kind { session, config, key, media };
  struct packet {
    kind k = kind::media;
    uint32_t width = 0, height = 0;
    std::string data;
  };
  Result<packet> next(const Context& ctx);

 private:
  net::Conn& c_;
  std::unique_ptr<char[]> buf_;
  size_t at_ = 0, end_ = 0;
};

}  // namespace varnel::devices::androidsdk
