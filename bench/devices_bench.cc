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
// The video path is in devices_bench_video.cc, the file work in
// devices_bench_files.cc.
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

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

#include "bench/devices_bench.h"
#include "bench/proc_status.h"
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

namespace varnel::devices::devbench {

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

std::shared_ptr<Manager> benchManager(const std::string& png, benchBackend** made) {
  Options o;
  o.Platforms = {{.platform = "ios", .make = [png, made](const Options&) {
                    auto b = std::make_unique<benchBackend>(png);
                    *made = b.get();
                    return std::unique_ptr<backend>(std::move(b));
                  }}};
  return Manager::New(std::move(o));
}

namespace {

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

}  // namespace
}  // namespace varnel::devices::devbench

// With names, runs only those parts ("video", "hash", "app").
int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const std::string part = argv[i];
      if (part == "video") varnel::devices::devbench::benchVideoViewer();
      if (part == "hash") varnel::devices::devbench::benchHash();
      if (part == "app") varnel::devices::devbench::benchAppMemory();
    }
    return 0;
  }
  // Memory first, before the other runs leave freed heap to reuse.
  varnel::devices::devbench::benchMemory();
  varnel::devices::devbench::benchShrink();
  varnel::devices::devbench::benchPublish();
  varnel::devices::devbench::benchReaders();
  varnel::devices::devbench::benchAgentScreenshot();
  varnel::devices::devbench::benchDeviceList();
  varnel::devices::devbench::benchVideoViewer();
  varnel::devices::devbench::benchHash();
  varnel::devices::devbench::benchAppMemory();
  return 0;
}
