#include "internal/terminal/terminals.h"

#include <fmt/format.h>

#include <system_error>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/link/terminal.h"

namespace varnel::terminal {
namespace {

constexpr size_t kReadBuffer = 32 * 1024;
constexpr int kDefaultCols = 100, kDefaultRows = 30;

bool machineShell(const std::string& key) { return key.starts_with(kShellPrefix); }

}  // namespace

std::string StartError(const Error& err) {
  std::string_view text = TrimSpace(err.message());
  text = TrimSpace(text.substr(0, text.find('\n')));
  return "The terminal could not start on this machine: " +
         (text.empty() ? std::string("no reason given") : std::string(text));
}

std::int64_t Shell::record(std::string_view bytes) {
  MutexLock lock(mu);
  return sb.record(bytes);
}

TerminalOpened Shell::snapshot() {
  MutexLock lock(mu);
  return TerminalOpened{.scrollback = Bytes(sb.buf), .end = sb.end};
}

std::int64_t Shell::end() {
  MutexLock lock(mu);
  return sb.end;
}

Terminals::Terminals(TerminalsOptions options) : o_(std::move(options)) {
  if (o_.clock == nullptr) o_.clock = &RealClock();
}

Terminals::~Terminals() { end(); }

void Terminals::end() {
  shutdown();
  (void)tasks_.JoinAll();  // without a bound every task is joined
}

void Terminals::shutdown() {
  {
    MutexLock lock(mu_);
    shut_ = true;
  }
  closeAll();
}

EnvList Terminals::termEnv(const std::string& key, const std::string& dir) {
  EnvList env = o_.host->env();
  if (env.empty()) env = Environ();
  env = EnvWithout(std::move(env), {"TERM", "COLORTERM", "PWD"});
  env.push_back("TERM=xterm-256color");
  env.push_back("COLORTERM=truecolor");
  env.push_back("PWD=" + dir);
  if (machineShell(key)) return env;
  return link::SecretEnv(env, o_.host->secrets(link::TerminalThread(key)));
}

PtyStart Terminals::startOf(const std::string& key, const std::string& dir, int cols, int rows) {
  return PtyStart{
      .dir = dir, .env = termEnv(key, dir), .cols = cols, .rows = rows, .ps = o_.ps, .clock = o_.clock};
}

std::shared_ptr<Shell> Terminals::adopt(const std::string& key, const std::string& dir,
                                        std::shared_ptr<PtyProcess> proc) {
  auto shell = std::make_shared<Shell>();
  shell->id = key;
  shell->dir = dir;
  shell->proc = std::move(proc);
  if (auto tail = tails_.find(key); tail != tails_.end()) {
    MutexLock lock(shell->mu);
    shell->sb = std::move(tail->second);
    tails_.erase(tail);
  }
  terms_[key] = shell;
  return shell;
}

Result<TerminalOpened> Terminals::open(const std::string& key, const std::string& dir, int cols, int rows) {
  if (cols <= 0 || rows <= 0) cols = kDefaultCols, rows = kDefaultRows;
  // The environment is read before the lock: it asks the runner for the
  // session's secrets.
  PtyStart start = startOf(key, dir, cols, rows);
  std::shared_ptr<Shell> shell;
  {
    MutexLock lock(mu_);
    if (shut_) return Failf("{}", kShuttingDown);
    if (auto it = terms_.find(key); it != terms_.end() && it->second->live()) {
      shell = it->second;
    } else {
      std::shared_ptr<PtyProcess> proc = TRY(o_.start.shell(start));
      shell = adopt(key, dir, std::move(proc));
      TerminalOpened opened = shell->snapshot();
      serve(shell);
      return opened;
    }
  }
  (void)shell->proc->Resize(cols, rows);  // a terminal that just ended has no size to set
  return shell->snapshot();
}

void Terminals::serve(const std::shared_ptr<Shell>& shell) {
  Status reader = tasks_.Start([this, shell] { readTerminal(shell); });
  if (!reader) {
    // Without a reader nothing ends the terminal: it ends here.
    shell->proc->Close();
    shell->in.Close();
    shell->done.Close();
    return;
  }
  if (!tasks_.Start([this, shell] { writeTerminal(shell); })) shell->proc->Close();
}

void Terminals::output(const std::string& key, const TerminalOutput& out, bool outbox) {
  Result<link::Frame> f = link::Encode("terminal_output", "", key, "", out);
  if (!f) return;
  if (outbox) {
    o_.host->emit(*f);
  } else {
    o_.host->sendNow(*f);
  }
}

void Terminals::readTerminal(const std::shared_ptr<Shell>& shell) {
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    Result<size_t> n = shell->proc->Read(buf.data(), buf.size());
    if (!n) break;
    std::string chunk(buf.data(), *n);
    const std::int64_t at = shell->record(chunk);
    output(shell->id, TerminalOutput{.offset = at, .data = Bytes(std::move(chunk))}, false);
  }
  shell->proc->Close();
  {
    MutexLock lock(mu_);
    if (auto it = terms_.find(shell->id); it != terms_.end() && it->second == shell) {
      terms_.erase(it);
      if (shell->action) {
        MutexLock own(shell->mu);
        tails_[shell->id] = shell->sb;
      }
    }
  }
  shell->in.Close();
  shell->done.Close();
  output(shell->id, TerminalOutput{.offset = shell->end(), .exited = true}, false);
}

