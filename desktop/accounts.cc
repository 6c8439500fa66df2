// The shown account's own places, and putting it aside or bringing a kept
// account back, as pairing needs them.
#include <openssl/evp.h>

#include "desktop/core.h"
#include "desktop/internal/profile/profile.h"

namespace varnel::desktop {

namespace {

std::string hostOf(const std::string& hub) {
  const size_t scheme = hub.find("://");
  if (scheme == std::string::npos) return hub;
  std::string host = hub.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return host.empty() ? hub : host;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string OwnLabel(const std::string& hub, const std::string& user_id) {
  std::string name = hostOf(hub);
  for (char& ch : name) {
    if (ch == ':' || ch == '/') ch = '-';
  }
  std::string input = hub;
  input.push_back('\0');
  input += user_id;
  const std::string digest = Sha256(input);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(digest[i]); };
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", name, byte(0), byte(1), byte(2), byte(3));
}

std::string CoreObject::statePath(const std::string& own) const {
  const std::string dir = o_.settings->Dir();
  return own.empty() ? dir + "/agent-state.json" : dir + "/agent-state-" + own + ".json";
}

std::string CoreObject::cloneRootOf(const std::string& own) const {
  std::string base = profile::ProcessGetenv("VARNEL_CLONE_ROOT");
  if (base.empty() && !home_.empty()) base = home_ + "/Varnel";
  if (own.empty() || base.empty()) return base;
  return base + "/@" + own;
}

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
    t.Keep(t.Shown());
    t.Show(settings::Account{.hub_url = t.hub_url});
  });
  runner_.ForgetThreads();
  if (!kept) return Fail(kept.error());
  return OkStatus();
}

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
