// The device benchmark's video path: K and D packets from the stand-in
// simview through the video hub to a local viewer that acknowledges each,
// against the same messages written by a plain Beast server as fast as the
// viewer takes them; the viewer is a plain Beast client in both.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/devices_bench.h"
#include "bench/proc_status.h"
#include "internal/base/file.h"
#include "internal/devices/local.h"
#include "internal/devices/simulator/helper.h"
#include "internal/devices/viewer.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::devices::devbench {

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

}  // namespace varnel::devices::devbench
