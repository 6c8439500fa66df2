// Signing in through the person's own browser: the hub's sign-in page with
// a PKCE S256 challenge, and the return to /desktop/signed-in whose code
// is traded for a hub session that the window then loads.
#include "desktop/core.h"
#include "internal/base/random.h"

namespace varnel::desktop {

namespace {

// The limit itself still counts: a return exactly 30 minutes after the start is accepted.
constexpr Duration kSignInLife = minutes(30);
constexpr Duration kExchangeTime = seconds(20);
constexpr char kNoBrowser[] = "Your browser could not be opened. Try again, or use another way to sign in.";
constexpr char kNotSetUp[] = "Varnel is not set up yet. Go back to the Varnel app.";

// Unpadded base64url.
std::string base64url(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The two characters that differ from plain base64 are swapped so the text fits in a URL: bytes
  // FB FF encode to "+/8=", which leaves here as "-_8".
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

struct OpenedAnswer {
  bool opened = true;
};
VARNEL_RECORD(OpenedAnswer, FIELD(opened));

}  // namespace

// 32 random bytes give 43 characters, the shortest verifier PKCE allows.
std::string RandomText() { return base64url(RandomBytes(32)); }

// The hash covers the verifier's text, not the bytes it was encoded from.
std::string Challenge(std::string_view verifier) { return base64url(Sha256(verifier)); }

// Only the challenge goes into the page's address; the verifier stays in memory until the code is
// traded. One sign-in is kept at a time, so a second start makes the first one's return fail the
// state check.
Status CoreObject::SignInWithBrowser() {
  const settings::Settings s = o_.settings->Get();
  SignIn in{.state = RandomText(), .verifier = RandomText(), .started = clock_.Now()};
  std::vector<std::pair<std::string, std::string>> q = {{"challenge", Challenge(in.verifier)}};
  if (!o_.name.empty()) q.emplace_back("name", o_.name);
  q.emplace_back("redirect_port", std::to_string(window_->Port()));
  q.emplace_back("state", in.state);
  {
    // Stored before the browser opens, because the return is checked against it.
    MutexLock lock(mu_);
    sign_in_ = in;
  }
  const std::string page = s.hub_url + "/sign-in/desktop?" + proxy::FormEncode(q);
  Status opened = openBrowser(page);
  if (!opened) {
    log_->Warn("desktop: the browser could not be opened", {{"err", opened.error()}});
    return Fail(Error(kNoBrowser));
  }
  log_->Info("desktop: signing in with the browser");
  return OkStatus();
}

net::ServerResponse CoreObject::signedIn(const net::ServerRequest& req) {
  if (req.method != "GET") return proxy::PlainText(405, "Method not allowed.");
  std::string verifier;
  {
    MutexLock lock(mu_);
    if (!sign_in_ || clock_.Now() - sign_in_->started > kSignInLife) {
      sign_in_.reset();
      return signInDone("expired");
    }
    // A wrong state leaves the pending sign-in in place, so a stray request cannot cancel the real
    // return.
    if (!ConstantTimeEqual(proxy::QueryValue(req.query, "state"), sign_in_->state)) {
      lock.Unlock();
      log_->Warn("desktop: a sign-in came back with a state this app did not send");
      return signInDone("state");
    }
    verifier = sign_in_->verifier;
    // Taken under the same lock as the check, so of two equal returns only one gets the verifier
    // and the other is told "expired". A refused code therefore needs a new sign-in.
    sign_in_.reset();  // each sign-in completes once
  }
  const std::string code = proxy::QueryValue(req.query, "code");
  if (code.empty()) return signInDone("failed");
  ScopedContext ctx(WithTimeout(life_, kExchangeTime, clock_));
  const hubclient::Client c{.Base = o_.settings->Get().hub_url, .HTTP = http_};
  Result<std::string> session = c.ExchangeDesktopCode(ctx, code, verifier);
  if (!session) {
    log_->Warn("desktop: the sign-in code was refused", {{"err", session.error()}});
    return signInDone("failed");
  }
  log_->Info("desktop: signed in with the browser");
  // The session goes to the app's window, while the person's browser only gets the redirect below.
  if (shell_) shell_->Show(window_->StartURLWithSession("/", *session));
  return signInDone("");
}

// An empty reason means success; "expired" leads to "?error=expired". The reason is not escaped,
// so it must be a plain word.
net::ServerResponse CoreObject::signInDone(std::string_view reason) {
  const std::string hub = o_.settings->Get().hub_url;
  if (hub.empty()) return proxy::PlainText(400, kNotSetUp);
  std::string to = hub + "/sign-in/desktop/done";
  if (!reason.empty()) to += "?error=" + std::string(reason);
  return {.status = 302, .headers = {{"Location", to}}};
}

void CoreObject::addSignInRoute(Routes& r) {
  r.Post("/desktop/api/sign-in", [this](const net::ServerRequest&) {
    if (Status st = SignInWithBrowser(); !st) return api::Error(400, st.error().message());
    // This says only that the browser opened; the sign-in itself ends later in signedIn.
    return api::Json(200, OpenedAnswer{});
  });
}

}  // namespace varnel::desktop
