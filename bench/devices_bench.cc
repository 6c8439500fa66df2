// The device screens' picture and video paths beside the plain work they
// do, in the same run:
//   - shrink of a 1179×2556 PNG at scale 0.5 and quality 60, against
//     decoding it with libpng and encoding it whole with libturbojpeg (goal:
//     no slower: halving before encoding pays for the bilinear drawing);
//   - one publish of a 64 KiB packet to 8 subscribers, against 8 TryPush of
//     one shared packet into bare queues (goal: within 2×);
//   - the memory 8 subscribers that read nothing hold for their 30 packets:
//     one copy of each packet, not eight;
//   - simview's frame reader over a pipe fed by the stand-in simview, and
//     scrcpy's packet reader over loopback TCP, each against a plain 64 KiB
//     read loop over the same bytes (goal: 0.8x or better);
//   - the agent's screenshot of a 1179×2556 PNG, upright and turned once,
//     against decoding it with libpng and encoding it whole with
//     libturbojpeg at quality 80 (goal: no slower upright, 1.5× at most
//     turned);
//   - device_list calls a second through the MCP SDK's client, against the
//     SDK's own server answering a trivial tool (goal: 1.0× or better);
//   - K and D packets from the stand-in simview through the video hub to a
//     local viewer that acknowledges each, against the same messages
//     written by a plain Beast server as fast as the viewer takes them; the
//     viewer is a plain Beast client in both (goal: 0.8x or better);
//   - artifact::Hash of a 256 MiB file against sha256sum (goal: 0.9x or
//     better);
//   - the resident memory an app of 256 MiB adds while it is packed, hashed,
//     sent, saved and unpacked (goal: under 16 MiB).
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "internal/artifact/artifact.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "internal/devices/androidsdk/scrcpy.h"
#include "internal/devices/exec.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"
#include "internal/devices/simulator/helper.h"
#include "internal/devices/simulator/ios.h"
#include "internal/devices/video.h"
#include "internal/devices/viewer.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "testing/support.h"

namespace varnel::devices {
namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

long rssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Reads a child's standard error to its end on a worker, so it never
// blocks on a full pipe.
void drainErrors(Workers& w, int fd) {
  (void)w.Start([fd] {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
}

// The voluntary context switches of every thread of the process so far,
// and the processor time they used, in microseconds.

long voluntarySwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}
double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// A screen-like picture: bands of colour with a little noise, so the PNG
// is neither trivial nor incompressible.
std::string screenPNG(int w, int h) {
  Image img{.width = w, .height = h, .rgba = Pixels(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = static_cast<uint8_t>((y / 40) * 23 + (rng() & 7));
      p[1] = static_cast<uint8_t>((x / 30) * 17);
      p[2] = static_cast<uint8_t>(200 - (y / 80) * 9);
      p[3] = 255;
    }
  }
  return *encodePNG(img);
}

// The reference: libpng's decode and libturbojpeg's encode at full size.
size_t plainDecodeEncode(const std::string& png, int quality = 60) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&pi, png.data(), png.size());
  pi.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(pi));
  png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, buf.data(), static_cast<int>(pi.width), 0, static_cast<int>(pi.height), TJPF_RGBA, &out,
              &size, TJSAMP_420, quality, 0);
  tjFree(out);
  tjDestroy(tj);
  return size;
}

void benchShrink() {
  const std::string png = screenPNG(1179, 2556);
  // Interleaved rounds, the fastest of each side: the machine is shared,
  // and the least disturbed round is the fairest figure of both.
  constexpr int kRounds = 15;
  size_t sink = 0;
  double plain = 1e9, ours = 1e9, decode = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    sink += plainDecodeEncode(png);
    plain = std::min(plain, secondsSince(t0));
    t0 = Steady::now();
    sink += shrink(png, 60, 0.5)->jpeg.size();
    ours = std::min(ours, secondsSince(t0));
    t0 = Steady::now();
    sink += decodePNG(png)->rgba.size();
    decode = std::min(decode, secondsSince(t0));
  }
  std::printf(
      "shrink 1179x2556 PNG (%zu bytes): %.1f ms (decoding %.1f ms of it), libpng+libturbojpeg whole %.1f ms, "
      "ratio %.2fx (goal <= 1.0)\n",
      png.size(), ours * 1e3, decode * 1e3, plain * 1e3, ours / plain);
  if (sink == 0) std::printf("(nothing encoded)\n");
}

