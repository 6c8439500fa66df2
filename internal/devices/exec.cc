#include "internal/devices/exec.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace varnel::devices {
namespace {

// How much of a failing program's standard error is kept: its end, since
// the last lines say why it failed.
constexpr size_t kErrKeep = 64 * 1024;
constexpr size_t kOutLimit = 256 << 20;
// How long the pipes are read after the program ended, for what a
// descendant still holding them writes.
constexpr Duration kDrain = seconds(2);

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Reads the program's standard error to its end, keeping only its last
// kErrKeep bytes. A descendant left holding the pipe (a daemon the program
// started) is given `drain` after the program itself ended, and is left
// running: it is not ours to stop.
std::string readTail(const Process& p, Duration drain) {
  std::string tail;
  char buf[16 * 1024];
  bool exited = false;
  std::chrono::steady_clock::time_point until{};
  for (;;) {
    int timeout = -1;
    if (exited) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{.fd = p.StderrFd(), .events = POLLIN, .revents = 0},
                     {.fd = exited ? -1 : p.ExitFd(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[1].revents != 0 && !exited) {
      exited = true;
      until = std::chrono::steady_clock::now() + drain;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(p.StderrFd(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      tail.append(buf, static_cast<size_t>(got));
      if (tail.size() > 2 * kErrKeep) tail.erase(0, tail.size() - kErrKeep);
    }
  }
  if (tail.size() > kErrKeep) tail.erase(0, tail.size() - kErrKeep);
  return tail;
}

class osProc final : public Proc {
 public:
  explicit osProc(std::unique_ptr<Process> p) : p_(std::move(p)) {}
  ~osProc() override {
    if (waiter_.joinable()) {
      p_->KillGroup();
      waiter_.join();
    }
  }

  Status begin() {
    try {
      waiter_ = std::thread([this] {
        Result<ExitStatus> st = p_->Wait();
        if (!st) {
          exit_ = Fail(st.error());
        } else if (!st->Ok()) {
          exit_ = Fail(Error(st->String()));
        }
        closed_.Close();
      });
    } catch (const std::system_error& e) {
      return Failf("devices: could not start a program: {}", e.what());
    }
    return OkStatus();
  }

  int In() const override { return p_->StdinFd(); }
  void CloseIn() override { p_->CloseStdin(); }
  int Out() const override { return p_->StdoutFd(); }
  int Err() const override { return p_->StderrFd(); }
  Status Wait() override {
    (void)closed_.Wait(Context::Background());  // never ends first
    return exit_;
  }
  // The whole group: what the program started (a shell's command) holds
  // its pipes too, and would keep them open past the kill.
  void Kill() override { p_->KillGroup(); }
  const Latch& Closed() const override { return closed_; }

 private:
  std::unique_ptr<Process> p_;
  Latch closed_;
  // Written by the waiter before it closes `closed_`, read after.
  Status exit_;
  std::thread waiter_;
};

}  // namespace

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool OS::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> OS::LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Failf("exec: {}: not found", Quote(name));
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (executable(full)) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

CmdOutput OS::Output(const Context& ctx, const std::optional<std::string>& input, const std::string& program,
                     const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = argvOf(program, args);
  opts.pipe_stdin = input.has_value() && !input->empty();
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  auto started = Process::Start(ctx, std::move(opts));
  if (!started) return {.out = {}, .status = Fail(started.error())};
  Process& p = **started;

  std::string err_text;
  std::thread err_reader;
  try {
    err_reader = std::thread([&] { err_text = readTail(p, kDrain); });
  } catch (const std::system_error& e) {
    p.KillGroup();
    (void)p.Wait();
    return {.out = {}, .status = Failf("devices: could not run {}: {}", program, e.what())};
  }
  CmdOutput result;
  result.out = Communicate(p, input ? std::string_view(*input) : std::string_view(), kOutLimit, kDrain);
  Result<ExitStatus> status = p.Wait();
  err_reader.join();
  result.errOut = err_text;
  if (status && status->Ok()) return result;

  std::string_view trimmed = TrimSpace(err_text);
  if (!trimmed.empty()) {
    result.status = Fail(Error(lastLines(trimmed, 3)));
  } else if (ctx.Done()) {
    result.status = Fail(ctx.Err().error());
  } else if (!status) {
    result.status = Fail(status.error());
  } else {
    result.status = Fail(Error(status->String()));
  }
  return result;
}

Status OS::Spawn(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = argvOf(program, args);
  opts.group = ProcessGroup::kNewGroup;
  opts.error_tail = 0;
  std::unique_ptr<Process> p = TRY(Process::Start(Context::Background(), std::move(opts)));
  // The waiter owns the process and only reaps it: the program outlives
  // this call and, the waiter being detached, this process too.
  try {
    std::thread([p = std::move(p)]() mutable {
      (void)p->Wait();
      p.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("devices: could not watch {}: {}", program, e.what());
  }
  return OkStatus();
}

Result<std::shared_ptr<Proc>> OS::Start(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = argvOf(program, args);
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  std::unique_ptr<Process> p = TRY(Process::Start(Context::Background(), std::move(opts)));
  auto proc = std::make_shared<osProc>(std::move(p));
  TRY(proc->begin());
  return std::shared_ptr<Proc>(std::move(proc));
}

}  // namespace varnel::devices
