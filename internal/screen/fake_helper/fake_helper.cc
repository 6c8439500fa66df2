// A stand-in for the screen helper, speaking its protocol on Linux. The
// tests' fake xcrun "builds" it. "check" and "ask" print FAKE_SCREEN_ACCESS
// (both granted by default); "stream" follows FAKE_SCREEN_MODE:
//   ""           "ready 1280 720", then real ffmpeg output (testsrc2, libx264)
//                framed behind the 16-byte header, until standard input closes;
//   "two-lines"  two lines on standard error, then exit 2;
//   "silent"     nothing, until standard input closes;
//   "huge"       ready, then a header announcing 8 MiB + 1;
//   "exact"      ready, a picture of exactly 8 MiB, then a small one;
//   "burst"      ready, FAKE_SCREEN_BURST (20) small pictures at once.
// Every run appends its command line to FAKE_SCREEN_RUNS, and each
// standard-input line goes to FAKE_SCREEN_COMMANDS.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/screen/annexb.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeAll(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(1, s.data() + at, s.size() - at);
    if (n <= 0) std::_Exit(0);
    at += static_cast<size_t>(n);
  }
}

std::string header(uint32_t len, uint32_t w, uint32_t h, char kind) {
  std::string out(16, '\0');
  auto put = [&](int at, uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
  };
  put(0, len);
  put(4, w);
  put(8, h);
  out[12] = kind;
  return out;
}

// Records each command line and ends the program when standard input closes.
void readCommands() {
  std::string path = env("FAKE_SCREEN_COMMANDS");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
  }
  std::_Exit(0);
}

void ready() {
  std::fprintf(stderr, "ready 1280 720\n");
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string runs = env("FAKE_SCREEN_RUNS"); !runs.empty()) {
    std::ofstream out(runs, std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (argc == 2 && (cmd == "check" || cmd == "ask")) {
    std::string a = env("FAKE_SCREEN_ACCESS");
    std::printf("%s\n", a.empty() ? R"({"screen":"granted","input":"granted"})" : a.c_str());
    return 0;
  }
  if (argc < 4 || cmd != "stream") {
    std::fprintf(stderr, "usage: varnel-screen check | ask | stream <bit/s> <longest side>\n");
    return 1;
  }
  std::string mode = env("FAKE_SCREEN_MODE");
  if (mode == "two-lines") {
    std::fprintf(stderr, "capture: one thing\nScreen Recording is not allowed for Varnel\n");
    return 2;
  }
  if (mode == "silent") readCommands();
  ready();
  std::thread commands(readCommands);
  commands.detach();
  if (mode == "huge") {
    writeAll(header((8u << 20) + 1, 1280, 720, 'K'));
  } else if (mode == "exact") {
    writeAll(header(8u << 20, 1280, 720, 'K') + std::string(8u << 20, 'x'));
    writeAll(header(3, 1280, 720, 'D') + "abc");
  } else if (mode == "burst") {
    int n = env("FAKE_SCREEN_BURST").empty() ? 20 : std::atoi(env("FAKE_SCREEN_BURST").c_str());
    std::string all;
    for (int i = 0; i < n; ++i) {
      std::string body = "picture " + std::to_string(i);
      all += header(static_cast<uint32_t>(body.size()), 1280, 720, i == 0 ? 'K' : 'D') + body;
    }
    writeAll(all);
  } else {
    varnel::ProcessOptions o{.argv = {"ffmpeg",       "-hide_banner",
                                      "-loglevel",    "error",
                                      "-nostdin",     "-re",
                                      "-f",           "lavfi",
                                      "-i",           "testsrc2=size=1280x720:rate=30",
                                      "-c:v",         "libx264",
                                      "-preset",      "ultrafast",
                                      "-tune",        "zerolatency",
                                      "-profile:v",   "baseline",
                                      "-g",           "60",
                                      "-bf",          "0",
                                      "-x264-params", "repeat-headers=1:aud=1",
                                      "-an",          "-f",
                                      "h264",         "-"},
                             .pipe_stdout = true};
    auto p = varnel::Process::Start(varnel::Context::Background(), std::move(o));
    if (!p) {
      std::fprintf(stderr, "capture: %s\n", p.error().message().c_str());
      return 2;
    }
    (void)varnel::screen::SplitAnnexB(
        varnel::screen::FdReader((*p)->StdoutFd()), [](bool key, std::string&& unit) {
          writeAll(header(static_cast<uint32_t>(unit.size()), 1280, 720, key ? 'K' : 'D') + unit);
          return true;
        });
  }
  for (;;) pause();
}
