// Banked resets through the Claude plan web API: listing the usable grants
// and spending one. Every answer becomes one sentence ready for people;
// nothing is retried here, the caller pauses when told to slow down.
#include "internal/agent/claude/plan_api.h"

#include <time.h>

#include <charconv>
#include <map>

#include <re2/re2.h>

#include "internal/agent/claude/fields.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/logins/gate.h"
#include "internal/net/http.h"

namespace varnel::agent::claude {

const Error kErrReadsSlowDown = Error::Sentinel("Claude asked Varnel to slow down its reads.");
const Error kErrResetsSlowDown = Error::Sentinel("Claude is limiting resets right now. Try again soon.");
const Error kErrSignInAgain = Error::Sentinel("Sign in to Claude again on this device to spend resets.");
const Error kErrCoolingDown = Error::Sentinel("Claude's resets are cooling down. Try again later.");
const Error kErrResetFailed =
    Error::Sentinel("Claude could not spend the reset. If you are still limited in a moment, try again.");
const Error kErrLoginUnreadable = Error::Sentinel(
    "Varnel could not read this Claude login on the device, so it cannot see or spend its banked resets.");
const Error kErrNeedsRefresh =
    Error::Sentinel("This Claude login needs refreshing: run a Claude Code session on it, then try again.");

namespace {

constexpr std::string_view kUsageUnread = "Claude's usage could not be read just now.";
constexpr std::string_view kBadReset = "Claude returned a reset Varnel cannot read.";

const re2::RE2& grantID() {
  static const re2::RE2 re("^[a-z0-9_-]{1,40}$");
  return re;
}

std::string rfc3339(WallTime t) {
  std::string text;
  json_detail::AppendTime(text, t);
  return text.substr(1, text.size() - 2);
}

// Percent-escapes everything but the unreserved characters, so the text is
// one path segment whatever it holds.
std::string pathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string queryOf(const std::map<std::string, std::string>& values) {
  std::string q;
  for (const auto& [k, v] : values) {
    if (!q.empty()) q += "&";
    q += pathSegment(k) + "=" + pathSegment(v);
  }
  return q;
}

const net::HttpClient& defaultClient() {
  static const net::HttpClient client(net::HttpClientOptions{.timeout = seconds(30)});
  return client;
}

struct live {
  std::string id;
  std::int64_t left = 0;
  std::optional<WallTime> ends;
};

// The gate's own refusals pass; every other failure is the one sentence.
Error gateOr(const Error& err) {
  if (err.Is(logins::kErrClosed) || err.Is(logins::kErrScratchHome)) return err;
  return kErrLoginUnreadable;
}

}  // namespace

Error slowDown(const Error& is, Duration wait) {
  // The wait travels as the text of the link between the error and `is`.
  return Error::WithCause(is.message(), Error::WithCause(std::to_string(wait.count()), is));
}

std::optional<Duration> SlowDownWait(const Error& err) {
  if (!err.Is(kErrReadsSlowDown) && !err.Is(kErrResetsSlowDown)) return std::nullopt;
  for (const Error* e = &err; e; e = e->cause()) {
    long long ns = 0;
    const std::string& m = e->message();
    auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), ns);
    if (ec == std::errc() && end == m.data() + m.size()) return Duration(ns);
  }
  return Duration::zero();
}

Duration retryAfterOf(std::string_view value, WallTime now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return Duration::zero();
  long long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (end == v.data() + v.size()) {
    if (ec != std::errc() || secs <= 0) return Duration::zero();
    return std::chrono::duration_cast<Duration>(seconds(std::min<long long>(secs, 1LL << 32)));
  }
  const std::string text(v);
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* rest = ::strptime(text.c_str(), form, &tm);
    if (!rest || *rest != '\0') continue;
    WallTime at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    if (at <= now) return Duration::zero();
    return std::chrono::duration_cast<Duration>(at - now);
  }
  return Duration::zero();
}

