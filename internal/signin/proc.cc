/*
 * Runs a login program and turns its output into lines for a bounded tail and for callbacks. Two
 * reader threads fill the tail; a third joins them, collects the exit status and then closes a
 * latch, so whoever sees it closed finds both final. The callbacks run on the reader threads and
 * can hand lines to a watcher, which queues the first accepted link. The login loop runs on the
 * caller's thread: it passes links to the flow and typed codes to the program, and judges the exit
 * status at the end.
 */
#include "internal/signin/proc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace varnel::signin {
namespace {

constexpr size_t kMaxLine = 16 << 20;

// Byte-wise, as the programs' output need not be valid UTF-8.
RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& escapes() {
  // The first branch takes sequences such as ESC [1;32m, the second everything from ESC ] to the
  // next bell; without a bell such a command stays in the text.
  static const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b\\][^\x07]*\x07", bytes());
  return re;
}

const RE2& links() {
  // The group is what FindAndConsume stores. A closing bracket or a quote ends a link, but a full
  // stop right after one counts as part of it.
  static const RE2 re("(https://[^\\s\"'<>\x1b)\\]]+)", bytes());
  return re;
}

}  // namespace

std::string Plain(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, escapes(), "");
  std::erase(out, '\r');
  return out;
}

std::vector<std::string> FindLinks(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string link;
  while (RE2::FindAndConsume(&rest, links(), &link)) out.push_back(link);
  return out;
}

std::string HideLinks(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, links(), "[link]");
  return out;
}

void Tail::append(std::string_view text) {
  MutexLock lock(mu_);
  data_ += text;
  // With a limit of 4, "abc" and then "def" leave "cdef": the cut counts bytes and may fall inside
  // a line.
  if (data_.size() > max_) data_.erase(0, data_.size() - max_);
}

std::string Tail::text() const {
  MutexLock lock(mu_);
  return data_;
}

Result<std::unique_ptr<Proc>> Proc::Start(const Context& ctx, ProcOptions opts) {
  ProcessOptions po{.argv = opts.argv,
                    .env = opts.env,
                    .dir = opts.dir,
                    .group = ProcessGroup::kNewSession,
                    .pipe_stdin = true,
                    .pipe_stdout = true,
                    .pipe_stderr = true};
  // The owner ends the program (kill, or the destructor), so that a driver
  // can still tell it something after the flow ended.
  std::unique_ptr<Process> p = TRY(Process::Start(WithoutCancel(ctx), std::move(po)));
  std::unique_ptr<Proc> proc(new Proc(std::move(p), std::move(opts)));
  try {
    proc->out_ = std::thread([raw = proc.get()] { raw->read(raw->p_->StdoutFd(), raw->o_.on_out); });
    proc->err_ = std::thread([raw = proc.get()] { raw->read(raw->p_->StderrFd(), raw->o_.on_err); });
    // status_ has no lock: it is written before the latch closes and read after that.
    proc->waiter_ = std::thread([raw = proc.get()] {
      raw->out_.join();
      raw->err_.join();
      raw->status_ = raw->p_->Wait();
      raw->exited_.Close();
    });
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("the sign-in program's readers could not start: ") + e.what()));
  }
  return proc;
}

Proc::Proc(std::unique_ptr<Process> p, ProcOptions opts)
    : p_(std::move(p)), o_(std::move(opts)), tail_(o_.tail) {}

Proc::~Proc() {
  kill();
  // The readers stop once the group is gone or at most 2 s after its end.
  for (std::thread* t : {&out_, &err_}) {
    // While a waiter exists it joins the readers, and a thread may be joined only once; this
    // covers a Start that failed before the waiter ran.
    if (t->joinable() && !waiter_.joinable()) t->join();
  }
  if (waiter_.joinable()) waiter_.join();
}

void Proc::kill() {
  p_->CloseStdin();
  p_->KillGroup();
  // Built on the background context, so a cancelled caller still gives the program its full
  // kill_wait.
  ScopedContext wait(WithTimeout(Context::Background(), o_.kill_wait));
  (void)exited_.Wait(wait);  // a program that outlives the wait is reaped by the destructor
}