void benchPublish() {
  constexpr int kSubs = 8;
  constexpr int kRounds = 200000;
  auto hub = videoHub::make([](bool, videoWant) {}, [] {});
  std::vector<std::shared_ptr<videoSub>> subs;
  for (int i = 0; i < kSubs; ++i) subs.push_back(hub->subscribe({.Side = 0, .Rate = 1}));
  auto packet = std::make_shared<const Packet>(
      Packet{.Key = true, .Wire = "K" + std::string(64 << 10, 'x'), .Width = 1, .Height = 1});
  auto t0 = Steady::now();
  for (int r = 0; r < kRounds; ++r) {
    hub->publish(packet);
    for (auto& s : subs) (void)s->C.TryPop();
  }
  const double ours = secondsSince(t0) / kRounds;

  std::vector<std::unique_ptr<Queue<std::shared_ptr<const Packet>>>> queues;
  for (int i = 0; i < kSubs; ++i)
    queues.push_back(std::make_unique<Queue<std::shared_ptr<const Packet>>>(30));
  t0 = Steady::now();
  for (int r = 0; r < kRounds; ++r) {
    for (auto& q : queues) (void)q->TryPush(packet);
    for (auto& q : queues) (void)q->TryPop();
  }
  const double plain = secondsSince(t0) / kRounds;
  std::printf(
      "publish 64 KiB to 8 subscribers (with their pops): %.0f ns, 8 bare TryPush+TryPop %.0f ns, ratio %.2fx "
      "(goal <= 2.0)\n",
      ours * 1e9, plain * 1e9, ours / plain);
}

void benchMemory() {
  constexpr int kSubs = 8;
  auto hub = videoHub::make([](bool, videoWant) {}, [] {});
  std::vector<std::shared_ptr<videoSub>> subs;
  for (int i = 0; i < kSubs; ++i) subs.push_back(hub->subscribe({.Side = 0, .Rate = 1}));
  const long before = rssKiB();
  for (int i = 0; i < 30; ++i) {
    std::string data(64 << 10, static_cast<char>('a' + i));
    hub->publish(i == 0, std::move(data), 1, 1);
  }
  const long grown = rssKiB() - before;
  size_t queued = 0;
  std::set<const char*> copies;
  for (auto& s : subs) {
    while (auto p = s->C.TryPop()) {
      ++queued;
      copies.insert((*p)->Wire.data());
    }
  }
  std::printf(
      "8 idle subscribers, 30 packets of 64 KiB each queued (%zu in all, %zu distinct copies): resident +%ld KiB "
      "(one copy is %d KiB, eight would be %d KiB)\n",
      queued, copies.size(), grown, 30 * 64, 8 * 30 * 64);
}

// Bytes a second of reading the stand-in's flood of 64 KiB J frames.
double simviewRate(bool framed) {
  constexpr int kFrames = 4000;
  ::setenv("FAKESIMVIEW_SCENARIO", "/tmp/varnel-devices-bench-flood.json", 1);
  std::FILE* f = std::fopen("/tmp/varnel-devices-bench-flood.json", "w");
  std::fprintf(f, "{\"mode\":\"flood\",\"count\":%d,\"bytes\":65536}", kFrames);
  std::fclose(f);
  OS os;
  auto p = os.Start(FAKESIMVIEW, {"dev", "udid"});
  if (!p) return 0;
  Workers errs;
  drainErrors(errs, (*p)->Err());
  size_t bytes = 0;
  const auto start = Steady::now();
  if (framed) {
    simulator::frameReader r((*p)->Out());
    simulator::helperFrame fr;
    while (r.read(fr)) bytes += fr.data.size() + 16;
  } else {
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    while ((n = ::read((*p)->Out(), buf.data(), buf.size())) > 0) bytes += static_cast<size_t>(n);
  }
  const double t = secondsSince(start);
  (void)(*p)->Wait();
  errs.JoinAll();
  return bytes / t;
}

