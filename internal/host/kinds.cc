// The request table: every kind the dispatch routes, its tier, its deadline
// and, for the handoff's kinds, the family whose handler answers them; and
// the kinds a read-only session may ask for.
#include <algorithm>

#include "internal/host/requests.h"

namespace varnel::runner {

namespace {

// Shared by most session rows; side_chat (170 seconds) and frame_shot (60 seconds) set their own
// limits in the table.
constexpr Duration kSessionDeadline = seconds(30);
// Used by commit, push, merge, pull and commit_message, so a change here moves all five, while
// status and diff stay on the shorter limit.
constexpr Duration kGitDeadline = seconds(80);

constexpr std::string_view kMove = kDeviceMovePrefix;

// The fields stand in the order kind, tier, deadline, family; the handoff rows write {} for the
// deadline to reach the family behind it. A kind should appear once, since LookupKind returns the
// first match and a second row would never be found. A new kind that read-only sessions may use
// also needs an entry in kReadOnlyKinds.
constexpr KindRow kKinds[] = {
    // Thread requests: a thread's running session or its handoff.
    {"steer", Tier::kThread},
    {"switch", Tier::kThread},
    {"steer_now", Tier::kThread},
    {"move_worktree", Tier::kThread},
    {"device_move_check", Tier::kThread, {}, kMove},
    {"device_move_probe", Tier::kThread, {}, kMove},
    {"device_move_ready", Tier::kThread, {}, kMove},
    {"device_move_pack", Tier::kThread, {}, kMove},
    {"device_move_unpack", Tier::kThread, {}, kMove},
    {"device_move_left", Tier::kThread, {}, kMove},
    {"device_move_drop", Tier::kThread, {}, kMove},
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

// Answers for a kind that begins with the prefix but has no row above. Its kind field holds the
// prefix, not the name that was asked for, so a caller that needs the full name must keep it.
constexpr KindRow kDeviceMoveRow{kDeviceMovePrefix, Tier::kThread, {}, kMove};

// An allow list: a kind missing here, a newly added one included, does not count as read-only. It
// crosses tiers: terminal_busy and stop_task are thread requests, the other five session requests.
constexpr std::string_view kReadOnlyKinds[] = {"files",  "file_raw",      "tool_image", "file_list",
                                               "search", "terminal_busy", "stop_task"};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run;
// kDeviceMoveRow is not in it.
std::span<const KindRow> RequestKinds() { return kKinds; }

const KindRow* LookupKind(std::string_view kind) {
  for (const KindRow& r : kKinds) {
    if (r.kind == kind) return &r;
  }
  // Tried only after the exact rows, so a listed kind keeps the tier and deadline of its own row.
  if (kind.starts_with(kDeviceMovePrefix)) return &kDeviceMoveRow;
  return nullptr;
}

// "steer" has a row without a family and gives "steer", "device_move_pack" gives the family's
// prefix, and an unknown kind comes back unchanged. Without a family the result views the caller's
// text, which must outlive it.
std::string_view HandlerKind(std::string_view kind) {
  const KindRow* row = LookupKind(kind);
  return row != nullptr && !row->family.empty() ? row->family : kind;
}

bool ReadOnlyKind(std::string_view kind) {
  // Whole names are compared, so the device move prefix lets nothing through here.
  return std::find(std::begin(kReadOnlyKinds), std::end(kReadOnlyKinds), kind) != std::end(kReadOnlyKinds);
}

}  // namespace varnel::runner
