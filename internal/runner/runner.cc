#include "internal/runner/runner.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "internal/base/random.h"
#include "internal/base/wait.h"
#include "internal/git/run.h"
#include "internal/runner/state_file.h"

namespace varnel::runner {

const Error kErrNotPaired = Error::Sentinel(
    "This machine is not paired with Varnel any more (it was removed, or its owner left). Pair it "
    "again with a new code from Varnel.");
const Error kErrOtherAgent = Error::Sentinel(
    "Another varnel-agent connected with this machine's token, so this one stopped. Run only one "
    "per machine.");
const Error kErrResetsOnDevice = Error::Sentinel("Banked resets are read by the Varnel app on the device.");
const Error kErrGaveUp =
    Error::Sentinel("The hub could not be reached for a long time, so this varnel-agent stopped.");

namespace {

constexpr Duration kShutdownWait = seconds(10);
// A read-only session's private folder untouched this long is removed.
constexpr Duration kShutdownPoll = seconds(1);
constexpr std::string_view kFolderRemoved =
    "Its folder was removed from the folders Varnel may use on {}, so its agent was stopped. {}, then send a "
    "message to go on.";
constexpr std::string_view kAddFolderHelp = "Add it there with `varnel-agent folders add {}`";

using git::inside;
using git::realPath;

// The absolute path with its longest existing leading part resolved.
std::string likelyPath(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  abs = abs.lexically_normal();
  std::filesystem::path rest;
  for (std::filesystem::path p = abs; !p.empty(); p = p.parent_path()) {
    if (auto real = realPath(p.string()))
      return (std::filesystem::path(*real) / rest).lexically_normal().string();
    if (p == p.parent_path()) break;
    rest = p.filename() / rest;
  }
  return abs.string();
}

}  // namespace

Runner::Runner(Options options)
    : o_(complete(std::move(options))),
      stand_in_{std::string(kStandIn), [this](const Context&, const Ask&) { return notYet(); }},
      process_(RandomHex(16)),
      life_(WithCancel(Context::Background())) {
  for (const auto& [kind, handler] : o_.Handlers) {
    handlers_.emplace(kind, OwnedHandler{std::string(kGivenHandler), handler});
  }
  std::vector<std::string> resolved = resolve(o_.Folders);
  {
    MutexLock lock(mu_);
    configured_ = o_.Folders;
    folders_ = resolved;
  }
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, o_.Folders));
  sweepAssistDirs();
}

void Runner::sweepAssistDirs() {
  // The state file also forgets the read-only sessions whose folders go.
  if (!assist_) return;
  assist_->sweepAssistDirs(
      cloneRoot(), [this](const std::string& id) { return o_.Sessions && o_.Sessions->isAlive(id); },
      o_.StateStore ? o_.StateStore->store() : nullptr, clock(), log());
}

Runner::~Runner() {
  life_.Cancel();
  queue_workers_.waitAll();
  workers_.waitAll();
  // The agents' pumps report to this runner: they end before it does.
  if (o_.Sessions && o_.Sessions->pumps() > 0) shutdown();
  // The modules' workers (the terminals among them) report through this
  // runner: they end before it does.
  for (const std::shared_ptr<Module>& m : modules_) m->end();
}

Module* Runner::module(std::string_view name) const {
  for (const std::shared_ptr<Module>& m : modules_) {
    if (m->name() == name) return m.get();
  }
  return nullptr;
}

std::vector<std::string> Runner::folders() {
  MutexLock lock(mu_);
  return configured_;
}

bool Runner::stopped() {
  MutexLock lock(mu_);
  return stopped_;
}

void Runner::workEnded() { settle_->wake(); }

Status Runner::spawn(std::function<void()> work) { return workers_.spawn(std::move(work), waker()); }

std::vector<std::string> Runner::resolve(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& f : list) {
    if (auto real = realPath(f)) {
      out.push_back(*real);
    } else {
      log().Warn("runner: folder left out", {{"folder", f}, {"err", std::string(std::strerror(errno))}});
    }
  }
  return out;
}

std::function<bool(const std::string&)> Runner::keep(const std::vector<std::string>& resolved,
                                                     const std::vector<std::string>& configured) {
  std::vector<std::string> likely;
  for (const std::string& f : configured) {
    if (!realPath(f)) likely.push_back(likelyPath(f));
  }
  return
      [resolved, likely](const std::string& path) { return within(path, resolved) || within(path, likely); };
}

bool Runner::within(const std::string& path, const std::vector<std::string>& folders) {
  std::string p = realPath(path).value_or(path);
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(p, f); });
}

std::optional<std::string> Runner::allowed(const std::string& folder) {
  std::optional<std::string> real = realPath(folder);
  if (!real) return std::nullopt;
  std::vector<std::string> folders;
  {
    MutexLock lock(mu_);
    folders = folders_;
  }
  if (within(*real, folders)) return real;
  if (o_.StateStore) {
    for (const StateFile::Worktree& w : o_.StateStore->worktrees()) {
      if (!w.source.empty() && within(w.source, folders) &&
          inside(*real, realPath(w.path).value_or(w.path))) {
        return real;
      }
    }
  }
  return std::nullopt;
}

