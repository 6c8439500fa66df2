// What a module of the runner sees of it. The runner is a host: the turn
// engine, the git work, the accounts and the machine tools are modules it
// makes in one composition file, and each of them reaches the runner only
// through this interface. It offers verbs on the runner's own state (the
// hub link, thread states, the folder rule, the worker set, the stop and
// settle signals, the state file) and nothing that sets the state of
// another module: modules that need one another get each other's
// interfaces from the composition.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class StateFile;

class Host {
 public:
  virtual ~Host() = default;

  // The hub link.
  // Sends a frame to the hub by its type's path: through the outbox, or
  // straight to the open socket for the direct types.
  virtual void send(Frame frame) = 0;
  // Writes a direct frame ("vitals", "terminal_output") on the open
  // connection within 10 s; dropped when there is none.
  virtual void sendFrameNow(const Frame& frame) = 0;
  // Queues a frame in the outbox whatever its type's path, so it keeps
  // its place among the frames queued before it.
  virtual void sendQueued(Frame frame) = 0;
  // Answers a request once.
  virtual void respond(const std::string& id, const std::string& thread_id, const Response& response) = 0;

  // Thread states.
  // Reports a thread's state to the hub and the desktop.
  virtual void setState(const std::string& thread_id, State state) = 0;
  // Marks the thread's states quiet until its next "idle" or "failed".
  virtual void setQuiet(const std::string& thread_id) = 0;
  // Forgets the thread's last state, so a repeated turn resends nothing.
  virtual void forgetState(const std::string& thread_id) = 0;
  // Records, or with none forgets, the cancel action of a start still in
  // preparation.
  virtual void setStarting(const std::string& thread_id, std::function<void()> cancel) = 0;

  // The folder rule: the real path of `folder` when agents may use it.
  virtual std::optional<std::string> allowed(const std::string& folder) = 0;
  // Appends one folder to the folders agents may use unless it stands
  // there already; the list the person sees changes with it.
  virtual void allow(const std::string& folder) = 0;
  // The same for a project start's folders, all in one change; folders
  // already within an allowed one are not added.
  virtual void allowAll(const std::vector<std::string>& folders) = 0;
  // The folders agents may use, as last configured.
  virtual std::vector<std::string> folders() = 0;
  // The resolved folders agents may use.
  virtual std::vector<std::string> allowedFolders() = 0;
  // True when the thread is a read-only session, which may not write.
  virtual bool isReadOnly(const std::string& thread_id) = 0;
  // Where the runner keeps its clones: its CloneRoot option, else "Varnel"
  // in its home folder; "" without a home folder.
  virtual std::string cloneRoot() const = 0;
  // The real path of a read-only thread's private folder under the clone
  // root, made when missing, or the sentence that refuses it.
  virtual Result<std::string> assistDir(const std::string& thread_id) = 0;
  // True when this device is no longer lent to a company.
  virtual bool notLent() = 0;

  virtual Logger& log() = 0;
  virtual const Clock& clock() const = 0;

  // The worker set of requests and one-off work: runs `work` on a worker
  // the runner joins before it goes; fails when no thread could start.
  virtual Status spawn(std::function<void()> work) = 0;
  // True once the runner has been stopped.
  virtual bool stopped() = 0;
  // Tells the runner's shutdown that some work ended, so it looks again.
  virtual void workEnded() = 0;
  // The same as an action that stays safe to call after the runner is gone
  // (a worker calls it as its very last step).
  virtual std::function<void()> waker() = 0;

  // The runner's state file; null when it keeps none.
  virtual StateFile* stateFile() = 0;
};

// Encodes `value` as a frame of `type` and sends it; an encoding failure is
// logged.
template <typename T>
void Emit(Host& host, std::string type, std::string thread_id, const T& value) {
  Result<Frame> f = Encode(type, "", thread_id, "", value);
  if (!f) {
    host.log().Error("runner: encode", {{"err", f.error()}});
    return;
  }
  host.send(std::move(*f));
}

}  // namespace varnel::runner