void Proc::read(int fd, const LineFunc& fn) {
  std::string buf;
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tail_.append(line + "\n");
    if (fn) fn(line);
  };
  // After the program exits, a descendant holding the pipe gets 2 s.
  std::optional<MonoTime> exited_at;
  char chunk[65536];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {p_->ExitFd(), POLLIN, 0}};
    // Once the exit was seen only the pipe is polled. The 200 ms limit lets the 2 s check below
    // run even while the pipe is silent.
    const int n = ::poll(fds, exited_at ? 1 : 2, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (!exited_at && (fds[1].revents & POLLIN)) exited_at = RealClock().Now();
    if (exited_at && RealClock().Since(*exited_at) > seconds(2) && !(fds[0].revents & (POLLIN | POLLHUP)))
      break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // A hang-up can come with data still in the pipe, so reading goes on until a read gives 0.
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      emit(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    // Checked after the complete lines were taken out, so it limits the unfinished rest. Unlike
    // the breaks, this return skips the last emit.
    if (buf.size() > kMaxLine) return;
  }
  if (!buf.empty()) emit(buf);
}

// Cleaning joins a link that colour codes had split, so links are hidden after it.
std::string Proc::lastLines(size_t n) const { return HideLinks(LastLines(tail_.text(), n)); }

std::string LastLines(std::string_view output, size_t n) {
  const std::string text(TrimSpace(Plain(output)));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

std::unique_ptr<LinkWatcher> LinkWatcher::ForHosts(std::vector<std::string> hosts) {
  return std::make_unique<LinkWatcher>(
      [hosts = std::move(hosts)](const std::string& link) { return AuthURL(link, hosts); });
}

void LinkWatcher::line(const std::string& text) {
  for (const std::string& link : FindLinks(Plain(text))) see(link);
}

void LinkWatcher::see(const std::string& link) {
  std::optional<std::string> host = accept_(link);
  if (!host) return;
  {
    MutexLock lock(mu_);
    if (reported_) return;
    // Stays set after the link is popped, so the catcher's list can be offered again every round
    // without a second report.
    reported_ = true;
  }
  (void)found_.TryPush({link, *host});  // the first link only, so there is always room
}

void LinkWatcher::poll(const Context& ctx, const URLCatcher& catcher) {
  do {
    for (const std::string& link : catcher.urls()) see(link);
  } while (RealClock().Sleep(ctx, std::chrono::milliseconds(100)));
}

Result<std::unique_ptr<CatcherPoll>> CatcherPoll::Start(const Context& ctx, LinkWatcher& watcher,
                                                        const URLCatcher& catcher) {
  std::unique_ptr<CatcherPoll> p(new CatcherPoll(ctx));
  try {
    // The watcher and the catcher are held by reference and must outlive this object.
    p->task_ = std::thread([&watcher, &catcher, raw = p.get()] { watcher.poll(raw->ctx_, catcher); });
  } catch (const std::system_error&) {
    return Fail(AuthFail("The sign-in could not start. Try again."));
  }
  return p;
}

CatcherPoll::~CatcherPoll() {
  // The cancel must come first: the task loops until its context ends, and the join would wait for
  // that.
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

Result<std::string> WaitForLogin(const Context& ctx, Flow& flow, Proc& proc, LinkWatcher& watcher,
                                 bool accepts_code, const std::function<Result<std::string>()>& check) {
  while (!proc.exited().Closed()) {
    TRY(WaitAny(ctx, {&proc.exited(), &flow.inputs(), &watcher.found()}));
    // Taken out even when no code is accepted, as input left in the queue would wake the wait
    // again at once.
    if (std::optional<AuthInput> in = flow.inputs().TryPop()) {
      if (accepts_code && !in->code.empty()) {
        // A program that stopped reading shows as its end, just below.
        (void)proc.write(std::string(TrimSpace(in->code)) + "\n");
      }
    }
    if (std::optional<std::pair<std::string, std::string>> link = watcher.found().TryPop()) {
      flow.interact(AuthInteraction{
          .kind = "browser", .url = link->first, .host = link->second, .accepts_code = accepts_code});
    }
  }
  const Result<ExitStatus>& st = proc.status();
  if (!st || !st->Ok()) return Fail(AuthFail("The sign-in did not finish. " + proc.lastLines(3)));
  flow.setPhase(kVerifying);
  return check();
}

}  // namespace varnel::signin