Grants grantsOf(std::string_view cedar_ember, WallTime now) {
  if (TrimSpace(cedar_ember).empty()) return {};
  auto v = ParseJson(cedar_ember);
  if (!v) return {};
  bool bad = false;
  Fields ce(&*v, &bad);
  if (!ce.boolean("eligible") || bad) return {};
  Grants g{.Credits = ResetCredits{}};
  std::vector<live> kept;
  if (const auto* list = ce.list("grants")) {
    for (const auto& item : *list) {
      bool grant_bad = false;
      Fields gr(&item, &grant_bad);
      live l{.id = gr.str("id"), .left = gr.integer("resets_left")};
      if (grant_bad || gr.boolean("paused") || !gr.boolean("usable_now") || l.left < 0) continue;
      if (!re2::RE2::FullMatch(l.id, grantID())) continue;
      if (gr.has("ends_at")) {
        auto t = json_detail::ParseTime(gr.str("ends_at"));
        if (!t || *t <= now || grant_bad) continue;
        l.ends = *t;
      }
      kept.push_back(std::move(l));
    }
  }
  const std::string next = ce.str("next_grant_id");
  for (const live& l : kept) {
    if (l.id != next) continue;
    g.Next = l.id;
    if (l.ends) g.Credits->next_expires_at = rfc3339(*l.ends);
    std::int64_t sum = 0;
    for (const live& k : kept) sum += k.left;
    g.Credits->available = static_cast<int>(std::min<std::int64_t>(sum, INT32_MAX));
    break;
  }
  return g;
}

Result<std::string> tokenOf(std::string_view secret, WallTime now) {
  auto v = ParseJson(TrimSpace(secret));
  if (!v) return Fail(kErrLoginUnreadable);
  bool bad = false;
  Fields oauth = Fields(&*v, &bad).sub("claudeAiOauth");
  const std::string token(TrimUnicodeSpace(oauth.str("accessToken")));
  const std::int64_t expires = oauth.integer("expiresAt");
  if (bad || token.empty()) return Fail(kErrLoginUnreadable);
  if (expires > 0 && WallTime(milliseconds(expires)) <= now + seconds(60)) return Fail(kErrNeedsRefresh);
  return token;
}

Result<std::string> ReadToken(const Context& ctx, const logins::Gate* gate, const Login& login,
                              const Clock& clock) {
  auto secret = logins::KeychainSecret(gate, ctx, &login.Env, login.Place(), login.KeychainService(),
                                       login.keychainAccount());
  if (!secret) return Fail(gateOr(secret.error()));
  return tokenOf(*secret, clock.Wall());
}

Result<std::string> organizationOf(const Login& login) {
  auto text = ReadFile(login.accountConfig(), 64 << 20);
  if (!text) return Fail(kErrSignInAgain);
  auto v = ParseJson(*text);
  if (!v) return Fail(kErrSignInAgain);
  bool bad = false;
  std::string org(TrimUnicodeSpace(Fields(&*v, &bad).sub("oauthAccount").str("organizationUuid")));
  if (bad || org.empty()) return Fail(kErrSignInAgain);
  return org;
}

namespace {

struct call {
  const PlanAPI& api;
  const Clock& clock;

  Result<std::string> token(const Context& ctx, const Login& login) const {
    if (api.Token) return api.Token(ctx, login);
    return ReadToken(ctx, api.Gate.get(), login, clock);
  }