void Terminals::writeTerminal(const std::shared_ptr<Shell>& shell) {
  for (;;) {
    Result<std::string> chunk = shell->in.Pop(Context::Background());
    if (!chunk || shell->done.Closed()) return;
    if (!shell->proc->Write(*chunk)) return;
  }
}

void Terminals::input(const std::string& key, const link::TerminalInput& in) {
  std::shared_ptr<Shell> shell = live(key);
  if (!shell) return;
  if (in.op == "input") {
    (void)shell->in.TryPush(in.data);  // a full queue drops the chunk
  } else if (in.op == "resize") {
    if (in.cols > 0 && in.rows > 0) (void)shell->proc->Resize(in.cols, in.rows);
  } else if (in.op == "close") {
    shell->proc->Close();
  }
}

std::shared_ptr<Shell> Terminals::live(const std::string& key) {
  MutexLock lock(mu_);
  auto it = terms_.find(key);
  if (it == terms_.end() || !it->second->live()) return nullptr;
  return it->second;
}

bool Terminals::openFor(const std::string& thread_id) {
  MutexLock lock(mu_);
  for (int n = 1; n <= 9; ++n) {
    auto it = terms_.find(link::TerminalKey(thread_id, n));
    if (it != terms_.end() && it->second->live()) return true;
  }
  return false;
}

void Terminals::closeThread(const std::string& thread_id) {
  std::vector<std::shared_ptr<Shell>> taken;
  {
    MutexLock lock(mu_);
    for (int n = 1; n <= 9; ++n) {
      const std::string key = link::TerminalKey(thread_id, n);
      if (auto it = terms_.find(key); it != terms_.end() && it->second->live()) taken.push_back(it->second);
      tails_.erase(key);
    }
  }
  for (const auto& shell : taken) shell->proc->Close();
}

void Terminals::closeWhere(const std::function<bool(const std::string& key, const std::string& dir)>& drop) {
  std::vector<std::shared_ptr<Shell>> all;
  {
    MutexLock lock(mu_);
    for (const auto& [key, shell] : terms_) all.push_back(shell);
  }
  for (const auto& shell : all)
    if (drop(shell->id, shell->dir)) shell->proc->Close();
}

void Terminals::closeAll() {
  closeWhere([](const std::string&, const std::string&) { return true; });
}

std::string Terminals::running(const std::string& key) {
  std::shared_ptr<Shell> shell = live(key);
  if (!shell) return "";
  if (shell->action) return CommandLine(shell->command);
  Foregrounder* fg = shell->proc->abilities().foreground;
  return fg ? CommandLine(fg->running()) : "";
}

