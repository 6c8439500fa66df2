// Packing and unpacking a handoff beside Debian's tar and gzip on the same
// tree, in the same run:
//   - pack: the package (tar, gzip level 1, sealed) written from a tree of
//     files, against `tar -c | gzip -1` of that tree;
//   - unpack: the sealed package read, checked and made through the
//     confined root, against `gzip -dc | tar -x`;
//   - the peak memory each adds to the process, which must not grow with
//     the tree (run it for 256 and 1024 MiB).
//
// Usage: handoff_bench [MiB...]   (default 256 and 1024; each size runs in
// a process of its own)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/unpack.h"

namespace varnel::devicemove {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFile = 1 << 20;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class FileSink : public Sink {
 public:
  explicit FileSink(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() override {
    if (f_) std::fclose(f_);
  }
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return Failf("write failed");
    return OkStatus();
  }
  Status Close() override {
    if (std::fclose(std::exchange(f_, nullptr)) != 0) return Failf("close failed");
    return OkStatus();
  }

 private:
  std::FILE* f_;
};

class FileSource : public Reader {
 public:
  explicit FileSource(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~FileSource() override { std::fclose(f_); }
  Result<size_t> Read(std::span<char> into) override { return std::fread(into.data(), 1, into.size(), f_); }

 private:
  std::FILE* f_;
};

// A tree of `mib` files of 1 MiB, half of each random and half text, in
// folders of 32, made with one buffer.
std::vector<std::string> makeTree(const std::string& dir, size_t mib) {
  std::mt19937_64 gen(7);
  std::string buf(kFile, '\0');
  std::vector<std::string> names;
  for (size_t i = 0; i < mib; ++i) {
    for (size_t j = 0; j < kFile / 2; j += 8) {
      const uint64_t v = gen();
      std::memcpy(buf.data() + j, &v, 8);
    }
    for (size_t j = kFile / 2; j < kFile; ++j) buf[j] = "the quick brown fox jumps over\n"[j % 31];
    const std::string rel = "d" + std::to_string(i / 32) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories(dir + "/d" + std::to_string(i / 32));
    std::FILE* f = std::fopen((dir + "/" + rel).c_str(), "wb");
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    names.push_back(rel);
  }
  return names;
}

double timeShell(const std::string& line) {
  const auto start = Clock::now();
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
  return since(start);
}

int run(size_t mib, long idle) {
  const std::string root = *MakePrivateTempDir("handoff-bench-");
  const std::string tree = root + "/tree";
  const std::vector<std::string> names = makeTree(tree, mib);
  const double size = static_cast<double>(mib);

  auto key = NewKey();
  if (!key) return 1;
  Package pkg;
  pkg.man.from_os = "darwin";
  pkg.man.from_dir = tree;
  pkg.man.repos.push_back(manifestRepo{
      .path = tree, .head = std::string(40, 'a'), .files = names, .changed = static_cast<int>(mib)});
  pkg.spool = root;

  auto start = Clock::now();
  {
    FileSink sink(root + "/package");
    if (auto st = writeStream(sink, key->Public(), "bench", pkg); !st) {
      std::fprintf(stderr, "pack: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  const double pack = since(start);
  const long pack_peak = peakKiB();
  const double tar_gz = timeShell("tar -cf - -C " + tree + " . | gzip -1 > " + root + "/ref.tgz");

  start = Clock::now();
  {
    FileSource in(root + "/package");
    auto got = receiveStream(in, *key, "bench", root + "/x");
    if (!got) {
      std::fprintf(stderr, "unpack: %s\n", got.error().message().c_str());
      return 1;
    }
  }
  const double unpack = since(start);
  const long unpack_peak = peakKiB();
  fs::create_directories(root + "/ref");
  const double gunzip_tar = timeShell("gzip -dc " + root + "/ref.tgz | tar -xf - -C " + root + "/ref");

  std::printf("tree %zu MiB, %zu files\n", mib, names.size());
  std::printf("pack    %8.1f MiB/s   tar -c | gzip -1   %8.1f MiB/s   ratio %.2f\n", size / pack,
              size / tar_gz, tar_gz / pack);
  std::printf("unpack  %8.1f MiB/s   gzip -dc | tar -x  %8.1f MiB/s   ratio %.2f\n", size / unpack,
              size / gunzip_tar, gunzip_tar / unpack);
  // The process's peak so far above its start: the same for every size
  // when nothing grows with the tree.
  std::printf("peak above the start: after pack %ld KiB, after unpack %ld KiB\n", pack_peak - idle,
              unpack_peak - idle);
  removeAll(root);
  return 0;
}

}  // namespace
}  // namespace varnel::devicemove

int main(int argc, char** argv) {
  std::vector<std::string> sizes(argv + 1, argv + argc);
  if (sizes.empty()) sizes = {"256", "1024"};
  if (sizes.size() == 1) {
    const long idle = varnel::devicemove::peakKiB();
    return varnel::devicemove::run(std::strtoul(sizes[0].c_str(), nullptr, 10), idle);
  }
  // Each size in a process of its own, so each peak is that size's alone
  // and not what an earlier round left in the heap.
  for (const std::string& size : sizes) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::execl("/proc/self/exe", argv[0], size.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
