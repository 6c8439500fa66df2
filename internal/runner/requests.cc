// The request dispatch: decodes a "request" frame's data, applies the
// read-only rule, routes it through the thread, machine and session tiers
// and gives the one answer that safeRequest sends.
#include "internal/runner/requests.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/git/run.h"
#include "internal/runner/attachments.h"
#include "internal/runner/git_assist.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

constexpr Duration kSessionDeadline = seconds(30);
constexpr Duration kGitDeadline = seconds(80);

constexpr KindRow kKinds[] = {
    // Thread requests: a thread's running session or its handoff.
    {"steer", Tier::kThread},
    {"switch", Tier::kThread},
    {"steer_now", Tier::kThread},
    {"move_worktree", Tier::kThread},
    {"device_move_check", Tier::kThread},
    {"device_move_probe", Tier::kThread},
    {"device_move_ready", Tier::kThread},
    {"device_move_pack", Tier::kThread},
    {"device_move_unpack", Tier::kThread},
    {"device_move_left", Tier::kThread},
    {"device_move_drop", Tier::kThread},
    {"chief_pack", Tier::kThread},
    {"chief_worktree", Tier::kThread},
    {"rewind", Tier::kThread},
    {"rewind_preview", Tier::kThread},
    {"stop_task", Tier::kThread},
    {"terminal_busy", Tier::kThread},
    // Machine requests: the machine as a whole.
    {"allow", Tier::kMachine},
    {"clone", Tier::kMachine, hours(2)},
    {"places", Tier::kMachine},
    {"dirs", Tier::kMachine},
    {"repo_info", Tier::kMachine},
    {"find_repos", Tier::kMachine},
    {"worktrees", Tier::kMachine},
    {"worktrees_remove", Tier::kMachine},
    {"trash", Tier::kMachine},
    {"trash_look", Tier::kMachine},
    {"trash_empty", Tier::kMachine},
    {"graph_describe", Tier::kMachine},
    {"start_branches", Tier::kMachine},
    {"name", Tier::kMachine},
    {"accounts", Tier::kMachine},
    {"accounts_add", Tier::kMachine},
    {"session_accounts", Tier::kMachine},
    {"providers", Tier::kMachine},
    {"provider_install", Tier::kMachine},
    {"provider_update", Tier::kMachine},
    {"auth_start", Tier::kMachine},
    {"auth_state", Tier::kMachine},
    {"auth_input", Tier::kMachine},
    {"auth_cancel", Tier::kMachine},
    {"limits_read", Tier::kMachine},
    {"limits_reset", Tier::kMachine},
    {"usage_source", Tier::kMachine},
    {"mcp_import", Tier::kMachine},
    {"mcp_test", Tier::kMachine},
    {"shell", Tier::kMachine},
    {"shell_busy", Tier::kMachine},
    {"remote_status", Tier::kMachine},
    {"live", Tier::kMachine},
    {"screen", Tier::kMachine},
    {"port_shares", Tier::kMachine},
    {"skills_list", Tier::kMachine},
    {"skills_install", Tier::kMachine},
    {"skills_remove", Tier::kMachine},
    {"next_prompts", Tier::kMachine},
    {"remote_exec", Tier::kMachine},
    {"remote_read", Tier::kMachine},
    {"remote_write", Tier::kMachine},
    {"remote_cancel", Tier::kMachine},
    {"import_list", Tier::kMachine},
    {"import_read", Tier::kMachine},
    {"devices", Tier::kMachine},
    {"artifact_send", Tier::kMachine},
    {"deploy_logs", Tier::kMachine},
    {"deploy_containers", Tier::kMachine},
    // Session requests: a session's folder, after the folder checks.
    {"diff", Tier::kSession, kSessionDeadline},
    {"status", Tier::kSession, kSessionDeadline},
    {"commit", Tier::kSession, kGitDeadline},
    {"push", Tier::kSession, kGitDeadline},
    {"merge", Tier::kSession, kGitDeadline},
    {"pull", Tier::kSession, kGitDeadline},
    {"commit_message", Tier::kSession, kGitDeadline},
    {"files", Tier::kSession, kSessionDeadline},
    {"file_list", Tier::kSession, kSessionDeadline},
    {"search", Tier::kSession, kSessionDeadline},
    {"branches", Tier::kSession, kSessionDeadline},
    {"checkout", Tier::kSession, kSessionDeadline},
    {"commits", Tier::kSession, kSessionDeadline},
    {"review_diff", Tier::kSession, kSessionDeadline},
    {"secret", Tier::kSession, kSessionDeadline},
    {"actions", Tier::kSession, kSessionDeadline},
    {"run_action", Tier::kSession, kSessionDeadline},
    {"servers", Tier::kSession, kSessionDeadline},
    {"file_raw", Tier::kSession, kSessionDeadline},
    {"terminal", Tier::kSession, kSessionDeadline},
    {"save_plan", Tier::kSession, kSessionDeadline},
    {"side_chat", Tier::kSession, seconds(170)},
    {"tool_image", Tier::kSession, kSessionDeadline},
    {"write_file", Tier::kSession, kSessionDeadline},
    {"frame_shot", Tier::kSession, seconds(60)},
};