Result<TerminalOpened> Terminals::terminalRequest(const std::string& thread_id, const std::string& dir, int n,
                                                  int cols, int rows) {
  Result<TerminalOpened> opened = open(link::TerminalKey(thread_id, n), dir, cols, rows);
  if (!opened) return Failf("{}", StartError(opened.error()));
  opened->hidden = false;
  return opened;
}

TerminalBusy Terminals::terminalBusy(const std::string& thread_id, int n) {
  return TerminalBusy{.command = running(link::TerminalKey(thread_id, n))};
}

Result<TerminalOpened> Terminals::shellRequest(const std::string& id, const std::string& work_dir, int cols,
                                               int rows) {
  if (id.empty() || id.starts_with(kShellPrefix)) return Failf("{}", kRequestUnread);
  std::string dir;
  if (!work_dir.empty()) {
    std::optional<std::string> real = o_.host->allowed(work_dir);
    if (!real) return Failf("{}", kFolderNotAllowed);
    dir = *real;
  } else {
    dir = o_.home.empty() ? HomeDir() : o_.home;
  }
  const std::string key = std::string(kShellPrefix) + id;
  Result<TerminalOpened> opened = open(key, dir, cols, rows);
  if (!opened) return Failf("{}", StartError(opened.error()));
  std::shared_ptr<Shell> shell = live(key);
  if (!shell) return opened;  // it ended at once; its frames say so
  const bool first = !shell->watched.exchange(true);
  if (Hider* hider = shell->proc->abilities().hider) {
    opened->hidden = hider->hidden();
    if (first) {
      const bool last = opened->hidden;
      if (!tasks_.Start([this, shell, hider, last] { watchHidden(shell, hider, last); }))
        shell->watched = false;  // the next "shell" tries again
    }
  }
  return opened;
}

TerminalBusy Terminals::shellBusy(const std::string& id) {
  return TerminalBusy{.command = running(std::string(kShellPrefix) + id)};
}

void Terminals::watchHidden(const std::shared_ptr<Shell>& shell, Hider* hider, bool last) {
  for (;;) {
    {
      auto [tick, cancel] = WithTimeout(Context::Background(), kHiddenEvery, *o_.clock);
      const bool ended = static_cast<bool>(shell->done.Wait(tick));
      cancel();
      if (ended) return;
    }
    const bool now = hider->hidden();
    if (now == last) continue;
    last = now;
    output(shell->id, TerminalOutput{.offset = shell->end(), .hidden = now}, true);
  }
}

Result<std::shared_ptr<Shell>> Terminals::runInTerminal(const std::string& key, const std::string& dir,
                                                        const link::Action& action) {
  PtyStart start = startOf(key, dir, kDefaultCols, kDefaultRows);
  std::shared_ptr<Shell> shell;
  TerminalOutput first;
  {
    MutexLock lock(mu_);
    if (shut_) return Failf("{}", kShuttingDown);
    if (auto it = terms_.find(key); it != terms_.end() && it->second->live())
      return Failf("{}", kTerminalBusy);
    Result<std::shared_ptr<PtyProcess>> proc = o_.start.command(start, action.command);
    if (!proc) return Failf("{}", StartError(proc.error()));
    shell = adopt(key, dir, std::move(*proc));
    shell->action = true;
    shell->command = action.command;
    std::string line = fmt::format("\r\n\33[1;36m▶ {}\33[0m \33[2m{}\33[0m\r\n", action.name, action.command);
    first.offset = shell->record(line);
    first.data = Bytes(std::move(line));
  }
  output(key, first, false);
  serve(shell);
  return shell;
}

int Terminals::waitAction(const std::shared_ptr<Shell>& shell) {
  Waiter* waiter = shell->proc->abilities().waiter;
  if (!waiter) {
    (void)shell->done.Wait(Context::Background());
    return 0;
  }
  const int code = waiter->wait();
  auto [grace, cancel] = WithTimeout(Context::Background(), kReaderGrace, *o_.clock);
  const bool finished = static_cast<bool>(shell->done.Wait(grace));
  cancel();
  if (!finished) {
    // Something the action left behind still holds the terminal.
    shell->proc->Close();
    (void)shell->done.Wait(Context::Background());
  }
  return code;
}

}  // namespace varnel::terminal
