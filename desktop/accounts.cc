// The shown account's own places, and putting it aside or bringing a kept
// account back, as pairing needs them.
#include <openssl/evp.h>

#include "desktop/core.h"
#include "desktop/internal/profile/profile.h"

namespace varnel::desktop {

namespace {

// Takes what stands between "://" and the first "/", "?" or "#", port included: after the scheme,
// "h:8443/x" gives "h:8443". A hub without a scheme, or with nothing where the host belongs, comes
// back whole, so only an empty hub gives an empty name.
std::string hostOf(const std::string& hub) {
  const size_t scheme = hub.find("://");
  if (scheme == std::string::npos) return hub;
  std::string host = hub.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return host.empty() ? hub : host;
}

}  // namespace

// The result is the 32 raw digest bytes, not hex text, and may hold NULs.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// The readable host comes first and eight hex digits of a hash follow, so two users of one hub get
// different labels. A host "h:8443" whose digest starts 01 02 03 04 gives "h-8443-01020304".
std::string OwnLabel(const std::string& hub, const std::string& user_id) {
  std::string name = hostOf(hub);
  for (char& ch : name) {
    if (ch == ':' || ch == '/') ch = '-';
  }
  std::string input = hub;
  // The NUL marks where the hub ends: without it, "ab" with "c" and "a" with "bc" would hash
  // alike.
  input.push_back('\0');
  input += user_id;
  const std::string digest = Sha256(input);
  // As an unsigned char each byte is a number from 0 to 255, which prints as exactly two hex
  // digits.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(digest[i]); };
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", name, byte(0), byte(1), byte(2), byte(3));
}

std::string CoreObject::statePath(const std::string& own) const {
  const std::string dir = o_.settings->Dir();
  return own.empty() ? dir + "/agent-state.json" : dir + "/agent-state-" + own + ".json";
}

// VARNEL_CLONE_ROOT wins over the home directory. With neither, the result is empty whatever `own`
// is, so no path is ever built from "/@" alone.
std::string CoreObject::cloneRootOf(const std::string& own) const {
  std::string base = profile::ProcessGetenv("VARNEL_CLONE_ROOT");
  if (base.empty() && !home_.empty()) base = home_ + "/Varnel";
  if (own.empty() || base.empty()) return base;
  return base + "/@" + own;
}

// Puts the shown account among the kept ones and leaves only its hub shown. Without a machine or a
// user there is nothing to keep, which counts as success. A window session that can't be saved is
// only logged, and the account is kept all the same.
Status CoreObject::keepShown(const std::string& session) {
  const settings::Settings s = o_.settings->Get();
  if (s.machine_id.empty() || s.user_id.empty()) return OkStatus();
  if (!session.empty()) {
    ScopedContext ctx(WithTimeout(life_, kPairingTime, clock_));
    if (auto kept = o_.tokens.Save(ctx, "window-" + s.machine_id, session); !kept) {
      log_->Warn("desktop: the window's sign-in could not be kept", {{"err", kept.error()}});
    }
  }
  auto kept = o_.settings->Update([](settings::Settings& t) {
    // Shown() has to be read before Show() puts the nearly empty account in its place.
    t.Keep(t.Shown());
    t.Show(settings::Account{.hub_url = t.hub_url});
  });
  runner_.ForgetThreads();
  if (!kept) return Fail(kept.error());
  return OkStatus();
}

// Returns true only once the kept account is shown and the runner started. An account whose
// machine token does not load is dropped from the kept ones.
bool CoreObject::showKept(const std::string& hub, const std::string& user_id) {
  std::optional<settings::Account> found;
  for (const settings::Account& a : o_.settings->Get().accounts) {
    if (a.hub_url == hub && a.user_id == user_id) {
      found = a;
      break;
    }
  }
  if (!found) return false;
  bool has_token;
  {
    ScopedContext ctx(WithTimeout(life_, kPairingTime, clock_));
    has_token = o_.tokens.Load(ctx, found->machine_id).has_value();
  }
  if (!has_token) {
    // Such an account has to be paired anew; a failed removal only leaves
    // it for the next look.
    (void)o_.settings->Update([&](settings::Settings& t) { (void)t.Take(hub, user_id); });
    return false;
  }
  auto shown = o_.settings->Update([&](settings::Settings& t) {
    if (std::optional<settings::Account> a = t.Take(hub, user_id)) t.Show(*a);
  });
  if (!shown) {
    setProblem(kProblemSettings + shown.error().message());
    return false;
  }
  log_->Info("desktop: showing another account", {{"machine", found->machine_id}});
  runner_.SetProblem("");
  runner_.Start();
  return true;
}

}  // namespace varnel::desktop