  // One request; the token goes only into its Authorization header.
  Result<net::HttpResponse> send(const Context& ctx, std::string method, const std::string& path,
                                 const std::map<std::string, std::string>& query,
                                 const std::optional<boost::json::object>& body,
                                 const std::string& token) const {
    net::HttpRequest req{.method = std::move(method),
                         .url = (api.Base.empty() ? std::string(kDefaultPlanBase) : api.Base) + path};
    if (!query.empty()) req.url += "?" + queryOf(query);
    const std::string version = api.Version.empty() ? std::string(kDefaultPlanVersion) : api.Version;
    req.headers = {{"Authorization", "Bearer " + token},
                   {"anthropic-beta", "oauth-2025-04-20"},
                   {"User-Agent", "claude-cli/" + version + " (external, cli)"}};
    if (body) {
      req.body = WriteJson(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    const net::HttpClient& client = api.Client ? *api.Client : defaultClient();
    return client.Do(ctx, req);
  }
};

}  // namespace

Result<Grants> PlanAPI::ResetGrants(const Context& ctx, const Login& login) const {
  const call c{*this, clock ? *clock : RealClock()};
  const std::string token = TRY(c.token(ctx, login));
  ScopedContext limit(WithTimeout(ctx, kGrantsLimit, c.clock));
  auto resp = c.send(limit, "GET", "/api/oauth/usage", {{"cedar_ember", "1"}, {"skip_spend", "1"}},
                     std::nullopt, token);
  if (!resp) return Fail(Error(std::string(kUsageUnread)));
  const WallTime now = c.clock.Wall();
  if (resp->status == 429) {
    return Fail(
        slowDown(kErrReadsSlowDown, retryAfterOf(net::HeaderValue(resp->headers, "Retry-After"), now)));
  }
  if (resp->status == 401 || resp->status == 403) return Fail(kErrSignInAgain);
  if (resp->status != 200) return Failf("Claude's usage could not be read just now (HTTP {}).", resp->status);
  auto v = ParseJson(resp->body);
  if (!v) return Fail(Error(std::string(kUsageUnread)));
  std::string cedar;
  if (const auto* obj = v->if_object()) {
    if (const auto* ce = obj->if_contains("cedar_ember"); ce && !ce->is_null()) cedar = WriteJson(*ce);
  }
  return grantsOf(cedar, now);
}

Result<std::string> PlanAPI::Reset(const Context& ctx, const Login& login, const std::string& grant_id,
                                   const std::string& request_id) const {
  static const re2::RE2 kRequestID("^[A-Za-z0-9_-]{1,64}$");
  if (!re2::RE2::FullMatch(grant_id, grantID()) || !re2::RE2::FullMatch(request_id, kRequestID)) {
    return Fail(Error(std::string(kBadReset)));
  }
  const call c{*this, clock ? *clock : RealClock()};
  const std::string token = TRY(c.token(ctx, login));
  const std::string org = TRY(organizationOf(login));
  ScopedContext limit(WithTimeout(ctx, kResetLimit, c.clock));
  boost::json::object body{{"program", "cedar_ember"}, {"grant_id", grant_id}, {"request_id", request_id}};
  auto resp =
      c.send(limit, "POST", "/api/organizations/" + pathSegment(org) + "/reset_rate_limits", {}, body, token);
  if (!resp) return Fail(kErrResetFailed);
  if (resp->status == 429) {
    return Fail(slowDown(kErrResetsSlowDown,
                         retryAfterOf(net::HeaderValue(resp->headers, "Retry-After"), c.clock.Wall())));
  }
  if (resp->status == 401 || resp->status == 403) return Fail(kErrSignInAgain);
  if (resp->status != 200) return Fail(kErrResetFailed);
  auto v = ParseJson(resp->body);
  if (!v) return Fail(kErrResetFailed);
  bool bad = false;
  const std::string result = Fields(&*v, &bad).str("result");
  static const std::map<std::string, std::string, std::less<>> kOutcomes = {
      {"reset", "reset"},
      {"ineligible", "no_credit"},
      {"not_limited", "nothing_to_reset"},
      {"unavailable", "unconfirmed"},
      {"already_used", "already_redeemed"}};
  if (bad) return Fail(kErrResetFailed);
  if (result == "cooldown") return Fail(kErrCoolingDown);
  if (auto it = kOutcomes.find(result); it != kOutcomes.end()) return it->second;
  return Fail(kErrResetFailed);
}

}  // namespace varnel::agent::claude
