// The request dispatch: decodes a "request" frame's data, applies the
// read-only rule, routes it through the thread, machine and session tiers
// and gives the one answer that safeRequest sends.
#include "internal/host/requests.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/git/places.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kReclaimed =
    "This session's worktree was removed to save space. Its branch is kept: send a message and it is made "
    "again.";
constexpr std::string_view kFolderRefused =
    "This thread's folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kNoRepo = "This session has no repository called {} on this machine.";
constexpr std::string_view kRepoRefused =
    "This repository's folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kNoAssistFolders = "This runner keeps no private folders for read-only sessions.";
constexpr std::string_view kUnknownKind = "This runner does not know that request.";
constexpr std::string_view kTooLong =
    "Varnel on {} did not finish this within {} s, so it stopped waiting for it. Try again.";

}  // namespace

const Runner::OwnedHandler& Runner::handlerOf(std::string_view kind) const {
  // The kinds of a family are answered by the family's one handler.
  auto it = handlers_.find(HandlerKind(kind));
  if (it != handlers_.end() && it->second.run) return it->second;
  // A kind of the table that no module answers waits for its feature.
  if (LookupKind(kind) != nullptr) return stand_in_;
  static const OwnedHandler unknown{std::string(kNoOwner), [](const Context&, const Ask&) {
                                      return link::Refuse(std::string(kUnknownKind));
                                    }};
  return unknown;
}

void Runner::own(std::shared_ptr<Module> module) {
  const std::string owner(module->name());
  for (auto& [kind, handler] : module->handlers()) {
    // A kind of a family is reached only through the family's handler.
    if (LookupKind(kind) == nullptr || HandlerKind(kind) != kind) {
      log().Error("runner: a request handler for a kind that no tier routes",
                  {{"kind", kind}, {"owner", owner}});
    }
    auto [it, fresh] = handlers_.try_emplace(kind, OwnedHandler{owner, std::move(handler)});
    if (!fresh && it->second.owner != kGivenHandler) {
      log().Error("runner: two handlers for one request kind; the first one answers",
                  {{"kind", kind}, {"first", it->second.owner}, {"second", owner}});
    }
  }
  modules_.push_back(std::move(module));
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
  // The private folder is made and checked on first use.
  if (Result<std::string> assist = assistDir(thread_id)) own.push_back(*assist);
  for (const std::string& d : own) {
    if (git::realPath(d) == real) return real;
  }
  return std::nullopt;
}

std::string Runner::cloneRoot() const {
  return git::cloneRoot(o_.CloneRoot, o_.Home.empty() ? HomeDir() : o_.Home);
}

Result<std::string> Runner::assistDir(const std::string& thread_id) {
  if (!assist_) return Fail(Error(std::string(kNoAssistFolders)));
  return assist_->assistDir(cloneRoot(), thread_id, o_.Home.empty() ? HomeDir() : o_.Home);
}

Response Runner::request(const Context& ctx, const Frame& f, const std::function<void(Response)>& late,
                         AfterAnswer* after) {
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
    if (row->deadline <= Duration::zero()) return h.run(ctx, Ask{f, req, "", after});
    ScopedContext limit(WithTimeout(ctx, row->deadline, clock()));
    return h.run(limit, Ask{f, req, "", after});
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
  Response r = h.run(limit, Ask{f, req, *folder, after});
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
