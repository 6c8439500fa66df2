// The receiving device's handoffs under way, by move id and in memory only
// (a restart forgets them): the key that device_move_ready made, used by
// one unpack at most, and the arrival of a successful unpack, which a drop
// can undo until the session is first used here. One lock guards both and
// is held only for a table operation, never across git or file work.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/devicemove/arrival.h"
#include "internal/devicemove/stream.h"

namespace varnel::devicemove {

class MoveTables {
 public:
  // A second ready for a move replaces its key.
  void putKey(const std::string& move_id, Key key) VARNEL_EXCLUDES(mu_);
  // The key, taken out: whatever the unpack then does, it is used.
  std::optional<Key> takeKey(const std::string& move_id) VARNEL_EXCLUDES(mu_);
  void putArrival(const std::string& move_id, arrival a) VARNEL_EXCLUDES(mu_);
  // A drop: the move's key is forgotten and its arrival taken out.
  std::optional<arrival> drop(const std::string& move_id) VARNEL_EXCLUDES(mu_);
  // The thread's session was used here: its arrivals can no longer be
  // undone.
  void disarm(const std::string& thread) VARNEL_EXCLUDES(mu_);
  bool hasKey(const std::string& move_id) const VARNEL_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  // State below is protected by mu_.
  std::map<std::string, Key> keys_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, arrival> arrivals_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::devicemove
