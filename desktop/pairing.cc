// Pairing the computer with the hub from the window's hub session, the
// change of the hub address at start, and the copied sign-in link.
#include <re2/re2.h>

#include "desktop/core.h"
#include "desktop/hooks.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::desktop {

namespace {

constexpr char kOS[] = "darwin";
constexpr Duration kLinkFresh = seconds(1800);
// Matched in full against what follows the hub address: "/sign-in/verify?token=Ab-1_" fits, while
// an empty token or a further "&next=x" does not.
constexpr char kSignInLink[] = R"(^/sign-in/verify\?token=[A-Za-z0-9_-]+$)";

std::string withoutScheme(std::string_view hub) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (hub.starts_with(scheme)) return std::string(hub.substr(scheme.size()));
  }
  return std::string(hub);
}

}  // namespace

// Takes the window's session value, where empty means signed out. The value is swapped under mu_
// and the rest runs after the lock is released; pairing asks the hub, so it goes to a worker. The
// same value again leaves the port views alone but still starts a pairing run.
void CoreObject::OnSession(const std::string& value) {
  bool changed_session;
  {
    MutexLock lock(mu_);
    changed_session = session_ != value;
    session_ = value;
  }
  // Port views belong to the session they were opened with. A sign-out
  // starts nothing: the runner keeps its own token.
  if (changed_session) forwarder_->StopAll();
  if (!value.empty()) inWorker([this] { ensurePaired(); });
  changed();
}

// True only when value is still the session once kSettle has passed; a sleep cut short by the end
// of life_ counts as not settled.
bool CoreObject::settled(const std::string& value) {
  if (!clock_.Sleep(life_, kSettle)) return false;
  MutexLock lock(mu_);
  return session_ == value;
}

void CoreObject::setPairing(bool on) {
  {
    MutexLock lock(mu_);
    pairing_now_ = on;
  }
  changed();
}

// Brings the pairing in line with who is signed in. A match only refreshes the name and starts the
// runner. Another person's account is put aside first; then a kept account is shown or, failing
// that, the computer is paired anew.
void CoreObject::ensurePaired() {
  // Runs go one at a time. client() is read after the wait for this lock, so a run that queued
  // behind another uses the session as it is by then.
  MutexLock one(pairing_);
  const hubclient::Client c = client();
  if (c.Session.empty() || c.Base.empty()) return;
  // One deadline covers the whole run: the settle wait and the calls inside pairAnew use up the
  // same kPairingTime.
  ScopedContext ctx(WithTimeout(life_, kPairingTime, clock_));
  Result<hubclient::Person> who = c.Who(ctx);
  if (!who) {
    if (!Is(who.error(), hubclient::kErrSignIn)) {
      log_->Warn("desktop: who is signed in could not be read", {{"err", who.error()}});
    }
    return;
  }

  settings::Settings s = o_.settings->Get();
  if (s.Paired() && s.user_id == who->id && o_.tokens.Load(ctx, s.machine_id)) {
    if (s.name != who->name || s.email != who->email) {
      // A name that cannot be refreshed now is refreshed at the next run.
      (void)o_.settings->Update([&who](settings::Settings& t) {
        t.name = who->name;
        t.email = who->email;
      });
    }
    // A paused runner is left paused.
    if (!runner_.Running() && !runner_.Paused()) runner_.Start();
    return;
  }

  if (s.Paired() && s.user_id != who->id) {
    // A newer session decides in its own run.
    if (!settled(c.Session)) return;
    runner_.Stop();
    if (auto kept = keepShown(""); !kept) {
      setProblem(kProblemSettings + kept.error().message());
      return;
    }
    s = o_.settings->Get();
  }

  if (showKept(s.hub_url, who->id)) return;
  pairAnew(ctx, c, *who);
}

