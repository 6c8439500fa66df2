#include "internal/screen/mac.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/screen/mac_command.h"

namespace varnel::screen {
namespace {

constexpr char kChanged[] = "the screen helper changed on disk since Varnel built it; it is not run";
constexpr char kNoTools[] = "the screen helper needs Apple's command line tools (xcode-select --install)";
constexpr char kNotStarted[] = "the screen helper did not start in time";
constexpr char kStopped[] = "the screen helper stopped";
constexpr Duration kOneShot = seconds(60);
constexpr Duration kReady = seconds(15);
constexpr Duration kFresh = seconds(5);
constexpr size_t kChannel = 8;
constexpr size_t kLineLimit = 64 * 1024;
constexpr int kLowestRate = 500000;

struct MacAccess {
  std::string screen;
  std::string input;
};
VARNEL_RECORD(MacAccess, FIELD(screen), FIELD(input));

std::string lastLine(std::string_view out) {
  out = TrimSpace(out);
  size_t nl = out.rfind('\n');
  return std::string(nl == std::string_view::npos ? out : out.substr(nl + 1));
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly buf.size() bytes. Ok(false) when the input ended before the
// first byte.
Result<bool> readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failf("read: {}", std::strerror(errno));
    if (r == 0) {
      if (got == 0) return false;
      return Failf("unexpected EOF");
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// The SHA-256 of a file, read through a mapping of it: the helper is checked
// at every start, often by several viewers at once, and a copy of it on the
// heap per start stays with the starting thread's allocator long after.
Result<std::string> fileSum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) return Sha256Hex("");
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return Failf("read {}: {}", path, std::strerror(errno));
  std::string sum = Sha256Hex(std::string_view(static_cast<const char*>(at), size));
  ::munmap(at, size);
  return sum;
}

// What the standard error reader tells Start: ready, or why not.
struct Report {
  Latch done;
  Mutex mu;
  bool ready VARNEL_GUARDED_BY(mu) = false;
  std::string last VARNEL_GUARDED_BY(mu);
};

// Lines of up to 64 KiB; a longer one is cut there.
void readErrors(int fd, const std::shared_ptr<Report>& rep) {
  std::string pending;
  char buf[4096];
  bool ready = false;
  auto line = [&](std::string l) {
    if (ready) return;
    if (l.starts_with("ready ")) {
      ready = true;
      {
        MutexLock lock(rep->mu);
        rep->ready = true;
      }
      rep->done.Close();
      return;
    }
    MutexLock lock(rep->mu);
    rep->last = std::move(l);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() >= kLineLimit) {
      line(pending.substr(0, kLineLimit));
      pending.erase(0, kLineLimit);
    }
  }
  if (!pending.empty()) line(pending);
  rep->done.Close();
}

class MacStream : public Stream {
 public:
  MacStream(std::shared_ptr<Mac> mac, std::shared_ptr<Process> proc, Context ctx, CancelFunc cancel)
      : mac_(std::move(mac)), proc_(std::move(proc)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  ~MacStream() override {
    Close();
    if (reader_.joinable()) reader_.join();
    if (errors_.joinable()) errors_.join();
  }

  void Begin(std::thread errors) {
    errors_ = std::move(errors);
    reader_ = std::thread([this] {
      Status st = ReadPictures(ctx_, proc_->StdoutFd(), pictures_);
      {
        MutexLock lock(err_mu_);
        err_ = st;
      }
      // A reader that failed leaves the helper writing into a pipe nobody
      // reads: it is ended before the wait, or the wait never returns.
      if (!st) cancel_();
      (void)proc_->Wait();
      cancel_();
      pictures_.Close();
    });
  }

  void Close() override {
    {
      MutexLock lock(mu_);
      proc_->CloseStdin();
    }
    cancel_();
  }
  Status Err() override {
    MutexLock lock(err_mu_);
    return err_;
  }
  Status Input(const screen::Input& in) override {
    if (mac_->Access().second != "granted") return Fail(ErrNoInput);
    std::string cmd = MacCommand(in);
    if (cmd.empty()) return OkStatus();
    return say(cmd);
  }
  void Key() override { (void)say("key"); }
  PictureQueue& Pictures() override { return pictures_; }

 private:
  Status say(std::string_view cmd) {
    MutexLock lock(mu_);
    std::string line(cmd);
    line += '\n';
    return proc_->WriteStdin(line);
  }

  const std::shared_ptr<Mac> mac_;
  const std::shared_ptr<Process> proc_;
  const Context ctx_;
  const CancelFunc cancel_;
  PictureQueue pictures_{kChannel};
  Mutex mu_;  // serialises writes to the helper's input
  Mutex err_mu_;
  Status err_ VARNEL_GUARDED_BY(err_mu_);
  std::thread errors_, reader_;
};

}  // namespace

std::vector<std::string> HelperBuildArgs(const std::string& out) {
  return {"clang",      "-x",         "objective-c",         "-fobjc-arc", "-O2",          "-framework",
          "Foundation", "-framework", "ApplicationServices", "-framework", "CoreMedia",    "-framework",
          "CoreVideo",  "-framework", "ScreenCaptureKit",    "-framework", "VideoToolbox", "-",
          "-o",         out};
}

Status ReadPictures(const Context& ctx, int fd, PictureQueue& ch) {
  bool gap = false;
  for (;;) {
    unsigned char head[16];
    Result<bool> got = readFull(fd, reinterpret_cast<char*>(head), sizeof head);
    if (ctx.Done()) return OkStatus();
    if (!got) return Fail(got.error());
    if (!*got) return OkStatus();
    const uint32_t len = be32(head);
    if (len > kMaxPicture) return Fail(kErrTooLarge);
    Picture p{.Key = head[12] == 'K',
              .Data = std::string(len, '\0'),
              .Width = static_cast<int>(be32(head + 4)),
              .Height = static_cast<int>(be32(head + 8))};
    if (len > 0) {
      Result<bool> body = readFull(fd, p.Data.data(), len);
      if (ctx.Done()) return OkStatus();
      if (!body) return Fail(body.error());
      if (!*body) return Failf("unexpected EOF");
    }
    if (ctx.Done()) return OkStatus();
    (void)Offer(ch, std::move(p), gap);
  }
}

Mac::Mac(MacOptions o) : o_(std::move(o)), clock_(o_.clock ? o_.clock : &RealClock()) {}

std::shared_ptr<Mac> Mac::New(MacOptions o) { return std::make_shared<Mac>(std::move(o)); }

Result<std::string> Mac::binary(const Context& ctx) {
  MutexLock lock(mu_);
  if (!path_.empty()) {
    Result<std::string> sum = fileSum(path_);
    if (!sum || *sum != sum_) return Failf(kChanged);
    return path_;
  }
  ProcessOptions probe{.argv = {o_.XcodeSelect, "-p"}};
  Result<RunOutput> tools = Run(ctx, probe);
  if (!tools || !tools->status.Ok()) return Failf(kNoTools);
  TRY(MakeDirs(o_.Dir, 0700));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(o_.Dir, ec)) {
    if (fnmatch("varnel-screen-*", e.path().filename().c_str(), 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(e.path(), ignored);
    }
  }
  const std::string folder = o_.Dir + "/varnel-screen-" + RandomHex(8);
  if (::mkdir(folder.c_str(), 0700) != 0) return Failf("mkdir {}: {}", folder, std::strerror(errno));
  const std::string out = folder + "/varnel-screen";
  std::vector<std::string> argv = HelperBuildArgs(out);
  argv.insert(argv.begin(), o_.Xcrun);
  ProcessOptions build{.argv = std::move(argv), .pipe_stdout = true};
  Result<RunOutput> built = Run(ctx, build, kHelperSource);
  if (!built || !built->status.Ok()) {
    std::filesystem::remove_all(folder, ec);
    if (!built) return Failf("the screen helper did not compile: {}", built.error().message());
    return Failf("the screen helper did not compile: {}", lastLine(built->out + "\n" + built->err));
  }
  Result<std::string> sum = fileSum(out);
  if (!sum) return Fail(sum.error());
  path_ = out;
  sum_ = std::move(*sum);
  return path_;
}

Result<std::pair<std::string, std::string>> Mac::run(std::string_view command) {
  ScopedContext ctx(WithTimeout(Context::Background(), kOneShot, *clock_));
  std::string path = TRY(binary(ctx));
  ProcessOptions o{.argv = {path, std::string(command)}, .pipe_stdout = true};
  RunOutput out = TRY(Run(ctx, o));
  if (!out.status.Ok()) return Failf("the screen helper's {}: {}", command, out.status.String());
  Result<MacAccess> a = DecodeJson<MacAccess>(TrimSpace(out.out));
  if (!a) return Fail(a.error());
  return std::pair{a->screen, a->input};
}

std::pair<std::string, std::string> Mac::Access() {
  {
    MutexLock lock(mu_);
    if (checked_ && clock_->Since(*checked_) < kFresh) return {scr_, inp_};
  }
  Result<std::pair<std::string, std::string>> got = run("check");
  MutexLock lock(mu_);
  if (got) {
    scr_ = got->first;
    inp_ = got->second;
  } else {
    scr_ = inp_ = "unknown";
  }
  checked_ = clock_->Now();
  return {scr_, inp_};
}

Result<std::pair<std::string, std::string>> Mac::Ask() {
  std::pair<std::string, std::string> got = TRY(run("ask"));
  MutexLock lock(mu_);
  checked_.reset();
  return got;
}

bool Mac::CanInput() { return Access().second == "granted"; }

Result<std::unique_ptr<Stream>> Mac::Start(const Context& ctx, const Want& want) {
  std::string path = TRY(binary(ctx));
  auto [sctx, cancel] = WithCancel(ctx);
  ProcessOptions o{
      .argv = {path, "stream", std::to_string(std::max(want.Rate, kLowestRate)), std::to_string(want.Side)},
      .pipe_stdin = true,
      .pipe_stdout = true,
      .pipe_stderr = true};
  Result<std::unique_ptr<Process>> started = Process::Start(sctx, std::move(o));
  if (!started) {
    cancel();
    return Fail(started.error());
  }
  std::shared_ptr<Process> proc(std::move(*started));
  auto rep = std::make_shared<Report>();
  std::thread errors;
  try {
    errors = std::thread([fd = proc->StderrFd(), rep] { readErrors(fd, rep); });
  } catch (const std::system_error& e) {
    cancel();
    (void)proc->Wait();
    return Failf("screen: the helper's reader did not start: {}", e.what());
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<Stream>> {
    cancel();
    (void)proc->Wait();
    errors.join();
    return Fail(std::move(e));
  };
  {
    ScopedContext wait(WithTimeout(sctx, kReady, *clock_));
    if (!rep->done.Wait(wait)) {
      if (sctx.Done()) return fail(sctx.Err().error());
      return fail(Error(kNotStarted));
    }
  }
  {
    MutexLock lock(rep->mu);
    if (!rep->ready) {
      std::string why = rep->last.empty() ? kStopped : rep->last;
      lock.Unlock();
      return fail(Error(why));
    }
  }
  auto s = std::make_unique<MacStream>(shared_from_this(), proc, sctx, cancel);
  try {
    s->Begin(std::move(errors));
  } catch (const std::system_error& e) {
    // The stream's end stops the helper and joins the error reader it took.
    return Failf("screen: the helper's reader did not start: {}", e.what());
  }
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace varnel::screen