// Bytes a second of reading scrcpy media packets of 64 KiB over loopback.
double scrcpyRate(bool framed) {
  constexpr int kPackets = 4000;
  auto l = net::Listener::Listen();
  if (!l) return 0;
  std::string one(12 + 65536, 'p');
  std::memset(one.data(), 0, 12);
  one[8] = 0;
  one[9] = 1;  // 65536 bytes
  one[10] = 0;
  one[11] = 0;
  Workers writer;
  (void)writer.Start([&] {
    auto c = (*l)->Accept(Context::Background());
    if (!c) return;
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += one;
    for (int i = 0; i < kPackets / 16; ++i) {
      if (!(*c)->Write(Context::Background(), batch)) break;
    }
    (*c)->Close();
  });
  auto c = net::Conn::Dial(Context::Background(), (*l)->Addr(), seconds(5));
  size_t bytes = 0;
  const auto start = Steady::now();
  if (framed) {
    androidsdk::packetReader r(**c);
    while (auto p = r.next(Context::Background())) bytes += p->data.size() + 12;
  } else {
    std::vector<char> buf(64 * 1024);
    while (auto n = (*c)->ReadSome(Context::Background(), std::span<char>(buf.data(), buf.size())))
      bytes += *n;
  }
  const double t = secondsSince(start);
  writer.JoinAll();
  return bytes / t;
}

void benchReaders() {
  for (int round = 0; round < 3; ++round) {
    const double plainPipe = simviewRate(false), framedPipe = simviewRate(true);
    const double plainTcp = scrcpyRate(false), framedTcp = scrcpyRate(true);
    std::printf("simview frames over a pipe: %.0f MB/s, plain 64 KiB reads %.0f MB/s: %.2fx\n",
                framedPipe / 1e6, plainPipe / 1e6, framedPipe / plainPipe);
    std::printf("scrcpy packets over loopback: %.0f MB/s, plain 64 KiB reads %.0f MB/s: %.2fx\n",
                framedTcp / 1e6, plainTcp / 1e6, framedTcp / plainTcp);
  }
}

