// The device benchmark's file work: artifact::Hash of a 256 MiB file
// against sha256sum, and the resident memory an app of 256 MiB adds while
// it is packed, hashed, sent, saved and unpacked.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/devices_bench.h"
#include "internal/artifact/artifact.h"
#include "internal/base/file.h"
#include "internal/net/http.h"
#include "internal/net/tcp.h"
#include "testing/support.h"

namespace varnel::devices::devbench {
namespace {

// Writes `bytes` of noise, which neither side can compress, to `path`.
bool noiseFile(const std::string& path, int64_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  // The fixed seed gives the same bytes on every call, so rounds and runs compare like with like;
  // files of equal length come out identical.
  std::mt19937_64 rng(11);
  std::vector<uint64_t> buf(1 << 13);
  while (bytes > 0) {
    for (auto& v : buf) v = rng();
    // The buffer holds 8192 words of 8 bytes, 64 KiB; the last piece is cut to what remains, so
    // `bytes` need not be a multiple of that. For 100000 bytes the writes are 65536 and 34464.
    const auto n = static_cast<size_t>(std::min<int64_t>(bytes, buf.size() * 8));
    if (::write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) return false;
    bytes -= static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

void benchHash() {
  const std::string root = varnel::testing::MakeTempDir("devices-bench-hash");
  const std::string file = root + "/app.apk";
  if (!noiseFile(file, artifact::kMostBytes)) return;
  for (int round = 0; round < 3; ++round) {
    // This time includes starting the shell and sha256sum itself, a small share beside reading 256
    // MiB.
    const double theirs = timeCommand("sha256sum " + file + " >/dev/null");
    const auto t0 = Steady::now();
    auto h = artifact::Hash(file);
    const double ours = secondsSince(t0);
    if (!h) return;
    // The ratio is their time over ours, so above 1 means Hash is faster: 500 ms against 400 ms
    // prints 1.25x. A failed command gives a negative time and prints 0.
    std::printf("Hash of 256 MiB: %.0f ms; sha256sum %.0f ms: %.2fx as fast (goal >= 0.9)\n", ours * 1e3,
                theirs * 1e3, theirs > 0 ? theirs / ours : 0);
  }
  std::filesystem::remove_all(root);
}

namespace {

// Reads the high-water mark of resident memory, which also catches buffers already freed by the
// time of the call. atol skips the padding after the label and stops at the unit; 0 means the
// figure could not be read.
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

// Writing 5 to clear_refs makes the kernel lower the peak to the current resident size. Without it
// a round would inherit the peak of earlier work and show too little growth.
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
  // Negative until the whole head has arrived, then the body bytes still to come.
  int64_t left = -1;
  while (auto n = (*c)->ReadSome(Context::Background(), std::span<char>(buf.data(), buf.size()))) {
    if (left < 0) {
      head.append(buf.data(), *n);
      // Searches all that has been gathered, since the blank line may be split across two reads.
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      const size_t at = lower.find("content-length:");
      left = at == std::string::npos ? 0 : std::atoll(lower.c_str() + at + 15);
      // Body bytes that came along with the head are already read. With 1000 bytes gathered, `end`
      // at 196 and a length of 5000, 800 are taken off and 4200 remain.
      left -= static_cast<int64_t>(head.size() - end - 4);
    } else {
      left -= static_cast<int64_t>(*n);
    }
    // The count ends the loop, because a client waiting for its answer may keep the connection
    // open.
    if (left <= 0) break;
  }
  (void)(*c)->Write(Context::Background(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  (*c)->Close();
}

}  // namespace

// Both ends of the transfer run in this process, so the peak covers sender and receiver together.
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
    // Taken before the cleanup, as growth over the level the reset left.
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

}  // namespace varnel::devices::devbench
