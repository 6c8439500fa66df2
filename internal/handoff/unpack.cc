// The receiving device's last step: the package taken in with the key the
// ready made, placed in worktrees of the local clones, and the thread
// handed over to this device. What it made stays undoable by a drop until
// the session is first used here.
#include <fmt/format.h>

#include "internal/base/scope.h"
#include "internal/devicemove/arrive.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/unpack.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/handoff/handoff.h"

namespace varnel::handoff {

namespace {

constexpr std::string_view kNotInProject = "The repository {} is not in the project any more.";
constexpr std::string_view kNothing = "There is nothing to hand off.";
constexpr std::string_view kNoClone = "{} is not on this device. Try again: Varnel clones it first.";

// What the arrival asks of the runner, for one thread's unpack.
class Arriving : public devicemove::UnpackHost {
 public:
  Arriving(const HandoffParts& parts, const devicemove::ConversationHost& conv, std::string thread_id,
           std::function<void(const devicemove::arrival&)> forget)
      : p_(parts), conv_(conv), thread_(std::move(thread_id)), forget_(std::move(forget)) {}

  void progress(const std::string& text) override {
    if (p_.progress) p_.progress(thread_, text);
  }
  void submodules(const Context& ctx, const std::string& dir) override {
    if (p_.submodules) p_.submodules(ctx, thread_, dir);
  }
  std::function<void()> lockClone(const Context& ctx, const std::string& clone) override {
    if (!p_.locks) return nullptr;
    Result<git::Release> r = p_.locks->lockCtx(ctx, clone);
    return r ? *r : nullptr;
  }
  void forget(const devicemove::arrival& a) override { forget_(a); }
  const devicemove::ConversationHost& conversations() const override { return conv_; }

 private:
  const HandoffParts& p_;
  const devicemove::ConversationHost& conv_;
  const std::string thread_;
  const std::function<void(const devicemove::arrival&)> forget_;
};

}  // namespace

void Handoff::forgetArrival(const devicemove::arrival& a) {
  if (!p_.state || a.dir.empty()) return;
  if (p_.state->dirOf(a.thread) == a.dir) p_.state->forgetThread(a.thread);
}

Result<devicemove::Placing> Handoff::placesFor(const std::string& thread_id, const DeviceMove& move,
                                               const devicemove::manifest& man) {
  devicemove::Placing out{.thread_id = thread_id,
                          .project = move.project.has_value(),
                          .one = move.one,
                          .move = {.provider = move.provider,
                                   .session_id = move.session_id,
                                   .to_provider = move.to_provider,
                                   .to_account = move.to_account},
                          .to_name = move.to_name};
  const std::vector<Wanted> want = wanted(move);
  std::vector<ProjectRepo> repos;  // the move's repository of each place
  const std::string short_id = git::shortID(thread_id);
  if (move.project) {
    out.workspace = TRY(workspace(*move.project, true));
    out.session = devicemove::freeDir(out.workspace + "/.sessions/" + short_id);
  }
  for (const devicemove::manifestRepo& m : man.repos) {
    const Wanted* w = nullptr;
    if (!move.project) {
      if (!want.empty()) w = &want.front();
    } else {
      for (const Wanted& c : want) {
        if (c.name == m.name) {
          w = &c;
          break;
        }
      }
    }
    if (!w) return Failf(fmt::runtime(kNotInProject), m.name);
    out.places.push_back(devicemove::placeRepo{.man = m, .name = w->repo.name, .branch = m.branch});
    repos.push_back(w->repo);
  }
  if (out.places.empty()) return Failf("{}", kNothing);
  for (size_t i = 0; i < out.places.size(); ++i) {
    devicemove::placeRepo& place = out.places[i];
    const ProjectRepo& repo = repos[i];
    if (std::string refused = cloneRefused(move, repo); !refused.empty()) return Fail(Error(refused));
    place.clone = findClone(out.workspace, repo);
    if (place.clone.empty()) return Failf(fmt::runtime(kNoClone), repo.name);
    place.dir = move.project ? out.session + "/" + place.man.name
                             : devicemove::freeDir(place.clone + "/.varnel/worktrees/" + short_id);
  }
  return out;
}

Result<devicemove::DeviceMoveUnpacked> Handoff::deviceUnpack(const Context& ctx, const std::string& thread_id,
                                                             const DeviceMove& move) {
  ScopeGuard release(handoffLock(thread_id));
  std::optional<devicemove::Key> key = tables_.takeKey(move.move_id);
  if (!key) return Fail(Error(std::string(devicemove::kNoKeyHere)));
  devicemove::Spool spool = TRY(devicemove::spoolDir(cloneRoot()));
  const std::string unpacked = spool.dir() + "/x";
  devicemove::Received got = TRY(devicemove::receive(
      ctx, devicemove::Hub{.url = p_.hub_url, .token = p_.token}, move.upload, *key, move.move_id, unpacked));
  devicemove::Placing placing = TRY(placesFor(thread_id, move, got.man));
  Arriving host(p_, *this, thread_id, [this](const devicemove::arrival& a) { forgetArrival(a); });
  const std::vector<devicemove::placeRepo> places = placing.places;
  const std::string workspace = placing.workspace, session = placing.session;
  devicemove::Arrived arrived = TRY(devicemove::arrive(ctx, host, std::move(placing), got, unpacked));
  handOver(thread_id, move, places, workspace, session, arrived.answer.work_dir);
  tables_.putArrival(move.move_id, arrived.made);
  host_.log().Info("runner: a session was handed off to this device",
                   {{"thread", thread_id},
                    {"dir", arrived.answer.work_dir},
                    {"files", arrived.answer.files},
                    {"conversation", arrived.answer.conversation}});
  return arrived.answer;
}

void Handoff::handOver(const std::string& thread_id, const DeviceMove& move,
                       const std::vector<devicemove::placeRepo>& places, const std::string& workspace,
                       const std::string& session, const std::string& work_dir) {
  HandedOver h{.dir = work_dir};
  std::vector<std::string> allow;
  if (move.project) {
    ProjectEntry e{.worktree = true};
    for (const devicemove::placeRepo& p : places) {
      e.folders.push_back({.name = p.man.name, .path = p.dir, .base = p.man.base});
      e.repos[p.man.name] = p.dir;
    }
    h.project = std::move(e);
    h.name = move.project->name;
    h.key = move.project->key;
    if (move.one) h.add_dirs.push_back(session);
    allow.push_back(workspace);
    for (const devicemove::placeRepo& p : places) {
      if (!git::inside(p.clone, workspace)) allow.push_back(p.clone);
    }
  } else if (!places.empty()) {
    h.worktree = places.front().dir;
    h.source = places.front().clone;
    allow.push_back(places.front().clone);
  }
  if (p_.state) p_.state->handOver(thread_id, h);
  host_.allowAll(allow);
}

}  // namespace varnel::handoff
