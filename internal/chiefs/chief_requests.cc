// The chief chat's requests: packing its conversation for the hub, and the
// job worktrees its agent asks for, which last until the next packing.
#include <fmt/format.h>

#include "internal/chiefpkg/chief.h"
#include "internal/chiefs/chiefs.h"
#include "internal/devicemove/hub.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/host/reasons.h"
#include "internal/host/requests.h"
#include "internal/net/http.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kSayWhichChat = "Say which chat.";
// Also the answer when a known kind arrives without its details.
constexpr std::string_view kUnknownRequest = "This request is not one Varnel knows.";
constexpr std::string_view kNotStarted = "This chat has not started on this device yet.";
constexpr std::string_view kFolderRefused = "Varnel may not use this chat's folder here any more.";
constexpr std::string_view kNameBase = "Name a base branch, such as main.";
constexpr std::string_view kNotRemoved = "runner: a job worktree could not be removed";
constexpr Duration kUploadTime = minutes(10);
// Covers the fetch and the making of the worktree together, not each of them.
constexpr Duration kGitTime = seconds(120);
// Given to each worktree anew, so a slow removal does not use up the time of the next.
constexpr Duration kRemoveTime = seconds(60);

}  // namespace

// Answers both request kinds registered in handlers(). Whatever is not chief_pack is taken for a
// worktree request, so a third kind sent here would need its own branch.
Response Chiefs::chiefRequest(const Context& ctx, const Ask& a) {
  const std::string& thread_id = a.frame.thread_id;
  if (thread_id.empty()) return link::Refuse(std::string(kSayWhichChat));
  if (a.req.kind == "chief_pack") {
    Result<std::optional<link::ChiefPack>> ask = link::DecodeSub<link::ChiefPack>(a.req.chief_pack);
    // Decoding has two ways to fail: details that cannot be read, and details that are absent.
    // They get different answers.
    if (!ask) return link::Refuse(std::string(kRequestUnreadable));
    if (!*ask) return link::Refuse(std::string(kUnknownRequest));
    return AnswerOr(chiefPack(ctx, thread_id, a.req.work_dir, **ask));
  }
  Result<std::optional<link::ChiefWorktreeAsk>> ask =
      link::DecodeSub<link::ChiefWorktreeAsk>(a.req.chief_worktree);
  if (!ask) return link::Refuse(std::string(kRequestUnreadable));
  if (!*ask) return link::Refuse(std::string(kUnknownRequest));
  return AnswerOr(chiefWorktree(ctx, thread_id, a.req.work_dir, **ask));
}

Result<link::ChiefPacked> Chiefs::chiefPack(const Context& ctx, const std::string& thread_id,
                                            const std::string& work_dir, const link::ChiefPack& ask) {
  // The job worktrees go whatever becomes of the packing.
  dropJobs(ctx, thread_id);
  // Checked before anything is packed, because the machine token is sent to this address below.
  // TRY returns the error to the caller at once.
  const std::string address = TRY(chiefpkg::chiefPath(p_.hub_url, ask.path));
  chiefpkg::Packed packed = TRY(chiefpkg::packChief(*machine_, ask.provider, ask.account, ask.session_id,
                                                    chatDir(thread_id, work_dir)));
  // Taken now because the package is moved into the request below and its size could not be relied
  // on afterwards. The digest is needed twice, so the header gets a copy and the answer gets the
  // original.
  const int64_t size = static_cast<int64_t>(packed.package.size());
  // max_body limits the hub's answer, not the package being sent.
  const net::HttpClient client({.timeout = kUploadTime, .max_body = devicemove::kAnswerRead});
  Result<net::HttpResponse> put =
      client.Do(ctx, net::HttpRequest{.method = "PUT",
                                      .url = address,
                                      .headers = {{"Content-Type", "application/zstd"},
                                                  {"Authorization", "Bearer " + p_.token},
                                                  {"X-Varnel-Sha256", packed.sha256}},
                                      .body = std::move(packed.package)});
  if (!put) return Fail(put.error());
  if (put->status != 200 && put->status != 204)
    return Fail(Error(devicemove::hubAnswered(put->status, put->body)));
  return link::ChiefPacked{.seq = ask.seq, .sha256 = std::move(packed.sha256), .size = size};
}

