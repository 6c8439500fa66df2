/*
 * Takes a downloaded update from zip to installed bundle and starts the process that finishes the
 * change. Stage unpacks it next to the running bundle, Prepare checks and restamps what was
 * unpacked, Swap exchanges the two bundles by rename, and StartHelper passes a Handoff by file to
 * a program inside the old bundle. That order matters: Prepare and Swap take the path Stage gave,
 * and the helper's path is built from where Swap put the old bundle. The steps share nothing in
 * memory, only the files on disk. Start stands apart: it runs a program and lets a detached thread
 * record its end for whoever holds the Started.
 */
#include "desktop/internal/update/install.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/internal/profile/profile.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"

namespace varnel::desktop::update {
namespace fs = std::filesystem;
namespace {

constexpr char kStagePrefix[] = ".Varnel-update-";
constexpr char kHandoffFile[] = "handoff.json";
// Counts for each run of a tool, so the three steps of Restamp may take fifteen minutes together.
constexpr Duration kToolLimit = minutes(5);

std::string sysText(int err) { return std::strerror(err); }

// The bundle's name without ".app".
std::string stem(const std::string& bundle) {
  std::string name = fs::path(bundle).filename().string();
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

// Runs a tool with its output gathered; the error names the tool, the run's
// error and the output.
Result<std::string> tool(const std::vector<std::string>& argv) {
  ScopedContext ctx(WithTimeout(Context::Background(), kToolLimit));
  auto out = Run(ctx, {.argv = argv, .pipe_stdout = true});
  if (!out) return Fail(out.error());
  std::string both = out->out + out->err;
  // The status comes first and the output after a newline; Restamp and CheckSignature cut the
  // message at the first newline, so this layout must stay.
  if (!out->status.Ok()) return Fail(Error(out->status.String() + "\n" + both));
  return both;
}

}  // namespace

std::string Handoff::HelperPath() const {
  // Built from `old`, since `app` holds the new bundle after the swap. `helper` has to be
  // relative: joining an absolute path would drop `old` altogether.
  if (!helper.empty()) return (fs::path(old) / helper).string();
  return (fs::path(old) / "Contents" / "MacOS" / program).string();
}

void Marker::Write(std::string_view version) const {
  // A core that no helper started has no marker path, and nothing is written.
  if (path.empty()) return;
  (void)WriteFileAtomic(path, version, {.mode = 0600});
}

Marker TakeMarker() {
  // An unset variable and an empty one both give a marker that was not asked for. The value is
  // copied before unsetenv, which may invalidate the pointer; a second call finds nothing.
  const char* v = ::getenv(kMarkerVar);
  Marker m{.path = v ? v : ""};
  ::unsetenv(kMarkerVar);
  return m;
}

std::vector<std::string> WithoutMarker(std::vector<std::string> env) {
  // The "=" is part of the match, so a variable whose name merely begins the same way stays.
  // Repeated entries all go.
  std::erase_if(env, [](const std::string& e) { return e.starts_with(std::string(kMarkerVar) + "="); });
  return env;
}

Result<std::string> Stage(const std::string& download, const std::string& bundle) {
  // Staging shares the bundle's parent folder so that Swap can rename across: rename fails between
  // file systems.
  const std::string beside = fs::path(bundle).parent_path().string();
  std::string tmpl = beside + "/" + kStagePrefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so `tmpl` holds the real folder name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Wrap(Error(sysText(errno)), fmt::format("Varnel cannot write beside itself ({})", beside)));
  }
  const std::string staging = tmpl;
  // Cleanup for the failure paths; the error code keeps a failed removal from throwing over the
  // error being returned.
  auto remove = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (auto st = Unzip(download, staging); !st) {
    remove();
    return Fail(st.error());
  }
  std::vector<std::string> apps;
  std::error_code ec;
  // A folder that cannot be opened yields no entries and so ends in the "one app" error below.
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    std::error_code kind;
    // symlink_status does not follow links, so a link named X.app is not counted as an app. Other
    // files beside the app are ignored.
    if (e.path().filename().string().ends_with(".app") &&
        e.symlink_status(kind).type() == fs::file_type::directory) {
      apps.push_back(e.path().string());
    }
  }
  if (apps.size() != 1) {
    remove();
    return Failf("the update does not hold one app");
  }
  struct stat st;
  if (::lstat((apps[0] + "/Contents/MacOS").c_str(), &st) != 0) {
    remove();
    return Failf("the update's app has no program");
  }
  // On success the staging folder stays, because the app lies in it; Swap removes it after the
  // move.
  return apps[0];
}

Result<std::string> Swap(const std::string& staged, const std::string& bundle) {
  const fs::path dir = fs::path(bundle).parent_path();
  // The clock's nanoseconds keep the name apart from bundles set aside earlier; rename would fail
  // on a folder that has content.
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const std::string old = (dir / fmt::format(".{}-old-{}.app", stem(bundle), n)).string();
  if (::rename(bundle.c_str(), old.c_str()) != 0) {
    return Fail(Wrap(Error(sysText(errno)), "the running app could not be moved aside"));
  }
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    // Saved now, because the rename that puts the old bundle back may overwrite errno.
    const int err = errno;
    (void)::rename(old.c_str(), bundle.c_str());
    return Fail(Wrap(Error(sysText(err)), "the new app could not be moved into place"));
  }
  // Only an empty staging folder goes.
  (void)::rmdir(fs::path(staged).parent_path().c_str());
  return old;
}