void Runner::SetFolders(std::vector<std::string> folders) {
  std::vector<std::string> resolved = resolve(folders);
  {
    MutexLock lock(mu_);
    configured_ = folders;
    folders_ = resolved;
  }
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, folders));
  stopOutside();
  emit("folders", "", Folders{std::move(folders)});
}

void Runner::stopOutside() {
  if (o_.Sessions) {
    for (const auto& [id, dir] : o_.Sessions->workDirs()) {
      if (allowed(dir)) continue;
      log().Info("runner: the thread's folder was removed; stopping its agent", {{"thread", id}});
      // The stop goes on either way; the wait only lets a restore point
      // being written finish first.
      if (turn_git_) (void)turn_git_->waitPoints(id, clock());
      o_.Sessions->stop(id);
      std::string help =
          o_.FolderHelp.empty() ? fmt::format(fmt::runtime(kAddFolderHelp), dir) : o_.FolderHelp;
      setState(id,
               State{.state = "failed", .text = fmt::format(fmt::runtime(kFolderRemoved), o_.Name, help)});
    }
  }
  if (o_.Terms) {
    o_.Terms->closeWhere([this](const std::string& key, const std::string& folder) {
      return !key.starts_with("shell:") && !allowed(folder);
    });
  }
}

void Runner::stopAll() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  // The git work's stopping ends the restore points: none begins from
  // here on, and those under way get a bounded wait.
  for (const std::shared_ptr<Module>& m : modules_) m->stopping();
  // The agents recorded for this instance get SIGTERM while the threads
  // stop; terminals close once every thread has stopped.
  auto stopThreads = [this] {
    if (o_.Sessions) o_.Sessions->stopAll();
    if (o_.Terms) o_.Terms->closeAll();
  };
  if (o_.StateStore) {
    o_.StateStore->endOwnAgents(stopThreads);
  } else {
    stopThreads();
  }
}

bool Runner::settled() {
  int pumps = o_.Sessions ? o_.Sessions->pumps() : 0;
  return pumps == 0 && idle() && workers_.running() == 0;
}

void Runner::shutdown() {
  stopAll();
  for (const std::shared_ptr<Module>& m : modules_) m->shutdown();
  // The wait ends when the last piece of work says it ended, or when the
  // runner's clock has run the 10 s out; a look every second of that clock
  // also catches work that ends without saying so.
  MonoTime end = clock().Now() + kShutdownWait;
  for (;;) {
    if (settled()) return;
    MonoTime now = clock().Now();
    if (now >= end) {
      log().Warn("runner: stopped with work still under way");
      return;
    }
    MutexLock lock(settle_->mu);
    uint64_t seen = settle_->wakes;
    lock.Unlock();
    if (settled()) return;
    lock.Lock();
    // Ends at the deadline too: the loop then looks again.
    (void)CondWaitUntil(Context::Background(), lock, settle_->cv, std::min(now + kShutdownPoll, end), clock(),
                        [&]() VARNEL_REQUIRES(settle_->mu) { return settle_->wakes != seen; });
  }
}

void Runner::RendererChanged() {
  emit("renderer", "", boost::json::value(boost::json::object{{"renderer", renderer()}}));
}

std::string Runner::renderer() {
  if (o_.FrameRenderer && o_.FrameRenderer() == "riradur") return "riradur";
  if (o_.FindChrome && o_.FindChrome()) return "chrome";
  return "none";
}

std::string hostnameFrom(std::string name) {
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "My computer";
  return name;
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "My computer";
  return hostnameFrom(buf);
}

std::string terminalError(const Error& err) {
  return "The terminal could not start on this machine: " + firstLine(err.message());
}

// The folder rule's list grows by the folders a clone or a project start
// adds; both go through the same serial change.
void Runner::allow(const std::string& folder) {
  // One change of the list at a time, as allowAll does.
  MutexLock serial(allow_mu_);
  std::vector<std::string> configured = folders();
  if (allowed(folder) && std::find(configured.begin(), configured.end(), folder) != configured.end()) return;
  configured.push_back(folder);
  if (o_.OnFolders) o_.OnFolders(configured);
  SetFolders(std::move(configured));
}

std::vector<std::string> Runner::allowedFolders() {
  MutexLock lock(mu_);
  return folders_;
}

void Runner::allowAll(const std::vector<std::string>& folders) {
  // One list at a time from read to apply: two project starts at once would
  // otherwise each apply a list without the other's folders.
  MutexLock serial(allow_mu_);
  std::vector<std::string> configured, allowed;
  {
    MutexLock lock(mu_);
    configured = configured_;
    allowed = folders_;
  }
  bool added = false;
  for (const std::string& f : folders) {
    if (within(f, allowed) || std::find(configured.begin(), configured.end(), f) != configured.end())
      continue;
    configured.push_back(f);
    allowed.push_back(git::realPath(f).value_or(f));
    added = true;
  }
  if (!added) return;
  if (o_.OnFolders) o_.OnFolders(configured);
  SetFolders(std::move(configured));
}

}  // namespace varnel::runner
