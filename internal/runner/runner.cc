#include "internal/runner/runner.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/json/object.hpp>

#include "internal/base/random.h"

namespace varnel::runner {

const Error kErrNotPaired = Error::Sentinel(
    "This machine is not paired with Varnel any more (it was removed, or its owner left). Pair it "
    "again with a new code from Varnel.");
const Error kErrOtherAgent = Error::Sentinel(
    "Another varnel-agent connected with this machine's token, so this one stopped. Run only one "
    "per machine.");
const Error kErrGaveUp =
    Error::Sentinel("The hub could not be reached for a long time, so this varnel-agent stopped.");

namespace {

constexpr Duration kDefaultCoalesce = milliseconds(50);
constexpr Duration kDefaultMinBackoff = milliseconds(500);
constexpr Duration kDefaultMaxBackoff = seconds(30);
constexpr Duration kShutdownWait = seconds(10);
constexpr Duration kShutdownPoll = milliseconds(10);

// The path with every symbolic link resolved.
std::optional<std::string> realPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// True when `path` is `folder` or lies below it.
bool inside(const std::string& path, const std::string& folder) {
  std::filesystem::path rel = std::filesystem::path(path).lexically_relative(folder);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

// The absolute path with its longest existing leading part resolved.
std::string likelyPath(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  abs = abs.lexically_normal();
  std::filesystem::path rest;
  for (std::filesystem::path p = abs; !p.empty(); p = p.parent_path()) {
    if (auto real = realPath(p.string())) return (std::filesystem::path(*real) / rest).lexically_normal().string();
    if (p == p.parent_path()) break;
    rest = p.filename() / rest;
  }
  return abs.string();
}

}  // namespace

std::unique_ptr<Runner> Runner::New(Options options) {
  return std::unique_ptr<Runner>(new Runner(std::move(options)));
}

Runner::Runner(Options options)
    : o_(std::move(options)), process_(RandomHex(16)), life_(WithCancel(Context::Background())) {
  if (o_.Coalesce <= Duration::zero()) o_.Coalesce = kDefaultCoalesce;
  if (o_.MinBackoff <= Duration::zero()) o_.MinBackoff = kDefaultMinBackoff;
  if (o_.MaxBackoff <= Duration::zero()) o_.MaxBackoff = kDefaultMaxBackoff;
  if (!o_.Log) o_.Log = Logger::Default();
  if (o_.Now == nullptr) o_.Now = &RealClock();
  if (!o_.Jitter) o_.Jitter = RandomJitter;
  if (o_.Env.empty()) o_.Env = Environ();
  if (o_.ReadLimits == false || o_.NoLimits) o_.LimitsEvery = Duration(-1);
  std::vector<std::string> resolved = resolve(o_.Folders);
  folders_ = resolved;
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, o_.Folders));
}

Runner::~Runner() {
  life_.Cancel();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers = std::move(queue_workers_);
  }
  workers.clear();  // joins
  workers_.waitAll();
}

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
  return [resolved, likely](const std::string& path) {
    return within(path, resolved) || within(path, likely);
  };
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
    std::lock_guard lock(mu_);
    folders = folders_;
  }
  if (within(*real, folders)) return real;
  if (o_.StateStore) {
    for (const StateFile::Worktree& w : o_.StateStore->worktrees()) {
      if (!w.source.empty() && within(w.source, folders) && inside(*real, realPath(w.path).value_or(w.path))) {
        return real;
      }
    }
  }
  return std::nullopt;
}

void Runner::SetFolders(std::vector<std::string> folders) {
  std::vector<std::string> resolved = resolve(folders);
  {
    std::lock_guard lock(mu_);
    o_.Folders = folders;
    folders_ = resolved;
  }
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, folders));
  stopOutside();
  emit("folders", "", Folders{std::move(folders)});
}

void Runner::stopOutside() {
  // Threads belong to the sessions' own code; only terminals are closed
  // here until then.
  if (o_.Terms) {
    o_.Terms->closeWhere([this](const std::string& key, const std::string& folder) {
      return !key.starts_with("shell:") && !allowed(folder);
    });
  }
}

void Runner::stopAll() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (o_.Sessions) o_.Sessions->stopAll();
  if (o_.Terms) o_.Terms->closeAll();
}

void Runner::shutdown() {
  stopAll();
  MonoTime end = std::chrono::steady_clock::now() + kShutdownWait;
  while (!idle() || workers_.running() > 0) {
    if (std::chrono::steady_clock::now() >= end) {
      log().Warn("runner: stopped with work still under way");
      return;
    }
    std::this_thread::sleep_for(kShutdownPoll);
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

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "My computer";
  std::string name(buf);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "My computer";
  return name;
}

std::string terminalError(const Error& err) {
  std::string first = err.message().substr(0, err.message().find('\n'));
  return "The terminal could not start on this machine: " + first;
}

}  // namespace varnel::runner