// Every kind that begins with this goes to the handoff handler.
constexpr std::string_view kDeviceMove = "device_move_";
constexpr KindRow kDeviceMoveRow{kDeviceMove, Tier::kThread};

constexpr std::string_view kReadOnlyKinds[] = {"files",  "file_raw",      "tool_image", "file_list",
                                               "search", "terminal_busy", "stop_task"};

constexpr std::string_view kReclaimed =
    "This session's worktree was removed to save space. Its branch is kept: send a message and it is made "
    "again.";
constexpr std::string_view kFolderRefused =
    "This thread's folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kNoRepo = "This session has no repository called {} on this machine.";
constexpr std::string_view kRepoRefused =
    "This repository's folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kUnknownKind = "This runner does not know that request.";
constexpr std::string_view kTooLong =
    "Varnel on {} did not finish this within {} s, so it stopped waiting for it. Try again.";

}  // namespace

std::span<const KindRow> RequestKinds() { return kKinds; }

const KindRow* LookupKind(std::string_view kind) {
  for (const KindRow& r : kKinds) {
    if (r.kind == kind) return &r;
  }
  if (kind.starts_with(kDeviceMove)) return &kDeviceMoveRow;
  return nullptr;
}

bool ReadOnlyKind(std::string_view kind) {
  return std::find(std::begin(kReadOnlyKinds), std::end(kReadOnlyKinds), kind) != std::end(kReadOnlyKinds);
}

const Runner::OwnedHandler& Runner::handlerOf(std::string_view kind) const {
  // One handoff handler answers every kind of its prefix.
  auto it = handlers_.find(kind.starts_with(kDeviceMove) ? kDeviceMove : kind);
  if (it != handlers_.end() && it->second.run) return it->second;
  static const OwnedHandler unknown{std::string(kNoOwner), [](const Context&, const Ask&) {
                                      return link::Refuse(std::string(kUnknownKind));
                                    }};
  return unknown;
}

void Runner::own(std::string_view owner, Handlers handlers) {
  for (auto& [kind, handler] : handlers) {
    if (LookupKind(kind) == nullptr) {
      log().Error("runner: a request handler for a kind that no tier routes",
                  {{"kind", kind}, {"owner", std::string(owner)}});
    }
    auto [it, fresh] = handlers_.try_emplace(kind, OwnedHandler{std::string(owner), std::move(handler)});
    if (!fresh && it->second.owner != kGivenHandler) {
      log().Error("runner: two handlers for one request kind; the first one answers",
                  {{"kind", kind}, {"first", it->second.owner}, {"second", std::string(owner)}});
    }
  }
}

void Runner::standIn(std::string_view kind, Handler handler) {
  handlers_.try_emplace(std::string(kind), OwnedHandler{std::string(kStandIn), std::move(handler)});
}

bool Runner::isReadOnly(const std::string& thread_id) {
  if (o_.Sessions && o_.Sessions->readOnly(thread_id)) return true;
  if (!o_.StateStore) return false;
  std::optional<ProjectSession> p = o_.StateStore->project(thread_id);
  return p && p->read_only;
}

