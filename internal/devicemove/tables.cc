/*
 * Keeps each move's key and arrival in two maps under one lock, and every method does its map work
 * in a single locked step. The two are independent entries: either can be there without the other,
 * and taking one out erases it, so a second take finds nothing.
 */
#include "internal/devicemove/tables.h"

namespace varnel::devicemove {

void MoveTables::putKey(const std::string& move_id, Key key) {
  // The replaced key is freed (and wiped) after the lock is let go.
  std::optional<Key> old;
  {
    MutexLock lock(mu_);
    auto it = keys_.find(move_id);
    if (it != keys_.end()) {
      old = std::move(it->second);
      it->second = std::move(key);
    } else {
      keys_.emplace(move_id, std::move(key));
    }
  }
}

std::optional<Key> MoveTables::takeKey(const std::string& move_id) {
  MutexLock lock(mu_);
  auto it = keys_.find(move_id);
  if (it == keys_.end()) return std::nullopt;
  std::optional<Key> key(std::move(it->second));
  keys_.erase(it);
  return key;
}

void MoveTables::putArrival(const std::string& move_id, arrival a) {
  MutexLock lock(mu_);
  arrivals_[move_id] = std::move(a);
}

std::optional<arrival> MoveTables::drop(const std::string& move_id) {
  // Declared before the lock and so destroyed after it: the key is freed once mu_ is let go.
  std::optional<Key> key;
  MutexLock lock(mu_);
  if (auto k = keys_.find(move_id); k != keys_.end()) {
    key = std::move(k->second);
    keys_.erase(k);
  }
  auto it = arrivals_.find(move_id);
  // A move without an arrival has still lost its key by now.
  if (it == arrivals_.end()) return std::nullopt;
  std::optional<arrival> a(std::move(it->second));
  arrivals_.erase(it);
  return a;
}

void MoveTables::disarm(const std::string& thread) {
  MutexLock lock(mu_);
  std::erase_if(arrivals_, [&](const auto& kv) { return kv.second.thread == thread; });
}

bool MoveTables::hasKey(const std::string& move_id) const {
  MutexLock lock(mu_);
  return keys_.contains(move_id);
}

}  // namespace varnel::devicemove
