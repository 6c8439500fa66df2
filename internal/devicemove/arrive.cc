/*
 * Lands an unpacked session on this device and builds the answer for the runner. The arrival
 * record fills up step by step; the failed lambda hands it to undoArrival, while success returns
 * it inside Arrived for a later drop. A conversation that cannot be placed is not a failure here:
 * its reason only turns the answer's "exact" into "summary".
 */
#include "internal/devicemove/arrive.h"

namespace varnel::devicemove {

Result<Arrived> arrive(const Context& ctx, UnpackHost& host, Placing placing, const Received& got,
                       const std::string& unpacked) {
  const manifest& man = got.man;
  Arrived out;
  arrival& a = out.made;
  a.thread = placing.thread_id;
  const auto failed = [&](Error err) -> Result<Arrived> {
    undoArrival(ctx, a, [&](const arrival& gone) { host.forget(gone); });
    return Fail(std::move(err));
  };

  if (placing.project) {
    if (auto st = makeSessionFolder(placing.session); !st) return failed(st.error());
    a.session = placing.session;
  }
  DeviceMoveUnpacked& answer = out.answer;
  for (size_t i = 0; i < placing.places.size(); ++i) {
    placeRepo& place = placing.places[i];
    std::function<void()> release = host.lockClone(ctx, place.clone);
    Status st = arriveRepo(ctx, host, placing.thread_id, i, place, unpacked, a, placing.to_name);
    // The lock is let go before the status is looked at, so a failed repository does not hold its
    // clone while failed() undoes the arrival.
    if (release) release();
    if (!st) return failed(st.error());
    answer.files += place.man.changed;
    answer.repos.push_back({.name = placing.project ? place.man.name : "",
                            .path = place.dir,
                            .branch = place.branch,
                            .base = place.man.base});
  }
  answer.work_dir = workDirFor(placing.project, placing.one, placing.places, placing.session, man.sub);
  // Without a project the clone itself is the answer's folder and the repository list stays empty;
  // with one it is the other way round.
  if (!placing.project) {
    answer.folder = placing.places.empty() ? "" : placing.places[0].clone;
    answer.repos.clear();
  }
  answer.branch = placing.places.empty() ? "" : placing.places[0].branch;

  if (placing.project && !man.root.empty()) {
    if (auto st = placeFiles(placing.session, unpacked + "/root", man.root, {}, got.names, kRootDir, true);
        !st) {
      return failed(st.error());
    }
  }
  const std::vector<Pair> pairs =
      arrivalPairs(man, answer.work_dir, placing.places, a.session, placing.project ? placing.workspace : "");
  const std::string why = placeConversation(
      host.conversations(), placing.move, pairs, answer.work_dir, unpacked, got.names,
      [&](const std::string& path) { a.conv = path; },
      ConversationManifest{.from_os = man.from_os,
                           .from_home = man.from_home,
                           .provider = man.provider,
                           .session_id = man.session_id,
                           .conversation = man.conversation,
                           .why = man.why});
  answer.conversation = why.empty() ? "exact" : "summary";
  answer.why = why;
  // Set after the last step that can fail, so an undo started inside this function sees an empty
  // dir.
  a.dir = answer.work_dir;
  return out;
}

}  // namespace varnel::devicemove
