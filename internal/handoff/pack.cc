// The sending device's main step: the session stopped, checked again and
// packed, sealed to the receiving device's key and sent up in parts.
#include <fmt/format.h>

#include "internal/devicemove/hub.h"
#include "internal/handoff/handoff.h"

namespace varnel::handoff {

namespace {

// How long a pack waits for the session's agent to end before it goes on.
constexpr Duration kStopWait = seconds(15);

}  // namespace

// Every refusal found here returns before packSession is called, so a session that fails a check
// sends nothing. The session's shape is read first, then the agent is stopped, and only then are
// the files listed.
Result<devicemove::DeviceMovePacked> Handoff::devicePack(const Context& ctx, const std::string& thread_id,
                                                         const std::string& work_dir,
                                                         const DeviceMove& move) {
  if (move.key.empty()) return Fail(Error(std::string(devicemove::kNoKey)));
  moveShape shape = TRY(moveShapeOf(ctx, thread_id, work_dir));
  // Stopping comes before repoCheck so that the lists describe what the agent left. The result is
  // dropped on purpose: after the wait the pack goes on whether or not the agent ended.
  if (p_.threads && p_.threads->isAlive(thread_id)) (void)p_.threads->stopWithin(thread_id, kStopWait);
  devicemove::PackRequest req{.move_id = move.move_id,
                              .key = move.key,
                              .upload = move.upload,
                              .to_name = move.to_name,
                              .provider = move.provider,
                              .session_id = move.session_id,
                              .tips = move.tips,
                              .clone_root = cloneRoot()};
  req.man.from_os = osName();
  req.man.from_home = homeDir();
  req.man.from_dir = shape.dir;
  req.man.session = shape.session;
  req.man.sub = shape.sub;
  // One repository without a name is a session in a plain folder; a project with a single
  // repository has a name and is not treated as single.
  const bool single = shape.repos.size() == 1 && shape.repos.front().Name.empty();
  for (const moveRepo& repo : shape.repos) {
    RepoChecked c = repoCheck(ctx, repo, single);
    // One refused repository ends the whole pack, even if the ones before it passed.
    if (!c.record.refused.empty()) return Fail(Error(c.record.refused));
    req.repos.push_back(devicemove::RepoFacts{.name = repo.Name,
                                              .display = repo.displayName(),
                                              .top = repo.Top,
                                              .base = repo.Base,
                                              .branch = c.record.branch,
                                              .remote = c.record.remote,
                                              .files = std::move(c.work.files),
                                              .deleted = std::move(c.work.deleted),
                                              .changed = static_cast<int>(c.record.changed.size())});
  }
  for (const SessionFileInfo& f : sessionFiles(shape)) req.root.push_back({.rel = f.rel, .abs = f.abs});
  req.conversation = devicemove::conversationFiles(*this, move.provider, move.account, move.session_id);
  // Holds its own copy of the thread id, and does nothing when no progress callback was set.
  auto progress = [this, thread_id](const std::string& text) {
    if (p_.progress) p_.progress(thread_id, text);
  };
  // The key source can be replaced through p_.ephemeral; NewKey is used when it is empty. TRY
  // returns on failure, so the log line below is written only for a finished upload.
  devicemove::DeviceMovePacked packed = TRY(devicemove::packSession(
      ctx, req, devicemove::Hub{.url = p_.hub_url, .token = p_.token}, progress, host_.clock(),
      p_.ephemeral ? p_.ephemeral : devicemove::KeySource(devicemove::NewKey)));
  host_.log().Info(
      "runner: sent a session to another device",
      {{"thread", thread_id}, {"bytes", packed.bytes}, {"repos", static_cast<int64_t>(req.repos.size())}});
  return packed;
}

}  // namespace varnel::handoff
