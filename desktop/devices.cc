/*
 * Wires one device manager to this computer's saved device choices, the window, the shell and
 * other computers. The choices live in opened_.local, which the constructor attaches to the
 * manager, the host routes change and watchHost reloads. A POST of new choices compares them with
 * the saved state, finds the added phones, asks the person, then applies only the differences
 * under devicesMu_. UseAsking has to run before Routes and ShowNotices, because both do less
 * without it.
 */
#include "desktop/devices.h"

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/server.h"
#include "desktop/remote_routes.h"
#include "internal/base/queue.h"

#include "internal/devices/androidsdk/android.h"
#include "internal/devices/host.h"
#include "internal/devices/simulator/ios.h"
#include "internal/devicework/devicework.h"

namespace varnel::desktop {
namespace {

constexpr Duration kInUseTick = seconds(5);
// Limit for one lookup, not for a request: adding two phones looks each up twice, so lookups alone
// may take 4 × 20 = 80 seconds.
constexpr Duration kFindPhone = seconds(20);
constexpr std::string_view kPhonePrefix = "android:phone:";

std::shared_ptr<devices::Manager> openManager(const DevicesOptions& d) {
  devices::Options o;
  o.Dir = d.profile_dir + "/devices";
  o.Log = d.log;
  o.Platforms = d.platforms ? *d.platforms
                            : std::vector<devices::backendMaker>{devices::simulator::Maker(),
                                                                 devices::androidsdk::Maker()};
  return devices::Manager::New(std::move(o));
}

// devicesShown, the data of "devices_in_use".
struct InUseShown {
  std::vector<devices::InUse> uses;
};
VARNEL_RECORD(InUseShown, FIELD(uses));

const shelllink::Notification kOffered{
    .id = "devices-offered",
    .title = "Your other computers can use this computer's simulators",
    .body =
        "Varnel offers this computer's simulators and emulators to your own other computers. Phones and "
        "teammates' use stay off until you allow them here. To change it: Settings › This computer › Test "
        "devices.",
    .path = "/settings/machines/this/test-devices",
    .tag = ""};
const shelllink::Notification kUnread{
    .id = "devices-unread",
    .title = "This computer's devices are not offered",
    .body =
        "Varnel could not read this computer's device choices (devices-host.json), so nothing is offered to "
        "your other computers. Choose again in Settings › This computer › Test devices.",
    .path = "/settings/machines/this/test-devices",
    .tag = ""};

bool has(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::shared_ptr<runner::DeviceHost> DesktopDevices::Host(const std::string& computer) {
  return runner::DevicesHost(m_, computer);
}

Status DesktopDevices::End(const std::string& device, const std::string& holder, const std::string& words) {
  return m_->End(device, holder, words);
}

// openManager reads o_, and unread_ copies from opened_. C++ runs these initialisers in the order
// the class declares the fields, so that order must stay.
DesktopDevices::DesktopDevices(DevicesOptions o)
    : o_(std::move(o)),
      m_(openManager(o_)),
      opened_(OpenDevicesLocal(o_.profile_dir, o_.settings, o_.store, o_.log)),
      unread_(opened_.unread) {
  m_->SetLocal(opened_.local);
}

DesktopDevices::~DesktopDevices() = default;

void DesktopDevices::UseAsking(Confirmations* ask,
                               std::function<bool(const shelllink::Notification&)> tell_shown) {
  ask_ = ask;
  tell_shown_ = std::move(tell_shown);
}

// Each notice is retired only after tell_shown_ returns true, so one that could not be shown is
// tried at the next call. noticeMu_ keeps two callers from showing the same one.
void DesktopDevices::ShowNotices() {
  MutexLock lock(noticeMu_);
  if (!tell_shown_) return;
  if (o_.settings && o_.settings->Get().devices_offer_notice && tell_shown_(kOffered)) {
    // Clearing this flag also ends the default offer: once the offer is noted as written,
    // OpenDevicesLocal repeats it for a missing file only while the flag is up.
    if (auto up = o_.settings->Update([](settings::Settings& s) { s.devices_offer_notice = false; }); !up)
      o_.log->Warn("desktop: the devices notice could not be noted as shown", {{"err", up.error()}});
  }
  if (unread_.load() && tell_shown_(kUnread)) unread_.store(false);
}

// Equal failures in a row are logged once. Failures A, A, a success, then A give two warnings,
// because success clears last.
void DesktopDevices::watchHost(const Context& ctx, Duration period) {
  std::string last;
  while (RealClock().Sleep(ctx, period)) {
    Status st = opened_.local->Reload();
    if (st) {
      last.clear();
      continue;
    }
    if (st.error().message() == last) continue;
    last = st.error().message();
    o_.log->Warn(DevicesReadWarning(st.error()), {{"err", st.error()}});
  }
}

bool DesktopDevices::sendInUse() {
  const std::string text = EncodeJson(InUseShown{m_->InUse()});
  // Asking takes the flag down, so a failed send must not lose the request; sentAny_ = false
  // carries it to the next pass.
  const bool resend = o_.take_resend && o_.take_resend();
  MutexLock lock(sentMu_);
  if (sentAny_ && text == sent_ && !resend) return false;
  // Unsent, the list goes out at the next pass, changed or not.
  if (!o_.link || !o_.link->Attached() || !o_.link->Send("devices_in_use", RawJson{text})) {
    sentAny_ = false;
    return false;
  }
  sent_ = text;
  sentAny_ = true;
  return true;
}

void DesktopDevices::WatchInUse(const Context& ctx) {
  auto [changed, unsubscribe] = m_->HolderChanges();
  for (;;) {
    (void)sendInUse();
    ScopedContext tick(WithTimeout(ctx, kInUseTick));
    (void)WaitAny(tick, {changed.get()});
    // Tests ctx, not tick: a tick that ran out just leads to another pass. The signal is taken
    // before the list is read again, so a change after the take wakes the next wait.
    if (ctx.Done()) break;
    (void)changed->TryTake();
  }
  unsubscribe();
}

// A failed lookup, a timeout and a device that is no phone all give nullopt. The id must come back
// unchanged, since the caller saves the id it asked with.
std::optional<devices::Device> DesktopDevices::pluggedPhone(const Context& ctx, const std::string& id) {
  ScopedContext limit(WithTimeout(ctx, kFindPhone));
  Result<devices::Device> d = o_.get ? o_.get(limit, id) : m_->Get(limit, id);
  if (!d || !d->physical || d->id != id || !d->id.starts_with(kPhonePrefix)) return std::nullopt;
  return *d;
}

void DesktopDevices::Routes(net::Router& router, const std::string& computer) {
  m_->Routes(router, computer);
  if (ask_) hostRoutes(router);
}

void DesktopDevices::hostRoutes(net::Router& router) {
  router.Handle("GET", "/desktop/api/devices/host",
                [this](const net::ServerRequest&) { return api::Json(200, opened_.local->Get()); });
  router.HandleStream(
      "POST", "/desktop/api/devices/host", [this](const net::ServerRequest& req, net::ResponseWriter& w) {
        auto answer = [&]() -> net::ServerResponse {
          link::DeviceHostState want;
          if (auto refused = RemoteRead(req, want)) return *refused;
          Result<std::vector<std::string>> phones = devices::CheckPhones(want.phones);
          if (!phones) return api::Error(400, phones.error().message());
          // The request carries the full wanted state; what it changes is the difference from this
          // snapshot. Saved [A, B] and wanted [B, C] give added [C] and removed [A].
          const link::DeviceHostState before = opened_.local->Get();
          std::vector<std::string> added, removed;
          for (const std::string& id : *phones)
            if (!has(before.phones, id)) added.push_back(id);
          for (const std::string& id : before.phones)
            if (!has(*phones, id)) removed.push_back(id);
          std::vector<PhoneShown> shown;
          for (const std::string& id : added) {
            std::optional<devices::Device> d = pluggedPhone(req.context, id);
            if (!d)
              return api::Error(
                  400,
                  "That phone is not plugged into this computer now. Plug it in, allow debugging on "
                  "it, and try again.");
            shown.push_back({.id = id, .name = d->name, .model = d->model});
          }
          // Turning something on is confirmed; turning it off needs no yes. A refusal at any
          // question returns before Change, so earlier answers save nothing.
          if (want.offer && !before.offer) {
            if (auto refused = ask_->confirmedAbout(req.context, "devices_offer", std::nullopt))
              return *refused;
          }
          if (want.shared_use && !before.shared_use) {
            if (auto refused = ask_->confirmedAbout(req.context, "devices_shared_use", std::nullopt))
              return *refused;
          }
          for (const PhoneShown& p : shown) {
            if (auto refused = ask_->confirmedAbout(req.context, "devices_phone", p)) return *refused;
          }
          // Taken after the questions, so an open one does not hold up other requests. The state
          // may have moved meanwhile, hence the second lookup and the merge below.
          MutexLock lock(devicesMu_);
          for (const std::string& id : added) {
            if (!pluggedPhone(req.context, id))
              return api::Error(409, "Not offered: the phone was unplugged while Varnel asked.");
          }
          // Merges into the current state, not the snapshot. With added [C], removed [A] and a
          // current list of [A, B, D], the result is [B, D, C]: D, added during the questions,
          // survives.
          Status changed = opened_.local->Change([&](link::DeviceHostState now) {
            std::vector<std::string> next;
            for (std::string& id : now.phones)
              if (!has(removed, id)) next.push_back(std::move(id));
            for (const std::string& id : added)
              if (!has(next, id)) next.push_back(id);
            now.phones = std::move(next);
            // A switch this request did not move keeps its current value, even if another change
            // moved it since the snapshot.
            if (want.offer != before.offer) now.offer = want.offer;
            if (want.shared_use != before.shared_use) now.shared_use = want.shared_use;
            return now;
          });
          if (!changed) return api::Error(400, changed.error().message());
          const link::DeviceHostState after = opened_.local->Get();
          o_.log->Info("desktop: this computer's device choices changed",
                       {{"offer", after.offer},
                        {"shared_use", after.shared_use},
                        {"phones", static_cast<int64_t>(after.phones.size())}});
          return api::Json(200, after);
        };
        net::ServerResponse r = answer();
        if (w.Head(r.status, r.headers)) (void)w.Write(r.body);
      });
}

}  // namespace varnel::desktop
