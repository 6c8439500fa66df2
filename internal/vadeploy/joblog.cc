// The job log: secrets hidden before anything reaches the file, the logged
// manner of running commands, and the sending of the log and the final
// status to the hub.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/url.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/vadeploy/internal.h"

namespace varnel::vadeploy {

// A Reporter returns an error that wraps this one to say that trying again is pointless; sync then
// gives the job up as synced.
const Error ErrNoSuchDeployment = Error::Sentinel("the hub has no such deployment");

namespace {

// The most that one Log call carries. sendLog also takes a read shorter than this as the end of
// the file.
constexpr size_t kChunk = 262'144;
// Holds for one call to the hub, so a long log gets this much time for each chunk.
constexpr Duration kReportLimit = seconds(20);
constexpr Duration kStepReportLimit = seconds(10);
// The test against this comes before the doubling, so the pause may pass it once: from 1 s it goes
// 2, 4, 8, 16, 32, 64 and stays at 64.
constexpr Duration kSyncMax = seconds(60);
// With the first of these git fails at once where it would otherwise wait for a password on a
// terminal.
const EnvList kLoggedEnv = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C.UTF-8", "DOCKER_CLI_HINTS=false"};

// Copies what `fd` gives into `sink` until it closes or `give_up` (a
// monotonic time in nanoseconds, 0 while unset) has passed.
void copyOut(int fd, const std::function<void(std::string_view)>& sink, const std::atomic<int64_t>& give_up) {
  char buf[64 * 1024];
  for (;;) {
    const int64_t until = give_up.load();
    if (until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= until) return;
    pollfd p{fd, POLLIN, 0};
    // Waits 100 ms at most, so a `give_up` set meanwhile is noticed soon even when the command
    // prints nothing.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    sink(std::string_view(buf, static_cast<size_t>(got)));
  }
}

}  // namespace

namespace {

// Whether any secret occurs in the text: one pass that stops only at bytes
// that begin a secret, so command output without secrets costs one scan.
bool anySecret(std::string_view text, const std::vector<std::string>& secrets) {
  bool first[256] = {};
  for (const auto& s : secrets) first[static_cast<unsigned char>(s[0])] = true;
  for (size_t i = 0; i < text.size(); i++) {
    if (!first[static_cast<unsigned char>(text[i])]) continue;
    for (const auto& s : secrets)
      if (text.compare(i, s.size(), s) == 0) return true;
  }
  return false;
}

}  // namespace

std::string hide(std::string_view text, const std::vector<std::string>& secrets) {
  // The usual text without secrets is copied once and not searched secret by secret.
  if (secrets.empty() || !anySecret(text, secrets)) return std::string(text);
  std::string out(text);
  // The order matters when one secret begins another: with "abcd" replaced before "abcdef", the
  // end "ef" would stay readable. No secret may be empty, as an empty match would not move `at`
  // on; secretsOf sees to that by length.
  for (const auto& s : secrets) {
    std::string next;
    size_t at = 0;
    for (size_t hit; (hit = out.find(s, at)) != std::string::npos; at = hit + s.size()) {
      next.append(out, at, hit - at);
      next += "***";
    }
    // A hit moves `at` past the secret, so 0 means that none was found and `out` stays as it is.
    if (at == 0) continue;
    next.append(out, at);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> secretsOf(const link::DeployJob& job) {
  std::vector<std::string> out;
  for (const auto& m : job.mask)
    if (m.size() > 3) out.push_back(m);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// An existing log is appended to. If the file cannot be opened, the job still runs: that is
// reported once, and each Write then does nothing.
LogWriter::LogWriter(const Options& o, const link::DeployJob& job) : secrets_(secretsOf(job)) {
  const std::string dir = jobsDir(o);
  (void)MakeDirs(dir, 0700);
  const std::string path = dir + "/" + job.id + ".log";
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!f.valid()) {
    o.Log->Error("vadeploy: the log could not be opened", {{"err", std::string(std::strerror(errno))}});
  }
  MutexLock lock(mu_);
  f_ = std::move(f);
}

Status LogWriter::Write(std::string_view data) {
  // Held for the whole text, so pieces that the two reader threads of exec bring at the same time
  // do not mix.
  MutexLock lock(mu_);
  // After close() or a failed opening the text is dropped and counts as written.
  if (!f_.valid()) return OkStatus();
  const std::string text = hide(data, secrets_);
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(f_.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("the job log: {}", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return OkStatus();
}

// The time is the server's local time. The text goes through Write and so has its secrets hidden;
// a write error is dropped.
void LogWriter::line(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  (void)Write(fmt::format("{:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, text));
}

void LogWriter::close() {
  MutexLock lock(mu_);
  f_.reset();
}

std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (a.starts_with("http.extraHeader=")) {
      out.push_back("http.extraHeader=***");
      continue;
    }
    if (a.find("://") != std::string::npos && a.find('@') != std::string::npos) {
      auto u = boost::urls::parse_uri_reference(a);
      if (u && u->has_userinfo()) {
        boost::urls::url copy(*u);
        copy.set_userinfo("***");
        out.push_back(std::string(copy.buffer()));
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

std::string_view whole(std::string_view chunk, bool final) {
  if (final || chunk.empty()) return chunk;
  const size_t n = chunk.size();
  // A character has four bytes at most, so an unfinished one has at most three at the end. For a
  // chunk ending in E2 82, the second step finds E2, which wants 3 bytes and has 2, and both are
  // held back.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    const auto b = static_cast<unsigned char>(chunk[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    if (b < 0x80) return chunk;        // ASCII: whole
    size_t want = 0;
    if ((b & 0xE0) == 0xC0)
      want = 2;
    else if ((b & 0xF0) == 0xE0)
      want = 3;
    else if ((b & 0xF8) == 0xF0)
      want = 4;
    else
      return chunk;  // no lead byte
    if (back >= want) return chunk;
    // Only a valid beginning is held back.
    const std::string_view tail = chunk.substr(n - back);
    if (tail.size() >= 2) {
      const auto c = static_cast<unsigned char>(tail[1]);
      // The second byte's range is narrower after these four lead bytes, by the rules of UTF-8. A
      // beginning that no further byte can complete is sent now, since waiting would not help.
      unsigned char lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (b < 0xC2 || b > 0xF4 || c < lo || c > hi) return chunk;
    } else if (b < 0xC2 || b > 0xF4) {
      return chunk;
    }
    if (tail.size() >= 3 && (static_cast<unsigned char>(tail[2]) & 0xC0) != 0x80) return chunk;
    return chunk.substr(0, n - back);
  }
  // Three continuation bytes in a row: either a four-byte character is complete or the bytes are
  // stray, and in both cases nothing is worth holding back.
  return chunk;
}

// One "?" stands for one byte, which keeps the text as long as the chunk. sendLog relies on this,
// because the hub's offsets are also positions in the file.
std::string printable(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  while (!chunk.empty()) {
    const Rune r = DecodeRune(chunk);
    const size_t w = std::max<size_t>(r.width, 1);
    if (IsBadByte(r) || r.value == 0) {
      out += '?';
    } else {
      out.append(chunk.substr(0, w));
    }
    chunk.remove_prefix(w);
  }
  return out;
}

std::vector<std::string> dockerArgv(const Options& o, const std::vector<std::string>& args) {
  std::vector<std::string> argv = o.Docker;
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Status exec(const Context& ctx, const std::string& dir, LogWriter& log, const std::vector<std::string>& argv,
            const EnvList& extra_env) {
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  std::string shown = "$ " + argv[0];
  for (const auto& a : redactArgs(rest)) shown += " " + a;
  (void)log.Write(shown + "\n");
  // The fixed settings are laid on after the caller's.
  EnvList env = EnvWith(EnvWith(Environ(), extra_env), kLoggedEnv);
  auto p =
      Process::Start(ctx, {.argv = argv, .env = env, .dir = dir, .pipe_stdout = true, .pipe_stderr = true});
  if (!p) return Fail(p.error());
  std::atomic<int64_t> give_up{0};
  std::atomic<bool> write_failed{false};
  const auto sink = [&](std::string_view d) {
    // A failed write does not stop the reading: with nobody emptying the pipe, the command would
    // block. The failure is remembered and returned at the end.
    if (!log.Write(d)) write_failed.store(true);
  };
  std::thread out, err;
  // The deadline has to be set before the joins, or they could wait without end. Both threads must
  // be joined on every path, since destroying a joinable std::thread ends the program; `err` may
  // not have started.
  const auto endCopies = [&] {
    // A descendant that keeps the output open is waited for 10 s at most.
    give_up.store((std::chrono::steady_clock::now() + seconds(10)).time_since_epoch().count());
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  };
  try {
    out = std::thread([&] { copyOut((*p)->StdoutFd(), sink, give_up); });
    err = std::thread([&] { copyOut((*p)->StderrFd(), sink, give_up); });
  } catch (const std::system_error& e) {
    // Without its readers the command's output would fill its pipes: it
    // ends here, and the step fails.
    (*p)->KillGroup();
    (void)(*p)->Wait();
    endCopies();
    return Failf("the command's output could not be read: {}", e.what());
  }
  // The command is awaited first, while the readers go on. The 10 s thus begin at its end and do
  // not limit its run.
  auto status = (*p)->Wait();
  endCopies();
  if (!status) return Fail(status.error());
  if (!status->Ok()) {
    // ctx.Err() is false once the context has ended. That error goes before the exit status, which
    // would merely show that the command was stopped.
    if (!ctx.Err()) return Fail(ctx.Err().error());
    return Failf("{}", status->String());
  }
  if (write_failed.load()) return Failf("the job log could not be written");
  return OkStatus();
}

bool quiet(const Context& ctx, const Options& o, const std::vector<std::string>& args) {
  auto out = Run(ctx, {.argv = dockerArgv(o, args)});
  return out && out->status.Ok();
}

PlainOut plain(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
               const EnvList& extra_env, Duration wait) {
  ProcessOptions po{.argv = argv, .dir = dir, .pipe_stdout = true, .wait_delay = wait};
  if (!extra_env.empty()) po.env = EnvWith(Environ(), extra_env);
  auto out = Run(ctx, std::move(po));
  if (!out) return {.st = Fail(out.error())};
  PlainOut r{.st = OkStatus(), .out = std::move(out->out), .err = std::move(out->err)};
  // The output is kept beside the error, so a caller can still use what a failed command printed.
  if (!out->status.Ok()) r.st = ctx.Err() ? Status(Failf("{}", out->status.String())) : ctx.Err();
  return r;
}

// The answer is dropped: a lost step report does not disturb the job. Final statuses that must
// arrive go through sync.
void reportStatus(const Context& ctx, const Options& o, const std::string& id, const link::DeployStatus& s) {
  if (!o.Report) return;
  ScopedContext limited(WithTimeout(ctx, kStepReportLimit));
  (void)o.Report->Status(limited, id, s);
}

Status sendLog(const Context& ctx, const Options& o, const std::string& id) {
  if (!o.Report) return OkStatus();
  JobState state = TRY(loadState(o, id));
  UniqueFd f(::open((jobsDir(o) + "/" + id + ".log").c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return OkStatus();
  std::string buf(kChunk, '\0');
  for (;;) {
    // Placed anew each round, because whole() may have held back bytes that were already read;
    // they are read again at the start of the next chunk.
    if (::lseek(f.get(), state.sent, SEEK_SET) < 0) return Failf("the job log: {}", std::strerror(errno));
    size_t got = 0;
    // Reads until the buffer is full or the file ends, so that a short read is not mistaken for
    // the end.
    while (got < kChunk) {
      const ssize_t n = ::read(f.get(), buf.data() + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failf("the job log: {}", std::strerror(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // An unfinished character at the end goes out, as "?", when the job is done and nothing can
    // follow. Until then it waits for its other bytes.
    const bool final = state.state == "done" && got < kChunk;
    const std::string_view chunk = whole(std::string_view(buf.data(), got), final);
    if (chunk.empty()) return OkStatus();
    ScopedContext limited(WithTimeout(ctx, kReportLimit));
    const int64_t next = TRY(o.Report->Log(limited, id, {.offset = state.sent, .text = printable(chunk)}));
    // The hub took nothing, so another round would send the same chunk again without end.
    if (next == state.sent) return OkStatus();
    state.sent = next;
    // Loaded afresh, so the job worker's own saves are kept.
    if (auto fresh = loadState(o, id)) {
      fresh->sent = next;
      (void)saveState(o, *fresh);
      // The job may have finished meanwhile; the next round then knows that the tail is final.
      state.state = fresh->state;
    } else {
      (void)saveState(o, state);
    }
  }
}

// Repeats until the hub has the whole log and the final status, or does not know the deployment.
// The log goes first, and the status is not sent while a part of the log is refused. A job without
// a final status is left alone.
void sync(const Context& ctx, const Options& o, const std::string& id) {
  Duration wait = o.sync_first;
  for (;;) {
    auto state = loadState(o, id);
    if (!state || state->synced || !state->final) return;
    Status sent = sendLog(ctx, o, id);
    Status told = OkStatus();
    if (sent && o.Report) {
      ScopedContext limited(WithTimeout(ctx, kReportLimit));
      told = o.Report->Status(limited, id, *state->final);
    }
    const bool gone =
        (!sent && Is(sent.error(), ErrNoSuchDeployment)) || (!told && Is(told.error(), ErrNoSuchDeployment));
    if ((sent && told) || gone) {
      if (auto fresh = loadState(o, id)) {
        fresh->synced = true;
        (void)saveState(o, *fresh);
      }
      return;
    }
    // When the context ends, the file still says unsynced, so a later sync can take the job up
    // again.
    if (!RealClock().Sleep(ctx, wait)) return;
    if (wait < kSyncMax) wait *= 2;
  }
}

}  // namespace varnel::vadeploy