namespace varnel::desktop {

namespace {

// The switch route picks its HTTP status by comparing the error's text with these, so
// SwitchAccount has to return them unaltered.
constexpr char kNotSignedIn[] = "This account is not signed in on this computer.";
constexpr char kSameHub[] = "This account is on the same hub: switch from its menu.";
constexpr char kWorking[] = "Sessions are working on this computer. Switching pauses them.";

struct SwitchBody {
  std::string hub;
  std::string user_id;
  bool anyway = false;
};
VARNEL_RECORD(SwitchBody, FIELD(hub), FIELD(user_id), FIELD(anyway));
struct AccountsAnswer {
  std::vector<AccountEntry> accounts;
  int64_t working = 0;
};
VARNEL_RECORD(AccountsAnswer, FIELD(accounts), FIELD(working));
struct UrlAnswer {
  std::string url;
};
VARNEL_RECORD(UrlAnswer, FIELD(url));

}  // namespace

// The shown account, if paired, comes first; kept accounts follow only when they are on the same
// hub.
std::vector<AccountEntry> CoreObject::Accounts() {
  const settings::Settings s = o_.settings->Get();
  std::vector<AccountEntry> out;
  if (s.Paired()) out.push_back({s.hub_url, s.user_id, s.name, s.email, s.machine_name, /*active=*/true});
  for (const settings::Account& a : s.accounts)
    if (a.hub_url == s.hub_url) out.push_back({a.hub_url, a.user_id, a.name, a.email, a.machine_name, false});
  return out;
}

// Waiting sessions count too: one working and two waiting give 3.
int64_t CoreObject::working() {
  const core::Status st = GetStatus();
  return st.working + st.waiting;
}

// Every refusal comes before the runner is stopped, so a refused switch changes nothing. Asking
// for the account already shown just returns its start URL.
Result<std::string> CoreObject::SwitchAccount(const std::string& hub, const std::string& user_id,
                                              bool anyway) {
  const settings::Settings s = o_.settings->Get();
  if (hub == s.hub_url && user_id == s.user_id) return window_->StartURL("/");
  const bool kept = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const settings::Account& a) {
    return a.hub_url == hub && a.user_id == user_id;
  });
  if (!kept) return Fail(Error(kNotSignedIn));
  if (hub == s.hub_url) return Fail(Error(kSameHub));
  if (working() > 0 && !anyway) return Fail(Error(kWorking));
  runner_.Stop();
  std::string session;
  {
    // Copied under the lock so that keepShown, which may wait on the token store, runs without
    // holding it.
    MutexLock lock(mu_);
    session = session_;
  }
  TRY(keepShown(session));
  std::string machine;
  TRY(o_.settings->Update([&](settings::Settings& t) {
    if (std::optional<settings::Account> a = t.Take(hub, user_id)) {
      machine = a->machine_id;
      t.Show(*a);
    }
  }));
  std::string window_session;
  bool has_token = false;
  {
    ScopedContext ctx(WithTimeout(life_, kPairingTime, clock_));
    window_session = o_.tokens.Load(ctx, "window-" + machine).value_or("");
    // The window's session moves from the token store into session_; keepShown saves it again when
    // this account is next put aside.
    o_.tokens.Delete(ctx, "window-" + machine);
    // `machine` stays empty if the account was gone by the time of the update; no token is looked
    // up then.
    has_token = !machine.empty() && o_.tokens.Load(ctx, machine).has_value();
  }
  {
    MutexLock lock(mu_);
    session_ = window_session;
    sign_in_.reset();
  }
  runner_.SetProblem("");
  runner_.ForgetThreads();
  // Unlike in showKept, an account without a machine token is still shown, with the runner left
  // stopped.
  if (has_token) runner_.Start();
  changed();
  return window_->StartURLForHub("/", hub, window_session);
}

void CoreObject::addAccountRoutes(Routes& r) {
  r.Get("/desktop/api/accounts", [this](const net::ServerRequest&) {
    return api::Json(200, AccountsAnswer{Accounts(), working()});
  });
  r.Post("/desktop/api/accounts/switch", [this](const net::ServerRequest& req) {
    SwitchBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    Result<std::string> url = SwitchAccount(b.hub, b.user_id, b.anyway);
    if (url) return api::Json(200, UrlAnswer{*url});
    const std::string text = url.error().message();
    if (text == kNotSignedIn) return api::Error(404, text);
    // Both are conflicts with the present state; the one about working sessions is lifted by
    // asking again with `anyway` set.
    if (text == kSameHub || text == kWorking) return api::Error(409, text);
    return api::Error(500, text);
  });
}

}  // namespace varnel::desktop