void CoreObject::pairAnew(const Context& ctx, const hubclient::Client& c, const hubclient::Person& who) {
  setPairing(true);
  // Clears the pairing state on every way out, the early failures included.
  ScopeGuard done([this] { setPairing(false); });

  const settings::Settings s = o_.settings->Get();
  if (!s.machine_id.empty()) {
    // The same person whose token is gone: that machine is given up.
    runner_.Stop();
    o_.tokens.Delete(ctx, s.machine_id);
  }
  const std::string own = s.accounts.empty() ? "" : OwnLabel(s.hub_url, who.id);

  Result<hubclient::Machine> m = c.Pair(ctx, o_.name, kOS);
  if (!m) {
    setProblem(kProblemNotConnected + m.error().message());
    return;
  }
  // The token is saved before the settings name the machine, so a failed save leaves the runner
  // stopped and no record of the new machine.
  Result<secret::Where> where = o_.tokens.Save(ctx, m->id, m->token);
  if (!where) {
    setProblem(kProblemKeyNotKept + where.error().message());
    return;
  }
  const bool in_file = *where == secret::Where::kFile;
  if (in_file) {
    log_->Warn("desktop: no keyring on this computer; the machine token is kept in a file only you can read",
               {{"dir", o_.settings->Dir()}});
  }
  auto recorded = o_.settings->Update([&](settings::Settings& t) {
    t.machine_id = m->id;
    t.machine_name = m->name;
    t.user_id = who.id;
    t.token_in_file = in_file;
    t.name = who.name;
    t.email = who.email;
    t.own = own;
  });
  if (!recorded) {
    setProblem(kProblemSettings + recorded.error().message());
    return;
  }
  log_->Info("desktop: this computer is paired", {{"machine", m->id}, {"name", m->name}});
  runner_.SetProblem("");
  runner_.Start();
}

Status CoreObject::useHub() {
  const settings::Settings s = o_.settings->Get();
  if (o_.hub == s.hub_url) return OkStatus();
  if (s.hub_url.empty()) {
    auto set = o_.settings->Update([this](settings::Settings& t) { t.hub_url = o_.hub; });
    if (!set) return Fail(set.error());
    return OkStatus();
  }

  // Another hub now: the shown account is put aside, and the first kept
  // account of the new hub whose token is still here is shown.
  TRY(keepShown(""));
  std::optional<settings::Account> back;
  {
    ScopedContext ctx(WithTimeout(life_, kPairingTime, clock_));
    // The first account in kept order that passes both tests wins; one of this hub whose token
    // does not load is passed over.
    for (const settings::Account& a : o_.settings->Get().accounts) {
      if (a.hub_url == o_.hub && o_.tokens.Load(ctx, a.machine_id)) {
        back = a;
        break;
      }
    }
  }
  auto moved = o_.settings->Update([&](settings::Settings& t) {
    t.hub_url = o_.hub;
    t.port = 0;
    if (!back) return;
    // Taken from the settings as they are at this write, not as the loop read them; if the account
    // is gone by then, none is shown.
    if (std::optional<settings::Account> a = t.Take(back->hub_url, back->user_id)) t.Show(*a);
  });
  if (!moved) return Fail(moved.error());
  log_->Info("desktop: moved to the hub", {{"from", s.hub_url}, {"to", o_.hub}, {"dev", o_.hub_from_env}});
  if (!o_.hub_from_env && shell_) {
    shelllink::Notification n{
        .id = "hub-moved",
        .title = "Varnel moved",
        .body = "Varnel now connects to " + withoutScheme(o_.hub) + ". Sign in there to go on."};
    if (auto shown = shell_->Notify(n); !shown) {
      log_->Warn("desktop: the move was not shown", {{"err", shown.error()}});
    }
  }
  return OkStatus();
}

void CoreObject::OnLinkRequested() {
  MutexLock lock(mu_);
  link_asked_ = clock_.Now();
}

// Opens a copied sign-in link when one was asked for at most 1800 s ago and nobody is signed in.
// mu_ is released before the settings and the shell are asked.
void CoreObject::Focused() {
  {
    MutexLock lock(mu_);
    if (!link_asked_ || !session_.empty() || clock_.Now() - *link_asked_ > kLinkFresh) return;
  }
  const std::string hub = o_.settings->Get().hub_url;
  if (hub.empty() || !shell_) return;
  const std::string copied(TrimSpace(shell_->Clipboard()));
  // The added slash ends the host name, so a link to a host whose name merely begins like the
  // hub's is not taken.
  if (!copied.starts_with(hub + "/")) return;
  const std::string rest = copied.substr(hub.size());
  static const RE2 link(kSignInLink);
  if (!RE2::FullMatch(rest, link)) return;
  {
    MutexLock lock(mu_);
    // Used up only by a link that matched, so one request opens one link; other clipboard text
    // leaves the request standing for the next call.
    link_asked_.reset();
  }
  log_->Info("desktop: opening the copied sign-in link in the window");
  Open(rest);
}

}  // namespace varnel::desktop
