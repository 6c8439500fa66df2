#include "internal/devices/manager.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/devices/errors.h"

namespace varnel::devices {
namespace {

Error fixed(std::string_view text) { return Error(std::string(text)); }

// The release of one borrowed screen, run at most once.
std::function<void()> once(std::function<void()> fn) {
  auto done = std::make_shared<std::once_flag>();
  return [done, fn = std::move(fn)] { std::call_once(*done, fn); };
}

}  // namespace

bool validAppID(std::string_view app) {
  if (app.empty() || app.size() > 255 || app.find('.') == std::string_view::npos || app.starts_with("-")) {
    return false;
  }
  return std::all_of(app.begin(), app.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

Manager::Manager(const token&, Options o) : o_(std::move(o)), ctl_(*o_.Clock), events_(*o_.Clock) {}

std::shared_ptr<Manager> Manager::New(Options o) {
  if (!o.Log) o.Log = Logger::Default();
  if (!o.Exec) o.Exec = std::make_shared<OS>();
  if (o.Keep == Duration::zero()) o.Keep = kDefaultKeep;
  if (!o.Clock) o.Clock = &RealClock();
  if (!o.Host) o.Host = systemHost();
  auto m = std::make_shared<Manager>(token{}, std::move(o));
  for (const backendMaker& maker : m->o_.Platforms) {
    if (!maker.make) continue;
    if (auto b = maker.make(m->o_)) m->platforms_[maker.platform] = std::move(b);
  }
  return m;
}

Manager::~Manager() {
  Close();
  closers_.JoinAll();
}

void Manager::SetLocal(std::shared_ptr<LocalStore> store) {
  {
    MutexLock lock(mu_);
    local_ = store;
  }
  if (store) {
    std::weak_ptr<Manager> self = weak_from_this();
    store->OnChange([self] {
      if (auto m = self.lock()) m->LocalChanged();
    });
  }
}

std::shared_ptr<LocalStore> Manager::Local() const {
  MutexLock lock(mu_);
  return local_;
}

Result<Manager::target> Manager::split(const std::string& id) const {
  const size_t colon = id.find(':');
  if (colon == std::string::npos || colon + 1 == id.size()) return Fail(fixed(kErrNoDevice));
  auto it = platforms_.find(std::string_view(id).substr(0, colon));
  if (it == platforms_.end()) return Fail(fixed(kErrNoDevice));
  return target{.b = it->second.get(), .platform = it->first, .local = id.substr(colon + 1)};
}

Result<std::vector<Device>> Manager::read(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (listed_ && clock().Since(listedAt_) < kListFresh) return *listed_;
  }
  std::vector<Device> all;
  std::vector<Error> errs;
  // iOS first, then Android, whatever order they were made in.
  for (std::string_view p : {kIOS, kAndroid}) {
    auto it = platforms_.find(p);
    if (it == platforms_.end()) continue;
    Result<std::vector<Device>> got = it->second->list(ctx);
    if (!got) {
      errs.push_back(got.error());
      continue;
    }
    all.insert(all.end(), got->begin(), got->end());
  }
  // A listing cut short by its caller's end is not what the devices are:
  // it is neither cached nor given out.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (all.empty() && !errs.empty()) return Fail(joinErrors(errs));
  if (!all.empty()) {
    MutexLock lock(mu_);
    listed_ = all;
    lastList_ = all;
    listedAt_ = clock().Now();
  }
  return all;
}

Result<std::vector<Device>> Manager::List(const Context& ctx) {
  if (platforms_.empty()) return Fail(fixed(kErrNoPlatform));
  std::vector<Device> list = TRY(read(ctx));
  {
    MutexLock lock(mu_);
    for (Device& d : list) {
      if (auto it = busy_.find(d.id); it != busy_.end()) d.state = it->second;
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
    const bool aOff = a.state == kOff, bOff = b.state == kOff;
    if (aOff != bOff) return bOff;
    if (a.platform != b.platform) return a.platform < b.platform;
    return a.name < b.name;
  });
  return list;
}

Result<Device> Manager::Get(const Context& ctx, const std::string& id) {
  TRY(split(id));
  std::vector<Device> list = TRY(List(ctx));
  for (Device& d : list) {
    if (d.id == id) return std::move(d);
  }
  return Fail(fixed(kErrNoDevice));
}

int Manager::Turn(const std::string& id) {
  auto t = split(id);
  if (!t) return 0;
  turner* tr = t->b->abilities().turns;
  return tr ? tr->turn(t->local) : 0;
}

void Manager::changedLocked() {
  listed_.reset();
  notify_.signal();
}

void Manager::changed() {
  MutexLock lock(mu_);
  changedLocked();
}

Result<std::function<void()>> Manager::mark(const std::string& id, std::string_view state) {
  {
    MutexLock lock(mu_);
    if (busy_.contains(id)) return Fail(fixed(kErrBusy));
    busy_[id] = std::string(state);
  }
  changed();
  std::weak_ptr<Manager> self = weak_from_this();
  return once([self, id] {
    if (auto m = self.lock()) {
      MutexLock lock(m->mu_);
      m->busy_.erase(id);
      m->changedLocked();
    }
  });
}

Status Manager::Boot(const Context& ctx, const std::string& id) {
  target t = TRY(split(id));
  Device d = TRY(Get(ctx, id));
  if (d.state == kOn) return OkStatus();
  auto clear = TRY(mark(id, kBooting));
  Status st = t.b->boot(ctx, t.local);
  clear();
  return st;
}

Status Manager::Shutdown(const Context& ctx, const std::string& id) {
  if (id.size() >= kPhonePrefix.size() && id.starts_with(kPhonePrefix)) return Fail(fixed(kErrOwnPhone));
  target t = TRY(split(id));
  Device d = TRY(Get(ctx, id));
  if (d.physical) return Fail(fixed(kErrOwnPhone));
  auto clear = TRY(mark(id, kStopping));
  closeScreen(id);
  Status st = t.b->shutdown(ctx, t.local);
  clear();
  return st;
}

Result<Manager::target> Manager::on(const Context& ctx, const std::string& id) {
  target t = TRY(split(id));
  Device d = TRY(Get(ctx, id));
  if (d.state != kOn) return Fail(fixed(kErrNotRunning));
  return t;
}

Result<std::string> Manager::Screenshot(const Context& ctx, const std::string& id) {
  target t = TRY(on(ctx, id));
  return t.b->screenshot(ctx, t.local);
}

screenRef Manager::inputScreen(const Context& ctx, const target& t, const std::string& id) {
  // Keys reach a simulator only through its live screen helper, so iOS
  // opens one; Android input goes through adb when no screen is open.
  if (t.platform == kIOS) {
    if (auto ref = Screen(ctx, id)) return std::move(*ref);
    return {.s = nullptr, .release = [] {}};
  }
  return openScreen(id);
}

Status Manager::Type(const Context& ctx, const std::string& id, const std::string& text) {
  target t = TRY(on(ctx, id));
  screenRef ref = inputScreen(ctx, t, id);
  Status st = t.b->typeText(ctx, t.local, ref.s, text);
  ref.release();
  return st;
}

Status Manager::Press(const Context& ctx, const std::string& id, const std::string& button) {
  target t = TRY(on(ctx, id));
  screenRef ref = inputScreen(ctx, t, id);
  Status st = t.b->press(ctx, t.local, ref.s, button);
  ref.release();
  return st;
}

Status Manager::Launch(const Context& ctx, const std::string& id, const std::string& app) {
  target t = TRY(on(ctx, id));
  if (!validAppID(app)) {
    return Failf("devices: {} is not an app id; give one like com.apple.Preferences or com.android.settings",
                 Quote(app));
  }
  return t.b->launch(ctx, t.local, app);
}

Result<toolResult> Manager::Tool(const Context& ctx, const std::string& id, std::string_view who,
                                 const ToolCall& call) {
  Device d = TRY(Get(ctx, id));
  if ((d.physical || id.starts_with(kPhonePrefix)) &&
      (call.name == "location" || call.name == "location_clear")) {
    return Fail(fixed(kErrPhoneLocation));
  }
  TRY(call.check());
  target t = TRY(on(ctx, id));
  toolRunner* tools = t.b->abilities().tools;
  if (!tools) return Fail(fixed(kErrNoTool));
  std::weak_ptr<Manager> weak = weak_from_this();
  screenOpener open = [weak, id](const Context& c) -> Result<screenRef> {
    auto m = weak.lock();
    if (!m) return Fail(fixed(kErrNoDevice));
    return m->Screen(c, id);
  };
  toolResult out = TRY(tools->tool(ctx, t.local, call, open));
  if (std::string text = call.what(); !text.empty()) NoteAs(id, who, std::move(text), call.publicText());
  return out;
}

Status Manager::OpenURL(const Context& ctx, const std::string& id, const std::string& address) {
  target t = TRY(on(ctx, id));
  TRY(checkURL(address));
  return t.b->openURL(ctx, t.local, address);
}

Status Manager::Install(const Context& ctx, const std::string& id, const std::string& path) {
  target t = TRY(on(ctx, id));
  return t.b->install(ctx, t.local, path);
}

void Manager::SetOwner(const std::string& userID, const std::string& name) {
  bool differs = false;
  {
    MutexLock lock(ownerMu_);
    differs = userID != ownerUserID_;
    ownerUserID_ = userID;
    ownerName_ = name;
  }
  if (differs) LocalChanged();
}

std::string Manager::ownerID() const {
  MutexLock lock(ownerMu_);
  return ownerUserID_;
}

std::string Manager::ownerName() const {
  MutexLock lock(ownerMu_);
  return ownerName_;
}

Result<access> Manager::accessFor(const link::DeviceGrant* grant, bool here, bool local) {
  std::shared_ptr<LocalStore> store = Local();
  const link::DeviceHostState choices = store ? store->Get() : link::DeviceHostState{};
  return rightsFor(grant, here, local, choices, ownerID(), o_.Host);
}

}  // namespace varnel::devices