Status Restamp(const std::string& bundle, const std::string& id, const std::string& name,
               const SignTools& tools) {
  const std::string plist = bundle + "/Contents/Info.plist";
  // Signing comes last: the signature covers Info.plist, so an edit after it would break it. The
  // identity "-" makes an ad-hoc signature.
  const std::vector<std::vector<std::string>> steps = {
      {tools.plutil, "-replace", "CFBundleIdentifier", "-string", id, plist},
      {tools.plutil, "-replace", "CFBundleDisplayName", "-string", name, plist},
      {tools.codesign, "--force", "--deep", "--sign", "-", bundle},
  };
  // The first failure ends the run and leaves the earlier edits in the bundle.
  for (const auto& argv : steps) {
    auto out = tool(argv);
    if (!out) {
      // The tool's error text holds its status, then its output.
      const std::string& msg = out.error().message();
      // "exit status 1\nno such file" from plutil becomes "plutil: exit status 1: no such file".
      const size_t nl = msg.find('\n');
      const std::string status = nl == std::string::npos ? msg : msg.substr(0, nl);
      const std::string output = nl == std::string::npos ? "" : msg.substr(nl + 1);
      return Failf("{}: {}: {}", fs::path(argv[0]).filename().string(), status, TrimSpace(output));
    }
  }
  return OkStatus();
}

Status CheckSignature(const std::string& bundle, const SignTools& tools) {
  auto out = tool({tools.codesign, "--verify", "--deep", "--strict", bundle});
  if (out) return OkStatus();
  const std::string& msg = out.error().message();
  const size_t nl = msg.find('\n');
  // Without a newline there was no tool output, so the whole message is shown instead.
  const std::string output = nl == std::string::npos ? msg : msg.substr(nl + 1);
  return Failf("the new app's signature is not valid: {}", TrimSpace(output));
}

Status Prepare(const std::string& staged, const PrepareFor& p) {
  // The app as it came is checked before anything restamps it: an ad-hoc
  // signature made here would pass whatever was unpacked.
  TRY(CheckSignature(staged, p.tools));
  // Only a named profile is restamped. The identifier is read after this, so it is the restamped
  // one that must equal running_id.
  if (!p.name.empty()) TRY(Restamp(staged, p.app_id, p.title, p.tools));
  auto plist = ReadFile(staged + "/Contents/Info.plist", 1 << 20);
  if (!plist) return Failf("the new app has no Info.plist");
  const std::string id = profile::BundleIDIn(*plist);
  if (!p.running_id.empty() && id != p.running_id) {
    return Failf("the new app is {}, not this app ({})", Quote(id), Quote(p.running_id));
  }
  // What will run is checked as it now is.
  if (!p.name.empty()) TRY(CheckSignature(staged, p.tools));
  return OkStatus();
}

std::pair<std::string, Status> WriteHandoff(const std::string& dir, const Handoff& h) {
  const std::string path = dir + "/" + kHandoffFile;
  if (auto st = MakeDirs(dir, 0700); !st) return {path, st};
  return {path, WriteFileAtomic(path, EncodeJson(h), {.mode = 0600})};
}

Result<Handoff> ReadHandoff(const std::string& path) {
  auto text = ReadFile(path, 1 << 20);
  // A file that cannot be read stays; one that was read is unlinked before decoding, so a handoff
  // serves once.
  if (!text) return Fail(text.error());
  (void)::unlink(path.c_str());
  return DecodeJson<Handoff>(*text);
}

Status StartHelper(const std::string& dir, const Handoff& h) {
  auto [path, written] = WriteHandoff(dir, h);
  if (!written) return written;
  // The file leaves out `env`, so the environment reaches the helper as its own, without a marker
  // meant for this process.
  auto started = StartLetGo({.argv = {h.HelperPath(), kFinishFlag, path}, .env = WithoutMarker(h.env)});
  if (!started) {
    (void)::unlink(path.c_str());
    return Fail(Wrap(started.error(), "the update's helper could not start"));
  }
  return OkStatus();
}

// Shared by the waiting thread and the Started, so either may outlive the other. `result` is set
// before `done` closes.
struct Started::End {
  Mutex mu;
  std::optional<Status> result VARNEL_GUARDED_BY(mu);
  Latch done;
};

std::optional<Status> Started::WaitEnd(const Context& ctx) const {
  // Once `done` is closed the result is there, so nullopt here can only mean that ctx ended first.
  if (!ended->done.Wait(ctx)) return std::nullopt;
  return EndNow();
}

std::optional<Status> Started::EndNow() const {
  MutexLock lock(ended->mu);
  return ended->result;
}

Result<Started> Start(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::shared_ptr<Process> p =
      TRY(Process::Start(Context::Background(),
                         {.argv = argv, .env = env, .group = ProcessGroup::kNewSession, .error_tail = 0}));
  auto end = std::make_shared<Started::End>();
  // std::thread throws when the system cannot give a thread. Nobody would then wait for the
  // program, so its group is killed and the start fails.
  try {
    // The only reader of the process's end; once it reaped the process,
    // dropping the Process kills nothing.
    std::thread([p, end] {
      auto st = p->Wait();
      Status result = OkStatus();
      if (!st)
        result = Fail(st.error());
      else if (!st->Ok())
        result = Failf("{}", st->String());
      {
        // Stored before Close: a waiter that woke earlier would read an empty result.
        MutexLock lock(end->mu);
        end->result = result;
      }
      end->done.Close();
    }).detach();
  } catch (const std::system_error& e) {
    p->KillGroup();
    return Failf("exec {}: {}", program, e.what());
  }
  // The thread holds the Process until its Wait returned. After that the lock gives null and
  // `kill` does nothing, so it cannot hit a process that reused the id.
  std::weak_ptr<Process> weak = p;
  return Started{.ended = end, .kill = [weak] {
                   if (auto q = weak.lock()) q->KillGroup();
                 }};
}

}  // namespace varnel::desktop::update
