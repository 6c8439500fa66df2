/*
 * Holds the on/off switch for sharing this computer's screen and carries it over a restart.
 * Turning it on takes effect in memory first, then writes a random mark to the settings and the
 * same mark in a record to the secret store; a record counts later only if both marks agree and
 * the last run closed cleanly. A record that passes is merely pending until TryRestore has the
 * tray and a notification shown, and only then is it on again. A change of account, or opening a
 * Mac to others, turns it off. Slow calls to the keychain and the shell have time limits and
 * mostly run on tasks.
 */
#include "desktop/remote_desktop.h"

#include <thread>

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/server.h"
#include "internal/base/env.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"
#include "internal/host/peers.h"
#include "internal/net/websocket.h"

namespace varnel::desktop {
namespace {

constexpr char kNoAnswer[] = "the keychain did not answer in time";
constexpr Duration kKeychain = seconds(10);
constexpr Duration kAtShutdown = seconds(3);
constexpr Duration kTrayCall = seconds(5);
constexpr Duration kNoticeCall = seconds(8);
constexpr char kNoWindow[] = "the Varnel window is not open on this computer";
// blocked() returns this while the answer is unknown and kOpenToOthers when it is yes. TryRestore
// tells waiting from giving up by comparing the text, so the two must stay different.
constexpr char kNotHeard[] =
    "Varnel has not heard from your hub yet whether this Mac is open for use to others. Connect it, then try again.";
constexpr char kOpenToOthers[] =
    "This Mac is open for use to others. macOS lets the programs Varnel starts here, their sessions and shells "
    "too, use Varnel's Screen Recording and Accessibility, so remote desktop stays off while it is open. Close it "
    "for use first: Devices › this computer › Open for use › Close for use.";
constexpr char kFromBefore[] = "desktop: remote desktop kept from before is off: ";

// What the secret store keeps. The first three name whom the switch was turned on for, and mark
// must equal the settings' screen_mark. Only closing() writes clean as true, so a run that ends
// without it leaves false behind.
struct KeptRecord {
  std::string hub, machine, user, mark;
  bool clean = false;
};
VARNEL_RECORD(KeptRecord, FIELD(hub), FIELD(machine), FIELD(user), FIELD(mark), FIELD(clean));

struct ScreenShown {
  std::vector<screen::Viewer> viewers;
  bool on = false;
};
VARNEL_RECORD(ScreenShown, FIELD(viewers), FIELD(on));
struct OnAnswer {
  bool on = false;
};
VARNEL_RECORD(OnAnswer, FIELD(on));
struct NoticeShown {
  std::string id, title, body, path;
};
VARNEL_RECORD(NoticeShown, FIELD(id), FIELD(title), FIELD(body), FIELD(path));
struct ShownAnswer {
  bool shown = false;
};
VARNEL_RECORD(ShownAnswer, FIELD(shown));

// The runner's view of the screen server; the viewer's websocket is the
// server's connection.
class RunnerScreen : public runner::RemoteScreen {
 public:
  explicit RunnerScreen(std::shared_ptr<screen::Server> s) : s_(std::move(s)) {}
  bool On() override { return s_->On(); }
  link::DesktopStatus Status() override { return s_->Status(); }
  varnel::Status Serve(const Context& ctx, const std::string& id, const RawJson& ask,
                       net::WebSocket& ws) override {
    // An empty ask is read as an empty object instead of failing as JSON.
    Result<link::ScreenAsk> a = DecodeJson<link::ScreenAsk>(ask.text.empty() ? "{}" : ask.text);
    if (!a) return Fail(a.error());
    screen::WebSocketConn conn(ws);
    return s_->Serve(ctx, id, *a, conn);
  }