// Goes from cheap checks to costly steps: folder, permission, names and clone are settled before
// git touches the network. A refusal up to that point leaves nothing behind.
Result<link::ChiefWorktree> Chiefs::chiefWorktree(const Context& ctx, const std::string& thread_id,
                                                  const std::string& work_dir,
                                                  const link::ChiefWorktreeAsk& ask) {
  const std::string chat = chatDir(thread_id, work_dir);
  if (chat.empty()) return Fail(Error(std::string(kNotStarted)));
  // With no allowed_for set, the folder is refused, not let through.
  if (!p_.allowed_for || !p_.allowed_for(thread_id, chat)) return Fail(Error(std::string(kFolderRefused)));
  // Both names become git arguments below, so they are checked before the first command is built.
  if (!chiefpkg::jobBranchOK(ask.branch) || !chiefpkg::baseBranchOK(ask.base))
    return Fail(Error(std::string(kNameBase)));
  const std::string clone = TRY(chiefpkg::chiefClone(chat, ask.repo));
  ScopedContext limit(WithTimeout(ctx, kGitTime, host_.clock()));
  // Refreshes origin/<base>, which the new worktree starts from; without it the job would begin at
  // whatever was fetched last. The "--" keeps the base from being read as an option.
  git::Output fetched =
      git::gitInput(limit, clone, git::kNetVars, {}, {"fetch", "--quiet", "origin", "--", ask.base});
  if (!fetched.ok())
    return Failf("origin/{} could not be fetched: {}", ask.base, firstLine(git::gitSays(*fetched.err)));
  // The folder is named after the branch: chief/fix gives fix, or fix-2 when fix is taken.
  const std::string folder = TRY(chiefpkg::jobDir(chat, git::shortID(thread_id), ask.branch));
  // -b creates the branch, so git refuses when the clone already has one of that name.
  git::Output made = git::gitRun(
      limit, clone, {"worktree", "add", "--quiet", "-b", ask.branch, folder, "origin/" + ask.base});
  if (!made.ok()) return Failf("the job worktree could not be made: {}", firstLine(git::gitSays(*made.err)));
  {
    // Recorded only once git has made the worktree, so dropJobs has no entry for a failed attempt.
    // The lock covers the map alone, not the git commands above.
    MutexLock lock(mu_);
    jobs_[thread_id].push_back(chiefJob{.clone = clone, .dir = folder});
  }
  return link::ChiefWorktree{.dir = folder, .branch = ask.branch};
}

// Takes the thread's whole list out under the lock and runs git after releasing it, so a slow
// removal does not hold up other threads. A job added meanwhile starts a new list and waits for
// the next packing. With no jobs the loop does nothing.
void Chiefs::dropJobs(const Context& ctx, const std::string& thread_id) {
  std::vector<chiefJob> jobs;
  {
    MutexLock lock(mu_);
    auto node = jobs_.extract(thread_id);
    if (node) jobs = std::move(node.mapped());
  }
  for (const chiefJob& job : jobs) {
    ScopedContext limit(WithTimeout(ctx, kRemoveTime, host_.clock()));
    // --force removes a worktree even with uncommitted changes in it. The job's branch and its
    // commits stay in the clone.
    git::Output removed = git::gitRun(limit, job.clone, {"worktree", "remove", "--force", job.dir});
    // A failure is logged and the loop goes on, so one stuck folder does not keep the others or
    // stop the packing.
    if (!removed.ok()) {
      host_.log().Warn(std::string(kNotRemoved),
                       {{"thread", thread_id}, {"dir", job.dir}, {"err", removed.err->error()}});
    }
  }
}

}  // namespace varnel::runner
