/*
 * Builds the two helper programs on demand, starts simview and cuts its output into frames.
 * start() asks for the developer folder, gets a binary through find(), launches it and hands the
 * process to a helperScreen, then waits for readiness, the program's end or the time limit. find()
 * uses the file name as its cache key, so a build with unchanged inputs is found again without
 * compiling. mu_ covers the builds and the remembered path_, while frameReader has no lock and
 * keeps its position between calls, so it belongs to one thread.
 */
#include "internal/devices/simulator/helper.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/devices/manager.h"

namespace varnel::devices::simulator {
namespace {

constexpr std::string_view kSimviewPrefix = "varnel-simview-";
constexpr std::string_view kSimaxPrefix = "varnel-simax-";

// Goes through unsigned char because a plain char of 0x80 or more may be negative and would spoil
// the upper bits. The bytes 00 00 04 9B give 1179.
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// The first 6 bytes of the digest of `parts`, as 12 hexadecimal digits.
std::string nameDigest(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (std::string_view p : parts) all.append(p);
  return Sha256Hex(all).substr(0, 12);
}

// Removes every file of `dir` whose name begins with `prefix` but `keep`;
// a failed listing leaves them.
void removeOthers(const std::string& dir, std::string_view prefix, const std::string& keep) {
  // `keep` is compared as a whole path, so it must be spelled with the same `dir`. A ".new" file
  // left by a broken build shares the prefix and goes too.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || entry.path().string() == keep) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

// Delivers exactly n bytes or fails; what was consumed before a failure is not put back. With 16
// bytes buffered and n = 100000, the 16 are copied first and the other 99984 are then read
// straight into `to`.
bool frameReader::fill(char* to, size_t n) {
  while (n > 0) {
    if (at_ == end_) {
      // Large data goes straight into its own buffer, past ours.
      if (n >= kBuffer) {
        const ssize_t got = ::read(fd_, to, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      // Asks for a full buffer even when only a header is wanted, so several small frames can
      // share one system call.
      const ssize_t got = ::read(fd_, buf_.get(), kBuffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t take = std::min(n, end_ - at_);
    std::memcpy(to, buf_.get() + at_, take);
    at_ += take;
    to += take;
    n -= take;
  }
  return true;
}

bool frameReader::read(helperFrame& f) {
  char head[helperFrame::kHeader];
  if (!fill(head, sizeof head)) return false;
  const uint32_t length = be32(head);
  // Checked before the string is sized, so a damaged length cannot ask for gigabytes. Exactly 16
  // MiB still passes.
  if (length > helperFrame::kMostData) return false;
  f.width = be32(head + 4);
  f.height = be32(head + 8);
  f.kind = head[12];
  const size_t front = f.kind == 'K' || f.kind == 'D' ? 1 : 0;
  bool whole = true;
  // Written over at once, so not cleared first.
  f.data.resize_and_overwrite(front + length, [&](char* to, size_t n) {
    if (front != 0) to[0] = f.kind;
    whole = length == 0 || fill(to + front, length);
    // The callback has to report a size even after a short read, so `whole` carries the failure
    // and f.data means nothing once read() returned false.
    return n;
  });
  return whole;
}

helper::helper(const Options& o, Paths paths)
    : dir_(o.Dir), log_(o.Log), exec_(o.Exec), clock_(*o.Clock), paths_(std::move(paths)) {}

Result<std::string> helper::developerDir(const Context& ctx) {
  CmdOutput r = exec_->Output(ctx, std::nullopt, paths_.XcodeSelect, {"-p"});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: Xcode is not set up (xcode-select -p)"));
  // The trailing newline must go: this text becomes part of the build's digest and an argument of
  // simview.
  return std::string(TrimSpace(r.out));
}

Result<std::string> helper::find(const Context& ctx, const build& b, bool remember) {
  // Asked on every call, even with a remembered path, because a changed compiler version must lead
  // to another name and so to a new build.
  CmdOutput version = exec_->Output(ctx, std::nullopt, paths_.Xcrun, b.version);
  // A failed version query counts as empty text; if a build is needed, the compile step reports
  // the trouble.
  if (!version.status) version.out.clear();
  const std::string path = dir_ + "/" + b.prefix + nameDigest({b.source, b.extra, version.out});
  if ((remember && path == path_) || exec_->Exists(path)) {
    if (remember) path_ = path;
    return path;
  }
  TRY(MakeDirs(dir_, 0700));
  const std::string src = dir_ + "/" + b.sourceName;
  TRY(WriteFileAtomic(src, b.source, {.mode = 0600}));
  std::vector<std::string> args = b.compile;
  args.push_back(src);
  args.push_back("-o");
  // Compiled under another name and then renamed within the folder, so an interrupted build never
  // leaves a partial file under the name that Exists() looks for.
  args.push_back(path + ".new");
  CmdOutput built = exec_->Output(ctx, std::nullopt, paths_.Xcrun, args);
  if (!built.status) return Fail(Wrap(built.status.error(), b.failure));
  std::error_code ec;
  std::filesystem::rename(path + ".new", path, ec);
  if (ec) return Failf("rename {} {}: {}", path + ".new", path, ec.message());
  // Comes after the rename, so older builds go only once the new one is in place. The prefix
  // spares the other tool's files.
  removeOthers(dir_, b.prefix, path);
  if (remember) path_ = path;
  return path;
}

Result<std::string> helper::binary(const Context& ctx, const std::string& developerDir) {
  MutexLock lock(mu_);
  return find(ctx,
              {.source = simviewSource(),
               .sourceName = "simview.m",
               .prefix = std::string(kSimviewPrefix),
               .extra = developerDir,
               .version = {"clang", "--version"},
               .compile = {"clang", "-fobjc-arc", "-O2", "-framework", "Foundation", "-framework",
                           "CoreGraphics", "-framework", "CoreVideo", "-framework", "CoreMedia", "-framework",
                           "ImageIO", "-framework", "IOSurface", "-framework", "VideoToolbox"},
               .failure = "devices: the simulator helper did not compile"},
              true);
}

Result<std::string> helper::simax(const Context& ctx) {
  MutexLock lock(mu_);
  // Not remembered: path_ holds a single path, which is simview's, so simax is looked up on disk
  // each time.
  return find(ctx,
              {.source = simaxSource(),
               .sourceName = "simax.m",
               .prefix = std::string(kSimaxPrefix),
               .extra = "arm64",
               .version = {"--sdk", "iphonesimulator", "clang", "--version"},
               .compile = {"--sdk", "iphonesimulator", "clang", "-fobjc-arc", "-O2", "-arch", "arm64",
                           "-mios-simulator-version-min=15.0", "-framework", "Foundation"},
               .failure = "devices: the simulator settings tool did not compile"},
              false);
}

Result<std::shared_ptr<helperScreen>> helper::start(const Context& ctx, const std::string& udid) {
  const std::string dev = TRY(developerDir(ctx));
  const std::string program = TRY(binary(ctx, dev));
  std::shared_ptr<Proc> p = TRY(exec_->Start(program, {dev, udid}));
  std::shared_ptr<helperScreen> s = helperScreen::make(p, log_, clock_);

  auto [wait, cancel] = WithTimeout(ctx, kReadyWithin, clock_);
  Result<size_t> got = WaitAny(wait, {const_cast<Latch*>(&s->ready()), const_cast<Latch*>(&p->Closed())});
  cancel();
  // Looked at before `got`, so a helper that became ready just as the wait ended still counts as
  // started.
  if (s->ready().Closed()) return s;
  if (got && *got == 1) {
    // What it said last may still be in the pipe: read the error stream to
    // its end first.
    auto [drain, stop] = WithTimeout(Context::Background(), seconds(2));
    (void)s->errDone().Wait(drain);
    stop();
    // A helper that said it was ready before it stopped started: its end
    // is the screen's, told as every screen's end is.
    if (s->ready().Closed()) return s;
    std::string why = s->lastError();
    s->close();
    return Failf("devices: the simulator helper stopped: {}", why);
  }
  s->close();
  // The caller's own cancellation or deadline is reported as such; kErrNotFound is left for the 15
  // seconds of kReadyWithin running out.
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Fail(Error(std::string(kErrNotFound)));
}

}  // namespace varnel::devices::simulator