// One simulator that is on, whose screenshot is the given PNG.
class benchBackend : public backend, public turner {
 public:
  explicit benchBackend(std::string png) : png_(std::move(png)) {}
  Status boot(const Context&, const std::string&) override { return OkStatus(); }
  Status install(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Status launch(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Result<std::vector<Device>> list(const Context&) override {
    return std::vector<Device>{{.id = "ios:A",
                                .name = "iPhone 16",
                                .platform = "ios",
                                .os = "iOS 18.2",
                                .state = "on",
                                .kind = "phone"}};
  }
  Status openURL(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Status press(const Context&, const std::string&, const std::shared_ptr<devices::screen>&,
               const std::string&) override {
    return OkStatus();
  }
  Result<std::shared_ptr<devices::screen>> screen(const Context&, const std::string&) override {
    if (screen_) return screen_;
    return Fail(Error("no screen"));
  }
  Result<std::string> screenshot(const Context&, const std::string&) override { return png_; }
  Status shutdown(const Context&, const std::string&) override { return OkStatus(); }
  Status typeText(const Context&, const std::string&, const std::shared_ptr<devices::screen>&,
                  const std::string&) override {
    return OkStatus();
  }
  backendAbilities abilities() override { return {.turns = this}; }
  int turn(const std::string&) override { return turns.load(); }

  std::atomic<int> turns{0};
  std::shared_ptr<devices::screen> screen_;

 private:
  const std::string png_;
};

std::shared_ptr<Manager> benchManager(const std::string& png, benchBackend** made) {
  Options o;
  o.Platforms = {{.platform = "ios", .make = [png, made](const Options&) {
                    auto b = std::make_unique<benchBackend>(png);
                    *made = b.get();
                    return std::unique_ptr<backend>(std::move(b));
                  }}};
  return Manager::New(std::move(o));
}

void benchAgentScreenshot() {
  const std::string png = screenPNG(1179, 2556);
  benchBackend* b = nullptr;
  auto m = benchManager(png, &b);
  constexpr int kRounds = 15;
  size_t sink = 0;
  double plain = 1e9, upright = 1e9, turned = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    sink += plainDecodeEncode(png, Manager::kAgentQuality);
    plain = std::min(plain, secondsSince(t0));
    b->turns = 0;
    t0 = Steady::now();
    sink += m->AgentScreenshot(Context::Background(), "ios:A")->jpeg.size();
    upright = std::min(upright, secondsSince(t0));
    b->turns = 1;
    t0 = Steady::now();
    sink += m->AgentScreenshot(Context::Background(), "ios:A")->jpeg.size();
    turned = std::min(turned, secondsSince(t0));
  }
  std::printf(
      "agent screenshot of a 1179x2556 PNG: upright %.1f ms, turned once %.1f ms; libpng+libturbojpeg whole at "
      "quality 80 %.1f ms: %.2fx (goal <= 1.0) and %.2fx (goal <= 1.5)\n",
      upright * 1e3, turned * 1e3, plain * 1e3, upright / plain, turned / plain);
  if (sink == 0) std::printf("(nothing encoded)\n");
}

// Runs the SDK client's rate script against an entry; 0 when it fails.
double sdkRate(const std::string& entry, const std::string& tool) {
  auto p = Process::Start(
      Context::Background(),
      {.argv = {"node", varnel::testing::SourceDir() + "/testing/peers/mcp_rate.js", entry, tool, "3"},
       .env = EnvWith(Environ(), {"NODE_PATH=" + varnel::testing::NodeModules()}),
       .pipe_stdout = true});
  if (!p) return 0;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read((*p)->StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  (void)(*p)->Wait();
  if (!out.starts_with("RATE ")) {
    std::printf("%s: %s", tool.c_str(), out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + 5);
}

void benchDeviceList() {
  if (!varnel::testing::HaveNodeModule("@modelcontextprotocol/sdk")) {
    std::printf("device_list: skipped, the MCP SDK is not installed\n");
    return;
  }
  benchBackend* b = nullptr;
  auto m = benchManager(screenPNG(8, 8), &b);
  m->SetOwner("u1", "Ann");
  m->SetLocal(std::make_shared<LocalStore>("", nullptr));
  MCP server(m);
  if (!server.Start()) return;
  auto grant = server.GrantAs("th", "u1");

  for (int round = 0; round < 3; ++round) {
    // The SDK's own server, fresh each round: it takes one session. The
    // peer prints its port first.
    auto peer = Process::Start(
        Context::Background(),
        {.argv = {"node", varnel::testing::SourceDir() + "/testing/peers/mcp_peer.js", "sdk-http"},
         .env = EnvWith(Environ(), {"NODE_PATH=" + varnel::testing::NodeModules()}),
         .pipe_stdout = true});
    if (!peer) return;
    std::string line;
    char c = 0;
    while (::read((*peer)->StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string sdkEntry = R"({"url":"http://127.0.0.1:)" + line.substr(5) + R"(/mcp"})";
    const double ours = sdkRate(grant.entry.text, "device_list");
    const double theirs = sdkRate(sdkEntry, "alpha");
    std::printf(
        "device_list through the SDK client: %.0f calls/s; the SDK's own server, a trivial tool: %.0f "
        "calls/s: %.2fx (goal >= 1.0)\n",
        ours, theirs, theirs > 0 ? ours / theirs : 0);
    (*peer)->Terminate(seconds(2));
    (void)(*peer)->Wait();
  }
  grant.revoke();
  server.Close();
  m->Close();
}

// Seconds of a shell command; a negative figure when it failed.
double timeCommand(const std::string& command) {
  const auto t0 = Steady::now();
  if (std::system(command.c_str()) != 0) return -1;
  return secondsSince(t0);
}

void benchVideoViewer() {
  const std::string root = varnel::testing::MakeTempDir("devices-bench-video");
  const std::string clip = root + "/clip.h264";
  if (std::system(
          ("ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=60 -frames:v 120 -c:v libx264 "
           "-b:v 12M -g 60 -bsf:v h264_mp4toannexb -f h264 -y " +
           clip + " 2>/dev/null")
              .c_str()) != 0) {
    std::printf("video viewer: skipped, no ffmpeg with libx264\n");
    return;
  }
  constexpr int kRepeat = 40;
  // The stand-ins of Apple's tools, as the simulator tests set them up.
  const std::string stub = root + "/stub", dev = root + "/Xcode.app/Contents/Developer";
  (void)MakeDirs(stub);
  (void)MakeDirs(dev + "/usr/bin");
  (void)WriteFileAtomic(dev + "/usr/bin/simctl", "");
  (void)WriteFileAtomic(
      root + "/scenario.json",
      fmt::format(R"({{"annexb":"{}","repeat":{},"width":1280,"height":720}})", clip, kRepeat));
  ::setenv("VARNEL_XCRUN_STUB", stub.c_str(), 1);
  ::setenv("VARNEL_XCODE_DIR", dev.c_str(), 1);
  ::setenv("VARNEL_XCRUN_SIMVIEW", FAKESIMVIEW, 1);
  ::setenv("FAKESIMVIEW_SCENARIO", (root + "/scenario.json").c_str(), 1);
  ::unsetenv("VARNEL_XCODE_SELECT");
  const std::string stubs = varnel::testing::SourceDir() + "/testing/stubs";
  const simulator::Paths paths{
      .Xcrun = stubs + "/xcrun", .XcodeSelect = stubs + "/xcode-select", .Plutil = stubs + "/plutil"};
  Options ho;
  ho.Dir = root + "/devices";
  ho.Log = Logger::Default();
  ho.Exec = std::make_shared<OS>();
  ho.Clock = &RealClock();

  // The packets the clip makes, to know the bytes a viewer is owed: read
  // straight from the stand-in, which drops nothing.
  std::vector<std::string> packets;
  {
    OS os;
    auto p = os.Start(FAKESIMVIEW, {"dev", "udid"});
    if (!p) return;
    Workers errs;
    drainErrors(errs, (*p)->Err());
    const std::string line = "video 12000000 0\n";
    (void)!::write((*p)->In(), line.data(), line.size());
    (*p)->CloseIn();
    simulator::frameReader r((*p)->Out());
    simulator::helperFrame fr;
    // A video frame's data begins with its kind, as a viewer gets it.
    while (r.read(fr)) packets.push_back(std::move(fr.data));
    (void)(*p)->Wait();
    errs.JoinAll();
  }
  size_t total = 0;
  for (const auto& p : packets) total += p.size();

  // The viewer's side, a plain Beast client on `port`: reads every binary
  // message and acknowledges it, until the bytes owed came or nothing came
  // for a second. The rate runs from the first message to the last, so
  // neither the start of the video nor the quiet at its end counts.
  struct seen {
    size_t bytes = 0, messages = 0;
    long switches = 0;  // the process's voluntary context switches meanwhile
    double cpu = 0;     // and its processor time, in microseconds
    double perPacket(double v) const { return messages ? v / static_cast<double>(messages) : 0; }
    double rate() const { return messages > 1 ? (bytes - first) / secondsBetween : 0; }
    size_t first = 0;
    double secondsBetween = 0;
  };
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;
  auto view = [&](uint16_t port, const std::string& path, const std::string& first) {
    seen s;
    asio::io_context ioc(1);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          websocket::stream<beast::tcp_stream> ws(ioc);
          const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
          auto [ec] = co_await ws.next_layer().async_connect(at, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ws.next_layer().socket().set_option(tcp::no_delay(true));
          ws.next_layer().expires_never();
          const std::string host = "127.0.0.1:" + std::to_string(port);
          ws.set_option(websocket::stream_base::decorator(
              [&](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
          ws.set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(5),
                                                        .idle_timeout = std::chrono::seconds(1),
                                                        .keep_alive_pings = false});
          ws.read_message_max(64 << 20);
          ws.auto_fragment(false);
          std::tie(ec) = co_await ws.async_handshake(host, path, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ws.text(true);
          if (!first.empty()) {
            std::tie(ec, std::ignore) =
                co_await ws.async_write(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
          const long switched = voluntarySwitches();
          const double used = cpuMicros();
          Steady::time_point start{};
          beast::flat_buffer buf;
          const std::string ack = R"({"type":"ack"})";
          for (;;) {
            buf.clear();
            size_t n = 0;
            std::tie(ec, n) = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (!ws.got_binary()) continue;
            if (s.messages++ == 0) {
              start = Steady::now();
              s.first = n;
            }
            s.bytes += n;
            s.secondsBetween = secondsSince(start);
            std::tie(ec, std::ignore) =
                co_await ws.async_write(asio::buffer(ack), asio::as_tuple(asio::use_awaitable));
            if (ec || s.bytes >= total) break;
          }
          s.switches = voluntarySwitches() - switched;
          s.cpu = cpuMicros() - used;
          beast::get_lowest_layer(ws).close();
        },
        asio::detached);
    ioc.run();
    return s;
  };

  // Ours: the helper's packets through the hub and the video loop.
  auto oursOnce = [&]() -> seen {
    seen ours;
    {
      simulator::helper h(ho, paths);
      auto s = h.start(Context::Background(), "U");
      if (!s) return ours;
      benchBackend* b = nullptr;
      auto m = benchManager(screenPNG(8, 8), &b);
      m->SetOwner("u1", "Ann");
      auto store = std::make_shared<LocalStore>("", nullptr);
      (void)store->Set({.offer = true, .phones = {}, .shared_use = true});
      m->SetLocal(store);
      (void)m->List(Context::Background());
      b->screen_ = *s;
      net::Router router;
      m->Routes(router, "Studio");
      auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
      if (!server) return ours;
      ours = view((*server)->Port(), std::string(kLivePath),
                  R"({"type":"watch","id":"ios:A","codecs":["h264"]})");
      (*server)->Shutdown(seconds(1));
      (*s)->close();
      m->Close();
    }
    return ours;
  };

  // Plain: the same messages written by a plain Beast server as fast as
  // the viewer takes them, its acknowledgements read meanwhile, on one
  // event loop.
  auto plainOnce = [&]() -> seen {
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          sock.set_option(tcp::no_delay(true));
          auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
          std::tie(ec) = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              ioc,
              [ws]() -> asio::awaitable<void> {
                beast::flat_buffer acks;
                for (;;) {
                  acks.clear();
                  auto [read_ec, n] = co_await ws->async_read(acks, asio::as_tuple(asio::use_awaitable));
                  if (read_ec) co_return;
                }
              },
              asio::detached);
          // As a plain Beast server writes its messages: whole, each in one
          // frame.
          ws->auto_fragment(false);
          ws->write_buffer_bytes(64 << 10);
          ws->binary(true);
          for (const auto& p : packets) {
            std::tie(ec, std::ignore) =
                co_await ws->async_write(asio::buffer(p), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
        },
        asio::detached);
    std::thread server([&] { ioc.run(); });
    seen plain = view(port, "/plain", "");
    asio::post(ioc, [&] { acceptor.close(); });  // in case the viewer never came
    server.join();
    return plain;
  };

  // Each round the better of three tries of each side, interleaved: the
  // machine is shared and the stand-in floods faster than any viewer reads.
  for (int round = 0; round < 3; ++round) {
    seen ours, plain;
    for (int i = 0; i < 3; ++i) {
      seen o = oursOnce(), p = plainOnce();
      if (o.rate() > ours.rate()) ours = o;
      if (p.rate() > plain.rate()) plain = p;
    }
    std::printf(
        "video viewer: %zu of %zu packets (%.1f of %.1f MB) at %.0f MB/s (%.1f switches, %.0f us of processor "
        "a packet); plain Beast server %zu packets at %.0f MB/s (%.1f switches, %.0f us): %.2fx (goal >= "
        "0.8); load %s\n",
        ours.messages, packets.size(), ours.bytes / 1e6, total / 1e6, ours.rate() / 1e6,
        ours.perPacket(static_cast<double>(ours.switches)), ours.perPacket(ours.cpu), plain.messages,
        plain.rate() / 1e6, plain.perPacket(static_cast<double>(plain.switches)), plain.perPacket(plain.cpu),
        plain.rate() > 0 ? ours.rate() / plain.rate() : 0, bench::LoadAverage().c_str());
  }
  std::filesystem::remove_all(root);
}

// Writes `bytes` of noise, which neither side can compress, to `path`.
bool noiseFile(const std::string& path, int64_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> buf(1 << 13);
  while (bytes > 0) {
    for (auto& v : buf) v = rng();
    const auto n = static_cast<size_t>(std::min<int64_t>(bytes, buf.size() * 8));
    if (::write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) return false;
    bytes -= static_cast<int64_t>(n);
  }
  return true;
}

void benchHash() {
  const std::string root = varnel::testing::MakeTempDir("devices-bench-hash");
  const std::string file = root + "/app.apk";
  if (!noiseFile(file, artifact::kMostBytes)) return;
  for (int round = 0; round < 3; ++round) {
    const double theirs = timeCommand("sha256sum " + file + " >/dev/null");
    const auto t0 = Steady::now();
    auto h = artifact::Hash(file);
    const double ours = secondsSince(t0);
    if (!h) return;
    std::printf("Hash of 256 MiB: %.0f ms; sha256sum %.0f ms: %.2fx as fast (goal >= 0.9)\n", ours * 1e3,
                theirs * 1e3, theirs > 0 ? theirs / ours : 0);
  }
  std::filesystem::remove_all(root);
}

long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  if (f) std::fclose(f);
  return kib;
}

void resetPeak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

// A hub's upload end that reads the body in pieces and keeps none of it.
void sinkOne(net::Listener& l) {
  auto c = l.Accept(Context::Background());
  if (!c) return;
  std::vector<char> buf(64 * 1024);
  std::string head;
  int64_t left = -1;
  while (auto n = (*c)->ReadSome(Context::Background(), std::span<char>(buf.data(), buf.size()))) {
    if (left < 0) {
      head.append(buf.data(), *n);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      const size_t at = lower.find("content-length:");
      left = at == std::string::npos ? 0 : std::atoll(lower.c_str() + at + 15);
      left -= static_cast<int64_t>(head.size() - end - 4);
    } else {
      left -= static_cast<int64_t>(*n);
    }
    if (left <= 0) break;
  }
  (void)(*c)->Write(Context::Background(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  (*c)->Close();
}

void benchAppMemory() {
  const std::string root = varnel::testing::MakeTempDir("devices-bench-app");
  const std::string app = root + "/My App.app";
  (void)MakeDirs(app);
  (void)WriteFileAtomic(app + "/Info.plist", "<plist><dict></dict></plist>");
  // Four pieces of noise, with room left for the zip's own records.
  for (int i = 0; i < 4; ++i) {
    if (!noiseFile(app + "/part" + std::to_string(i), artifact::kMostBytes / 4 - (1 << 20))) return;
  }
  for (int round = 0; round < 3; ++round) {
    resetPeak();
    const long before = peakKiB();
    auto l = net::Listener::Listen();
    if (!l) return;
    Workers hub;
    (void)hub.Start([&] { sinkOne(**l); });
    auto pack = artifact::Pack(app, "ios");
    if (!pack) {
      std::printf("app memory: %s\n", pack.error().message().c_str());
      (*l)->Close();  // its Accept ends
      return;
    }
    auto sum = artifact::Hash(pack->file);
    UniqueFd fd(::open(pack->file.c_str(), O_RDONLY | O_CLOEXEC));
    net::HttpClient client(net::HttpClientOptions{.timeout = hours(24)});
    auto sent =
        client.Upload(Context::Background(),
                      {.method = "PUT", .url = "http://" + (*l)->Addr() + "/api/v1/machines/artifacts"},
                      net::FileBody{.fd = fd.get(), .length = sum->bytes});
    hub.JoinAll();
    // The receiving end: the download in 64 KiB pieces, saved and unpacked.
    ::lseek(fd.get(), 0, SEEK_SET);
    std::vector<char> buf(64 * 1024);
    auto body = [&]() -> Result<std::string> {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) return Fail(Error("read"));
      return std::string(buf.data(), static_cast<size_t>(n));
    };
    const std::string saved = root + "/saved.app.zip";
    const Status kept = artifact::Save(saved, body, sum->bytes, sum->sha256);
    (void)MakeDirs(root + "/out");
    auto unpacked = artifact::UnpackApp(saved, root + "/out");
    const long grown = peakKiB() - before;
    std::printf(
        "app of %.0f MiB packed, hashed, sent (%s), saved (%s) and unpacked (%s): peak resident +%ld KiB "
        "(goal < 16384)\n",
        sum->bytes / 1048576.0, sent ? std::to_string(sent->status).c_str() : "failed",
        kept ? "ok" : kept.error().message().c_str(), unpacked ? "ok" : unpacked.error().message().c_str(),
        grown);
    pack->cleanup();
    std::filesystem::remove(saved);
    std::filesystem::remove_all(root + "/out");
  }
  std::filesystem::remove_all(root);
}
}  // namespace
}  // namespace varnel::devices

// With names, runs only those parts ("video", "hash", "app").
int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const std::string part = argv[i];
      if (part == "video") varnel::devices::benchVideoViewer();
      if (part == "hash") varnel::devices::benchHash();
      if (part == "app") varnel::devices::benchAppMemory();
    }
    return 0;
  }
  // Memory first, before the other runs leave freed heap to reuse.
  varnel::devices::benchMemory();
  varnel::devices::benchShrink();
  varnel::devices::benchPublish();
  varnel::devices::benchReaders();
  varnel::devices::benchAgentScreenshot();
  varnel::devices::benchDeviceList();
  varnel::devices::benchVideoViewer();
  varnel::devices::benchHash();
  varnel::devices::benchAppMemory();
  return 0;
}