 private:
  const std::shared_ptr<screen::Server> s_;
};

}  // namespace

// One turning-on of the switch. It is held by shared pointer so that keep() can tell by identity
// whether its own turning-on is still the current one.
struct ScreenSwitch::Kept {
  SwitchWho who;
  std::string mark;
};

// Runs fn on a thread of its own and waits at most limit. The thread is detached and a timeout
// does not stop it, so fn must own whatever it uses; callers capture the item and text by value.
// The shared slot outlives the wait and takes a late result. The outer failure is the timeout, the
// inner one is fn's own.
Result<std::string> WithinForText(Duration limit, std::function<Result<std::string>()> fn) {
  auto slot = std::make_shared<Queue<Result<std::string>>>(1);
  try {
    std::thread([slot, fn = std::move(fn)] { (void)slot->TryPush(fn()); }).detach();
  } catch (const std::system_error& e) {
    return Failf("desktop: {}", e.what());
  }
  ScopedContext c(WithTimeout(Context::Background(), limit));
  Result<Result<std::string>> got = slot->Pop(c);
  if (!got) return Failf(kNoAnswer);
  return *got;
}

Status WithinFor(Duration limit, std::function<Status()> fn) {
  Result<std::string> r = WithinForText(limit, [fn = std::move(fn)]() -> Result<std::string> {
    TRY(fn());
    return std::string();
  });
  if (!r) return Fail(r.error());
  return OkStatus();
}

// Tries at once and then about every 10 ms until the limit; even a zero limit gets one try. On
// true the caller holds mu and must unlock it through native().
bool LockWithin(Mutex& mu, Duration limit) {
  const MonoTime until = RealClock().Now() + limit;
  for (;;) {
    if (mu.native().try_lock()) return true;
    if (RealClock().Now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

ScreenSwitch::ScreenSwitch(std::shared_ptr<settings::Store> settings, SwitchStore store,
                           std::shared_ptr<Logger> log)
    : settings_(std::move(settings)), store_(std::move(store)), log_(std::move(log)) {}
ScreenSwitch::~ScreenSwitch() { tasks_.JoinAll(kKeychain); }

SwitchWho ScreenSwitch::current() const {
  if (!settings_) return {};
  settings::Settings s = settings_->Get();
  return {s.hub_url, s.machine_id, s.user_id};
}

// Needs mu_ held. Clearing the settings' mark makes a record still in the keychain worthless,
// since load() refuses a mark that differs; so the switch need not wait for the item to be
// deleted.
void ScreenSwitch::offLocked() {
  on_.reset();
  pending_.reset();
  stored_ = false;
  if (!settings_) return;
  if (auto st = settings_->Update([](settings::Settings& s) { s.screen_mark.clear(); }); !st)
    log_->Warn("desktop: remote desktop's off could not be saved in the settings", {{"err", st.error()}});
}

void ScreenSwitch::off() {
  MutexLock lock(mu_);
  offLocked();
}

void ScreenSwitch::forgetLater() {
  (void)tasks_.Start([this] { forget(); });
  tasks_.Reap();
}

// Turns a record from the last run into a pending switch, not one that is on. A missing item
// changes nothing; an unreadable, mismatched or unclean one ends in off.
void ScreenSwitch::load() {
  if (!store_ || !settings_) return;
  const secret::Item item = *store_;
  Result<std::string> text = WithinForText(kKeychain, [item] { return item.Load(Context::Background()); });
  if (!text && Is(text.error(), secret::kErrNotFound)) return;
  {
    MutexLock lock(mu_);
    // Set before the read error is looked at: an item that could not be read may still be there,
    // and forget() or closing() should try to delete it.
    itemMay_ = true;
    if (!text) {
      offLocked();
      log_->Warn("desktop: remote desktop's kept switch could not be read; it is off",
                 {{"err", text.error()}});
      return;
    }
  }
  std::string reason;
  Result<KeptRecord> rec = DecodeJson<KeptRecord>(*text);
  if (!rec || rec->machine.empty() || rec->user.empty())
    reason = "the keychain item is not Varnel's";
  else if (rec->mark.empty() || rec->mark != settings_->Get().screen_mark)
    reason = "it was turned off (or the item was not written by Varnel here)";
  else if (!rec->clean)
    reason = "Varnel did not quit cleanly last time";
  if (!reason.empty()) {
    off();
    log_->Info("desktop: remote desktop from before is off: " + reason);
    forgetLater();
    return;
  }
  // The clean mark is taken away before the switch becomes pending. If this run then crashes, the
  // next load finds false and stays off; if the mark cannot be taken, the record is given up now.
  rec->clean = false;
  const std::string unclean = EncodeJson(*rec);
  if (auto st = WithinFor(kKeychain, [item, unclean] { return item.Save(Context::Background(), unclean); });
      !st) {
    log_->Warn("desktop: remote desktop from before is off: its clean mark could not be taken",
               {{"err", st.error()}});
    off();
    forgetLater();
    return;
  }
  MutexLock lock(mu_);
  pending_ = std::make_shared<Kept>(Kept{{rec->hub, rec->machine, rec->user}, rec->mark});
  stored_ = true;
}

// Turns the switch on for who, provided the settings still name the same hub, machine and user.
// blocked runs with mu_ held, so it must not call back into this object, and the locks it takes
// must not be held by code that calls in here. True means on for this run, even if keep() then
// fails.
bool ScreenSwitch::turnOn(const SwitchWho& who, const std::function<std::string()>& blocked) {
  std::shared_ptr<Kept> k;
  {
    MutexLock lock(mu_);
    if (who.machine.empty() || who.user.empty() || !who.Matches(current())) return false;
    if (blocked && !blocked().empty()) return false;
    k = std::make_shared<Kept>(Kept{who, ""});
    on_ = k;
    pending_.reset();
    stored_ = false;
  }
  keep(k);
  return true;
}

// Takes storeMu_ before mu_, as forget() and closing() do. It is held through the save, so a
// forget() that follows a turn-off in the meantime waits and then deletes what was written.
void ScreenSwitch::keep(std::shared_ptr<Kept> k) {
  if (!store_ || !settings_) return;
  MutexLock store_lock(storeMu_);
  std::string text, mark;
  {
    MutexLock lock(mu_);
    // Turned off, or on again, while waiting for storeMu_: this call has nothing left to keep.
    if (on_ != k) return;
    mark = RandomBase32(26);
    if (settings_->Get().screen_mark != mark) {
      // The mark goes to the settings first; if that fails, no record is written that could not
      // match later.
      if (auto st = settings_->Update([&](settings::Settings& s) { s.screen_mark = mark; }); !st) {
        log_->Warn("desktop: remote desktop is on for this run only: its mark could not be saved",
                   {{"err", st.error()}});
        return;
      }
    }
    k->mark = mark;
    text = EncodeJson(KeptRecord{k->who.hub, k->who.machine, k->who.user, mark, false});
    // Set before the save, because one that is reported as timed out may still land.
    itemMay_ = true;
  }
  const secret::Item item = *store_;
  if (auto st = WithinFor(kKeychain, [item, text] { return item.Save(Context::Background(), text); }); !st) {
    log_->Warn("desktop: remote desktop is on for this run only: the keychain refused it",
               {{"err", st.error()}});
    return;
  }
  MutexLock lock(mu_);
  // mu_ was free during the save, so the switch may have changed; stored_ is set only for the same
  // turning-on with the same mark.
  if (on_ == k && k->mark == mark) stored_ = true;
}

// More than a getter: when the settings now name another hub, machine or user, asking turns the
// switch off and has its item deleted.
bool ScreenSwitch::On() {
  {
    MutexLock lock(mu_);
    if (!on_) return false;
    if (on_->who.Matches(current())) return true;
    offLocked();
  }
  forgetLater();
  return false;
}

bool ScreenSwitch::forOther() {
  MutexLock lock(mu_);
  if (on_) return !on_->who.Matches(current());
  if (pending_) return !pending_->who.Matches(current());
  return false;
}

bool ScreenSwitch::keeps() {
  MutexLock lock(mu_);
  return on_ && stored_;
}

std::optional<SwitchWho> ScreenSwitch::waiting() {
  MutexLock lock(mu_);
  if (!pending_) return std::nullopt;
  return pending_->who;
}

// Deletes the item only while nothing is on or pending. The test comes after storeMu_ is held,
// because the switch may have been turned on again since this was queued. A failed delete leaves
// itemMay_ true, so the next forget() or closing() tries again.
void ScreenSwitch::forget() {
  if (!store_) return;
  MutexLock store_lock(storeMu_);
  {
    MutexLock lock(mu_);
    if (on_ || pending_ || !itemMay_) return;
  }
  const secret::Item item = *store_;
  if (auto st = WithinFor(kKeychain, [item] { return item.Delete(Context::Background()); }); !st) {
    log_->Warn(
        "desktop: remote desktop's keychain item could not be deleted; it is off, and deleting is tried again",
        {{"err", st.error()}});
    return;
  }
  MutexLock lock(mu_);
  // If the switch came on during the delete, its keep() is about to write a new item, so itemMay_
  // stays true.
  if (!on_ && !pending_) itemMay_ = false;
}

// Stops sharing without giving up the record: a stored switch goes back to pending with its mark
// intact, while one that was on for this run only is simply off.
void ScreenSwitch::hold() {
  MutexLock lock(mu_);
  if (on_ && stored_) pending_ = on_;
  on_.reset();
  if (!pending_) stored_ = false;
}

// Checks account and window again under mu_, since both may have changed while the notification
// was being shown.
bool ScreenSwitch::resume(const std::function<bool()>& window) {
  MutexLock lock(mu_);
  if (!pending_ || !pending_->who.Matches(current()) || !window()) return false;
  on_ = pending_;
  pending_.reset();
  return true;
}

// Writes the record as clean for the next start, or deletes an item that no longer counts. Waiting
// for the lock and the keychain call take up to 3 s each, so about 6 s in all.
void ScreenSwitch::closing() {
  if (!store_ || !settings_) return;
  if (!LockWithin(storeMu_, kAtShutdown)) {
    log_->Warn("desktop: remote desktop will be off after the restart: the keychain was busy at shutdown");
    return;
  }
  struct Unlock {
    Mutex& m;
    ~Unlock() { m.native().unlock(); }
  } unlock{storeMu_};
  std::optional<std::string> write;
  bool remove = false;
  {
    MutexLock lock(mu_);
    // A pending switch counts too, so a restart before TryRestore got through does not lose it.
    std::shared_ptr<Kept> k = on_ ? on_ : pending_;
    const std::string mark = settings_->Get().screen_mark;
    if (k && stored_ && k->who.Matches(current()) && !k->mark.empty() && k->mark == mark)
      write = EncodeJson(KeptRecord{k->who.hub, k->who.machine, k->who.user, k->mark, true});
    else
      remove = itemMay_;
  }
  const secret::Item item = *store_;
  if (write) {
    if (auto st = WithinFor(kAtShutdown, [item, t = *write] { return item.Save(Context::Background(), t); });
        !st)
      log_->Warn("desktop: remote desktop will be off after the restart: the keychain refused its clean mark",
                 {{"err", st.error()}});
  } else if (remove) {
    if (auto st = WithinFor(kAtShutdown, [item] { return item.Delete(Context::Background()); }); !st) {
      log_->Warn("desktop: remote desktop's keychain item could not be deleted; it is off all the same",
                 {{"err", st.error()}});
    } else {
      MutexLock lock(mu_);
      itemMay_ = false;
    }
  }
}

// Called with mu_ held, which keeps the states in order on their way to the shell but can hold up
// other tray calls for kTrayCall. shown receives the shell's own answer.
Status Tray::send(bool on, bool* shown) {
  OnAnswer answer;
  ScopedContext c(WithTimeout(Context::Background(), kTrayCall));
  TRY(link_->Call(c, "screen_shared", RawJson{EncodeJson(ScreenShown{last_, on})}, &answer));
  if (shown) *shown = answer.on;
  return OkStatus();
}

Status Tray::Show(const std::vector<screen::Viewer>& viewers) {
  MutexLock lock(mu_);
  // Remembered even with no window, so a later push() sends the current viewers. Without a window,
  // an empty list is fine but viewers are an error, as nobody here could see that they watch.
  last_ = viewers;
  if (!link_ || !link_->Attached()) {
    if (!viewers.empty()) return Failf(kNoWindow);
    return OkStatus();
  }
  return send(on_(), nullptr);
}

void Tray::push() {
  MutexLock lock(mu_);
  if (link_ && link_->Attached()) (void)send(on_(), nullptr);
}

// Tells the shell "on" before the switch is on, so a caller that does not go on to resume must
// push() to correct it. True only if the shell answers that it shows it.
bool Tray::showOn() {
  MutexLock lock(mu_);
  bool shown = false;
  if (!link_ || !send(true, &shown)) return false;
  return shown;
}

RemoteDesktop::RemoteDesktop(RemoteDesktopOptions o)
    : o_(std::move(o)),
      detected_(screen::Detect(
          o_.profile_dir + "/screen",
          [this](const std::string& name) -> std::string {
            // This variable reads as unset outside a dev profile, even if the environment has it.
            if (name == "VARNEL_SCREEN_SOURCE" && !o_.dev_profile) return "";
            if (o_.getenv) return o_.getenv(name);
            const char* v = std::getenv(name.c_str());
            return v ? v : "";
          },
          o_.mac)),
      switch_(std::make_shared<ScreenSwitch>(o_.settings, o_.store, o_.log)),
      confirm_(std::make_unique<Confirmations>(o_.link, o_.settings, o_.clock)),
      children_inherit_(detected_.platform == "macos") {
  // Runs before the tray and the server exist, as both are given this switch. Reading and
  // rewriting the item may take 10 s each.
  switch_->load();
  tray_ = std::make_shared<Tray>(o_.link, [sw = switch_] { return sw->On(); });
  server_ = std::make_shared<screen::Server>(screen::ServerOptions{.Source = detected_.source,
                                                                   .Switch = switch_,
                                                                   .Indicator = tray_,
                                                                   .Platform = detected_.platform,
                                                                   .Access = detected_.access,
                                                                   .Note = detected_.note});
}

RemoteDesktop::~RemoteDesktop() { tasks_.JoinAll(kKeychain); }

void RemoteDesktop::later(std::function<void()> fn) {
  (void)tasks_.Start(std::move(fn));
  tasks_.Reap();
}

std::shared_ptr<runner::RemoteScreen> RemoteDesktop::Server() {
  return std::make_shared<RunnerScreen>(server_);
}

// The switch goes off before the server is told, so the server finds it off; the keychain and the
// shell follow on a task.
void RemoteDesktop::Off() {
  switch_->off();
  server_->SwitchChanged();
  later([this] {
    switch_->forget();
    tray_->push();
  });
}

void RemoteDesktop::Routes(net::Router& router) { RemoteRoutes(router, *this, *confirm_, o_.log); }

bool RemoteDesktop::turnOn(const SwitchWho& who) {
  if (!switch_->turnOn(who, [this] { return blocked(); })) return false;
  server_->SwitchChanged();
  later([this] { tray_->push(); });
  return true;
}

void RemoteDesktop::Held() {
  switch_->hold();
  server_->SwitchChanged();
}

void RemoteDesktop::Closing() { switch_->closing(); }

void RemoteDesktop::End(const std::string& viewer) { server_->End(viewer); }

// The reason sharing may not be turned on, or empty. Where started programs inherit the grants, an
// unknown open state blocks as well.
std::string RemoteDesktop::blocked() {
  if (!children_inherit_) return "";
  MutexLock lock(openMu_);
  if (!open_) return kNotHeard;
  return *open_ ? kOpenToOthers : "";
}

bool RemoteDesktop::heldGrants() {
  if (!detected_.mac) return false;
  auto [scr, inp] = detected_.mac->Access();
  return scr == "granted" || inp == "granted";
}

bool RemoteDesktop::tellShown(const shelllink::Notification& n) {
  if (!o_.link || !o_.link->Attached()) return false;
  ShownAnswer answer;
  ScopedContext c(WithTimeout(Context::Background(), kNoticeCall));
  if (!o_.link->Call(c, "notify_shown", RawJson{EncodeJson(NoticeShown{n.id, n.title, n.body, n.path})},
                     &answer))
    return false;
  return answer.shown;
}

// Resumes a pending switch in a fixed order: tray, then notification, then on. Reasons that will
// not pass turn it off; an unknown open state or a missing window just returns and leaves it
// pending for the next call.
void RemoteDesktop::TryRestore() {
  MutexLock lock(restoreMu_);
  std::optional<SwitchWho> who = switch_->waiting();
  if (!who) return;
  const std::string why = blocked();
  if (!who->Matches(switch_->current())) {
    o_.log->Info(std::string(kFromBefore) + "it was for another device, account or hub");
    return Off();
  }
  if (!server_->Status().supported) {
    o_.log->Info(std::string(kFromBefore) + "this computer's screen cannot be shared");
    return Off();
  }
  if (why == kOpenToOthers) {
    o_.log->Info(std::string(kFromBefore) + "this Mac is open for use to others");
    return Off();
  }
  if (!why.empty()) return;
  auto window = [this] { return o_.link && o_.link->Attached() && o_.window_up && o_.window_up(); };
  if (!window()) return;
  if (!tray_->showOn()) return;
  if (o_.notice_tried && o_.notice_tried()) return later([this] { tray_->push(); });
  shelllink::Notification n{
      .id = "screen-still-on",
      .title = "Screen sharing is still on",
      .body =
          "Varnel kept \"Let others see this screen\" on from before it restarted. To turn it off: Varnel in the "
          "menu bar › Turn Off Screen Sharing.",
      .path = "/settings/machines/this/remote"};
  if (tellShown(n)) {
    if (switch_->resume(window)) {
      o_.log->Info("desktop: remote desktop is still on from before the restart");
      return;
    }
    // The account or window changed during the notice: the tray was already told "on", so it is
    // sent the real state.
    return later([this] { tray_->push(); });
  }
  o_.log->Warn(
      "desktop: remote desktop from before waits: the notification that it is still on was not shown");
  later([this] { tray_->push(); });
}

void RemoteDesktop::AccountShown() {
  if (switch_->forOther()) Off();
  {
    MutexLock lock(openMu_);
    const std::string machine = o_.settings ? o_.settings->Get().machine_id : "";
    if (machine != shown_machine_) {
      shown_machine_ = machine;
      // The known open state belonged to the other machine. Until OpenToOthers is called again,
      // blocked() treats it as unknown.
      open_.reset();
    }
  }
  later([this] { TryRestore(); });
}

void RemoteDesktop::OpenToOthers(bool open) {
  bool newly;
  {
    MutexLock lock(openMu_);
    // True for unknown to open and closed to open, not for open to open, so a repeated report
    // turns sharing off again but shows no second notice.
    newly = open && (!open_ || !*open_);
    open_ = open;
  }
  if (open && children_inherit_) {
    // Read before Off(), which would make it false; the notice below is skipped when sharing was
    // off and no grant is held.
    const bool was_on = switch_->On();
    Off();
    if (!newly) return;
    later([this, was_on] {
      const bool grants = heldGrants();
      if (!grants && !was_on) return;
      o_.log->Warn("desktop: this Mac is open for use to others",
                   {{"screen_was_on", was_on}, {"grants_held", grants}});
      if (o_.link)
        (void)o_.link->Notify(shelllink::Notification{
            .title = "Remote desktop is off: this Mac is open to others",
            .body =
                grants
                    ? "This Mac is now open for use to others. macOS still lets Varnel, and the programs it "
                      "starts here (theirs too), record and control the screen. To take that back: System "
                      "Settings › Privacy & Security › Screen & System Audio Recording, and › Accessibility: "
                      "turn Varnel off."
                    : "This Mac is now open for use to others, so its screen is not shared."});
    });
    return;
  }
  // Reached when closed to others, or where started programs do not inherit the grants; a pending
  // switch may now go on.
  later([this] { TryRestore(); });
}

}  // namespace varnel::desktop
