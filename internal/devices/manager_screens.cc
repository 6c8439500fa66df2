// The shared-screen table: one open screen per device, shared by every user
// on this computer, kept open for Keep after its last user lets go so that
// a reloaded panel or a second tap does not pay for a new start.
#include <system_error>

#include "internal/devices/manager.h"

namespace varnel::devices {

screenRef Manager::refTo(const std::string& id, const std::shared_ptr<shared>& e) {
  std::weak_ptr<Manager> self = weak_from_this();
  auto done = std::make_shared<std::once_flag>();
  return {.s = e->s, .release = [self, id, e, done] {
            std::call_once(*done, [&] {
              if (auto m = self.lock()) m->release(id, e);
            });
          }};
}

Result<screenRef> Manager::Screen(const Context& ctx, const std::string& id) {
  target t = TRY(split(id));
  TRY(Get(ctx, id));
  // One more user, under mu_ in the same breath as the entry was found, so
  // a keep timer cannot close it in between.
  const auto take = [](shared& e) {
    ++e.refs;
    if (e.timer) {
      e.timer->Stop();
      e.timer.reset();
    }
  };
  std::shared_ptr<shared> e;
  {
    MutexLock lock(mu_);
    if (auto it = screens_.find(id); it != screens_.end()) {
      // An ended screen freed what it held when it ended; it is only
      // forgotten here.
      if (it->second->s->ended().Closed()) {
        screens_.erase(it);
      } else {
        e = it->second;
        take(*e);
      }
    }
  }
  if (e) return refTo(id, e);

  std::shared_ptr<devices::screen> opened = TRY(t.b->screen(ctx, t.local));
  std::shared_ptr<devices::screen> extra;
  {
    MutexLock lock(mu_);
    auto it = screens_.find(id);
    if (it != screens_.end()) {
      // Another caller opened one meanwhile: the later of the two closes
      // its own and shares the first.
      e = it->second;
      extra = std::move(opened);
    } else {
      e = std::make_shared<shared>();
      e->s = std::move(opened);
      screens_[id] = e;
    }
    take(*e);
  }
  if (extra) extra->close();
  return refTo(id, e);
}

screenRef Manager::openScreen(const std::string& id) {
  std::shared_ptr<shared> e;
  {
    MutexLock lock(mu_);
    auto it = screens_.find(id);
    if (it == screens_.end() || it->second->s->ended().Closed()) return {.s = nullptr, .release = [] {}};
    e = it->second;
    ++e->refs;
    if (e->timer) {
      e->timer->Stop();
      e->timer.reset();
    }
  }
  return refTo(id, e);
}

void Manager::release(const std::string& id, const std::shared_ptr<shared>& e) {
  MutexLock lock(mu_);
  if (--e->refs > 0 || closed_) return;
  // A screen closed meanwhile (shut down, replaced) has nothing to keep.
  if (auto it = screens_.find(id); it == screens_.end() || it->second != e) return;
  std::weak_ptr<Manager> self = weak_from_this();
  std::weak_ptr<shared> weak = e;
  e->timer = clock().AfterFunc(o_.Keep, [self, id, weak] {
    auto m = self.lock();
    auto entry = weak.lock();
    if (!m || !entry) return;
    {
      MutexLock timer_lock(m->mu_);
      auto it = m->screens_.find(id);
      if (m->closed_ || entry->refs > 0 || it == m->screens_.end() || it->second != entry) return;
      m->screens_.erase(it);
    }
    // Closing may wait for the screen's own tasks: not on the clock's thread.
    std::shared_ptr<devices::screen> s = entry->s;
    Status st = m->closers_.Start([s] { s->close(); });
    if (!st) s->close();
  });
}

void Manager::closeScreen(const std::string& id) {
  std::shared_ptr<shared> e;
  {
    MutexLock lock(mu_);
    auto it = screens_.find(id);
    if (it == screens_.end()) return;
    e = it->second;
    screens_.erase(it);
    if (e->timer) {
      e->timer->Stop();
      e->timer.reset();
    }
  }
  e->s->close();
}

void Manager::Close() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (const auto& [id, e] : screens_) ids.push_back(id);
  }
  for (const std::string& id : ids) closeScreen(id);
}

}  // namespace varnel::devices
