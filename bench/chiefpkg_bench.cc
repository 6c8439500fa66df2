// Chief conversation packages and session imports, each beside the plain
// work it does, in the same run:
//   - Pack and Unpack of a 200 MiB conversation, in MiB/s of conversation,
//     against Debian's zstd program at the same level and window on the
//     same archive (the program's own start and file reads included), with
//     the peak memory of each side;
//   - listing 2,000 Claude Code sessions of 20 MiB each, with the bytes read
//     of each file (never more than its 256 KiB head);
//   - the peak memory of reading a 50 MiB and a 200 MiB session, which must
//     not grow with the session.
// Each measured step runs in a child process of its own, so each peak is
// its own; the memory it started with (what the run had resident when it
// forked) is printed beside it. The zstd program's peak is its
// own process's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/chiefpkg/package.h"
#include "internal/sessionimport/import.h"
#include "internal/sessionimport/sessionimport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

double since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Runs `fn` in a child; prints its line with the child's peak memory.
void inChild(const std::string& what, const std::function<std::string()>& fn) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double at_start = static_cast<double>(u.ru_maxrss) / 1024.0;
    const std::string line = fn();
    ::getrusage(RUSAGE_SELF, &u);
    std::string out = line + fmt::format(", peak {:.0f} MiB ({:.0f} MiB at start)",
                                         static_cast<double>(u.ru_maxrss) / 1024.0, at_start);
    rusage programs{};
    ::getrusage(RUSAGE_CHILDREN, &programs);
    if (programs.ru_maxrss > 0)
      out += fmt::format(", the program's peak {:.0f} MiB", static_cast<double>(programs.ru_maxrss) / 1024.0);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("%-44s %s\n", what.c_str(), got.c_str());
}

// Transcript-like text: JSON lines of words, about as compressible as a
// real conversation.
std::string transcriptText(size_t size, unsigned seed) {
  static const char* words[] = {"the",  "file", "function", "returns", "error", "test", "build", "path",
                                "git",  "diff", "change",   "value",   "line",  "read", "write", "agent",
                                "tool", "call", "result",   "folder",  "run",   "fix",  "check", "case"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 512);
  while (out.size() < size) {
    out +=
        R"({"type":"assistant","timestamp":"2026-12-27T10:00:00.000Z","message":{"content":[{"type":"text","text":")";
    const int n = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      out += words[rng() % 24];
      out += ' ';
      if (rng() % 9 == 0) out += std::to_string(rng() % 100000);
    }
    out += "\"}]}}\n";
  }
  return out;
}

std::string run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) return "failed: " + cmd;
  return "";
}

void packages(const std::string& dir) {
  chiefpkg::Manifest m{
      .version = 2, .from_os = "darwin", .provider = "claude", .session_id = "bench-session"};
  std::vector<chiefpkg::File> files;
  files.push_back({"projects/-p/bench-session.jsonl", transcriptText(150 << 20, 1)});
  for (int i = 0; i < 50; ++i)
    files.push_back(
        {fmt::format("projects/-p/bench-session/tool-results/r{}.txt", i), transcriptText(1 << 20, i + 2)});
  for (const auto& f : files) m.conversation.push_back(f.Rel);
  double total = 0;
  for (const auto& f : files) total += static_cast<double>(f.Data.size());

  const std::string pkg = *chiefpkg::Pack(m, files);
  (void)WriteFileAtomic(dir + "/p.tar.zst", pkg);
  // The same archive for the program.
  (void)run(fmt::format("zstd -q -d -c {0}/p.tar.zst > {0}/p.tar", dir));
  std::printf("conversation %.0f MiB, package %.1f MiB\n", total / kMiB,
              static_cast<double>(pkg.size()) / kMiB);

  inChild("Pack (level 7, 8 MiB window)", [&] {
    const auto start = Steady::now();
    auto p = chiefpkg::Pack(m, files);
    return fmt::format("{:.0f} MiB/s{}", total / kMiB / since(start), p ? "" : " failed");
  });
  inChild("Unpack (cap 512 MiB)", [&] {
    const auto start = Steady::now();
    auto u = chiefpkg::Unpack(pkg, 512ull << 20);
    return fmt::format("{:.0f} MiB/s{}", total / kMiB / since(start), u ? "" : " failed");
  });
}

// Debian's zstd program on the same archive, started from a parent that
// holds nothing of the conversation, so its peak is its own.
void programs(const std::string& dir) {
  const double total = static_cast<double>(fs::file_size(dir + "/p.tar"));
  inChild("zstd -7 --zstd=wlog=23 -T1 (same archive)", [&] {
    const auto start = Steady::now();
    const std::string err =
        run(fmt::format("zstd -q -f -7 --zstd=wlog=23 -T1 -c {0}/p.tar > {0}/cli.tar.zst", dir));
    return fmt::format("{:.0f} MiB/s {}", total / kMiB / since(start), err);
  });
  inChild("zstd -d (same package, to /dev/null)", [&] {
    const auto start = Steady::now();
    const std::string err = run(fmt::format("zstd -q -d -c {0}/p.tar.zst > /dev/null", dir));
    return fmt::format("{:.0f} MiB/s {}", total / kMiB / since(start), err);
  });
}

uint64_t readBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

void imports(const std::string& dir) {
  const std::string config = dir + "/.claude";
  const std::string head =
      R"({"type":"user","cwd":"/Users/a/p","message":{"role":"user","content":"Fix the build"}})"
      "\n" +
      transcriptText(300 << 10, 7);
  for (int i = 0; i < 2000; ++i) {
    const std::string path =
        fmt::format("{}/projects/-p{}/{:08d}-0000-4000-8000-000000000000.jsonl", config, i % 40, i);
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, head.data(), head.size());
    (void)!::ftruncate(fd, 20 << 20);  // the rest is a hole: 20 MiB each, no 40 GiB of disk
    ::close(fd);
  }
  inChild("listing 2,000 sessions of 20 MiB", [&] {
    const uint64_t before = readBytes();
    const auto start = Steady::now();
    const auto list = sessionimport::listSessions({{"claude", "c", config}});
    const double secs = since(start);
    return fmt::format("{:.2f} s, {} listed, {:.0f} KiB read of each", secs, list.sessions.size(),
                       static_cast<double>(readBytes() - before) / 2000.0 / 1024.0);
  });
  for (int mib : {50, 200}) {
    const std::string path = fmt::format("{}/read-{}.jsonl", dir, mib);
    (void)WriteFileAtomic(path, head + transcriptText(static_cast<size_t>(mib) << 20, 9));
    inChild(fmt::format("reading a {} MiB session", mib), [&] {
      const auto start = Steady::now();
      auto s = sessionimport::ReadClaude(path);
      return fmt::format("{:.0f} MiB/s, {} items", mib / since(start), s ? s->items.size() : 0);
    });
  }
}

}  // namespace
}  // namespace varnel

int main() {
  auto dir = varnel::MakePrivateTempDir("chiefpkg-bench-");
  if (!dir) return 1;
  // Each part from a slim parent, so the second does not start with the
  // first's conversation resident.
  for (auto part : {varnel::packages, varnel::programs, varnel::imports}) {
    std::fflush(stdout);
    if (part == varnel::programs) {
      part(*dir);
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      part(*dir);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}