std::optional<std::string> Runner::allowedFor(const std::string& thread_id, const std::string& folder) {
  if (std::optional<std::string> real = allowed(folder)) return real;
  if (thread_id.empty() || !isReadOnly(thread_id)) return std::nullopt;
  std::optional<std::string> real = git::realPath(folder);
  if (!real) return std::nullopt;
  // A read-only session also works in its side-chat folder or its private
  // folder, which lie outside the allowed folders.
  std::vector<std::string> own;
  if (o_.StateStore) {
    std::optional<ProjectSession> p = o_.StateStore->project(thread_id);
    if (p && !p->side_dir.empty()) own.push_back(p->side_dir);
  }
  std::string root = cloneRoot();
  // The private folder is made and checked on first use.
  if (Result<std::string> assist = assistDir(root, thread_id, o_.Home.empty() ? HomeDir() : o_.Home)) {
    own.push_back(*assist);
  }
  for (const std::string& d : own) {
    if (git::realPath(d) == real) return real;
  }
  return std::nullopt;
}

std::string Runner::cloneRoot() const {
  if (!o_.CloneRoot.empty()) return o_.CloneRoot;
  std::string home = o_.Home.empty() ? HomeDir() : o_.Home;
  return home.empty() ? "" : home + "/Varnel";
}

Response Runner::request(const Context& ctx, const Frame& f, const std::function<void(Response)>& late) {
  Result<Request> decoded = link::DecodeRequest(f.data);
  if (!decoded) return link::Refuse(std::string(kRequestUnreadable));
  const Request& req = *decoded;
  if (!f.thread_id.empty() && !ReadOnlyKind(req.kind) && isReadOnly(f.thread_id)) {
    return link::Refuse(std::string(kOnlyReads));
  }
  const KindRow* row = LookupKind(req.kind);
  if (row != nullptr && row->tier != Tier::kSession) {
    const OwnedHandler& h = handlerOf(req.kind);
    if (o_.OnRequestOwner) o_.OnRequestOwner(f, h.owner);
    if (row->deadline <= Duration::zero()) return h.run(ctx, Ask{f, req, ""});
    ScopedContext limit(WithTimeout(ctx, row->deadline, clock()));
    return h.run(limit, Ask{f, req, ""});
  }

  if (!f.thread_id.empty() && o_.StateStore && o_.StateStore->reclaimed(f.thread_id)) {
    return link::Refuse(std::string(kReclaimed));
  }
  std::optional<std::string> folder = allowedFor(f.thread_id, req.work_dir);
  if (!folder) return link::Refuse(std::string(kFolderRefused));
  if (!req.repo.empty()) {
    std::optional<std::string> dir = repoDir(f.thread_id, req.repo);
    if (!dir) return link::Refuse(fmt::format(fmt::runtime(kNoRepo), Quote(req.repo)));
    folder = allowed(*dir);
    if (!folder) return link::Refuse(std::string(kRepoRefused));
  }
  if (row == nullptr) return link::Refuse(std::string(kUnknownKind));

  ScopedContext limit(WithTimeout(ctx, row->deadline, clock()));
  // A handler that overstays its deadline is answered here at the deadline;
  // what it returns later is then dropped by the caller's once-only rule.
  const Context& lc = limit;
  StopFunc stop =
      lc.AfterFunc([this, lc, late, secs = std::chrono::duration_cast<seconds>(row->deadline).count()] {
        Status err = lc.Err();
        if (!err && Is(err.error(), kErrDeadlineExceeded)) {
          late(link::Refuse(fmt::format(fmt::runtime(kTooLong), o_.Name, secs)));
        }
      });
  const OwnedHandler& h = handlerOf(req.kind);
  if (o_.OnRequestOwner) o_.OnRequestOwner(f, h.owner);
  Response r = h.run(limit, Ask{f, req, *folder});
  (void)stop();  // false only when the deadline's answer already went out
  return r;
}

std::optional<std::string> Runner::repoDir(const std::string& thread_id, const std::string& name) {
  if (o_.Sessions) {
    std::map<std::string, std::string> live = o_.Sessions->repoDirs(thread_id);
    auto it = live.find(name);
    if (it != live.end()) return it->second;
  }
  if (!o_.StateStore) return std::nullopt;
  std::optional<ProjectSession> p = o_.StateStore->project(thread_id);
  if (!p || !p->repos) return std::nullopt;
  auto it = p->repos->find(name);
  if (it == p->repos->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace varnel::runner
