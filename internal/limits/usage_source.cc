/*
 * Reads the plan usage of the logins on a hub and turns each vendor's answer into the same list of
 * limits. UsageSourceRequest decodes the ask and sets the overall deadline; ReadUsageSource checks
 * the address, fetches the list of logins and shares them among a few threads. For each login,
 * readAccount has the hub call the vendor, so a request passes through call and then management. A
 * failure of the list fails the whole reading, while a failure of one login stays in that login's
 * account.
 */
#include "internal/limits/usage_source.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/wait.h"
#include "internal/base/workers.h"
#include "internal/limits/store.h"
#include "internal/net/http.h"

namespace varnel::limits {

namespace {

// The plan can come under either name; readAccount takes plan_type first and chatgpt_plan_type
// when that is empty.
struct IdToken {
  std::string chatgpt_account_id;
  std::string plan_type;
  std::string chatgpt_plan_type;
};
VARNEL_RECORD(IdToken, FIELD(chatgpt_account_id), FIELD(plan_type), FIELD(chatgpt_plan_type));

// auth_index is how a call names the login to the hub. id goes no further than the digest in
// AccountName.
struct AuthFile {
  std::string id;
  std::string auth_index;
  std::string provider;
  bool disabled = false;
  std::optional<IdToken> id_token;
};
VARNEL_RECORD(AuthFile, FIELD(id), FIELD(auth_index), FIELD(provider), FIELD(disabled), FIELD(id_token));

struct AuthFiles {
  std::vector<AuthFile> files;
};
VARNEL_RECORD(AuthFiles, FIELD(files));

// A request for the hub to make in the login's name. It is the body of the POST to "api-call".
struct ApiCall {
  std::string auth_index;
  std::string method;
  std::string url;
  std::map<std::string, std::string> header;
};
VARNEL_RECORD(ApiCall, FIELD(auth_index), FIELD(method), FIELD(url), FIELD(header));

// The vendor's answer inside the hub's own: status_code is the vendor's status, and body is JSON
// kept as text, which is decoded a second time.
struct ApiAnswer {
  int status_code = 0;
  std::string body;
};
VARNEL_RECORD(ApiAnswer, FIELD(status_code), FIELD(body));

struct ClaudeWindow {
  double utilization = 0;
  std::string resets_at;
};
VARNEL_RECORD(ClaudeWindow, FIELD(utilization), FIELD(resets_at));

struct ClaudeModel {
  std::string display_name;
};
VARNEL_RECORD(ClaudeModel, FIELD(display_name));
struct ClaudeScope {
  std::optional<ClaudeModel> model;
};
VARNEL_RECORD(ClaudeScope, FIELD(model));
// percent and scope are optional so that an entry without them can be told from one at 0 and
// skipped.
struct ClaudeLimit {
  std::string kind;
  std::optional<double> percent;
  std::string resets_at;
  std::optional<ClaudeScope> scope;
};
VARNEL_RECORD(ClaudeLimit, FIELD(kind), FIELD(percent), FIELD(resets_at), FIELD(scope));

struct ClaudeUsage {
  std::optional<ClaudeWindow> five_hour;
  std::optional<ClaudeWindow> seven_day;
  std::vector<ClaudeLimit> limits;
};
VARNEL_RECORD(ClaudeUsage, FIELD(five_hour), FIELD(seven_day), FIELD(limits));

// reset_at counts seconds since the Unix epoch. limit_window_seconds is the length of the window,
// from which its kind is worked out.
struct CodexWindow {
  double used_percent = 0;
  std::optional<int64_t> reset_at;
  std::optional<int64_t> limit_window_seconds;
};
VARNEL_RECORD(CodexWindow, FIELD(used_percent), FIELD(reset_at), FIELD(limit_window_seconds));
struct CodexRate {
  std::optional<CodexWindow> primary_window;
  std::optional<CodexWindow> secondary_window;
};
VARNEL_RECORD(CodexRate, FIELD(primary_window), FIELD(secondary_window));
struct CodexUsage {
  std::string plan_type;
  std::optional<CodexRate> rate_limit;
};
VARNEL_RECORD(CodexUsage, FIELD(plan_type), FIELD(rate_limit));

// A sentinel, so that readAccount can recognise this failure with Is and put another sentence in
// its place.
const Error kErrRefused =
    Error::Sentinel("The hub refused the management key. Check it in the hub's management settings.");
constexpr char kBadAddress[] = "The hub's address must start with http:// or https://.";

// The server: its base address (ending in "/") and management key.
struct Pool {
  // Both references point at locals of ReadUsageSource, which must outlive every reader thread.
  const UsageSourceOptions& o;
  const net::HttpClient& client;
  std::string base;
  // Empty or with its leading "?", so it can be appended to a URL as it is.
  std::string query;
  std::string key;

  // Sends one request to the management API and decodes the answer into `out`, which is written on
  // success alone. Each failure becomes a sentence for the user.
  template <typename Out>
  Status management(const Context& ctx, const std::string& method, const std::string& op,
                    const std::string* send, Out& out) const {
    net::HttpRequest req{.method = method, .url = base + "v0/management/" + op + query};
    net::SetHeader(req.headers, "Authorization", "Bearer " + key);
    if (send) {
      req.body = *send;
      net::SetHeader(req.headers, "Content-Type", "application/json");
    }
    // The limit applies to this one call and sits inside the caller's context, so the earlier of
    // the two ends the wait.
    ScopedContext c(WithTimeout(ctx, kManagementLimit, *o.clock));
    Result<net::HttpResponse> resp = client.Do(c, req);
    if (!resp) {
      // An ended context is the sign that time ran out; a failure while it still runs means that
      // the connection did not work.
      if (c.ctx().Done()) return Fail(Error("The hub did not answer within 15 seconds."));
      return Fail(Error("The hub could not be reached from this device."));
    }
    // Checked ahead of the status and the decoding, because a body cut at the client's size limit
    // is not the whole answer.
    if (resp->truncated) return Fail(Error("The hub's answer could not be read."));
    if (resp->status == 401 || resp->status == 403) return Fail(kErrRefused);
    if (resp->status < 200 || resp->status > 299)
      return Failf("The hub answered with HTTP {}.", resp->status);
    Result<Out> got = DecodeJson<Out>(resp->body);
    if (!got) return Fail(Error("The hub's answer is not what a CLIProxyAPI hub says."));
    out = std::move(*got);
    return OkStatus();
  }

  // Asks the hub to GET a vendor endpoint for one login and returns the vendor's body. Two
  // statuses must be good: the hub's, checked in management, and the vendor's, checked here. A hub
  // answer of 200 that carries status_code 401 therefore fails as the provider's refusal.
  Result<std::string> call(const Context& ctx, const AuthFile& f, const std::string& endpoint) const {
    ApiCall ask{.auth_index = f.auth_index, .method = "GET", .url = endpoint, .header = {}};
    // The placeholder is sent as it stands; this code does not hold the login's own token.
    ask.header["Authorization"] = "Bearer $TOKEN$";
    if (f.provider == "codex") {
      ask.header["Content-Type"] = "application/json";
      ask.header["OpenAI-Beta"] = "codex-1";
      ask.header["Originator"] = "Codex Desktop";
      // A login without an account id is still asked about, just without this header.
      if (f.id_token && !f.id_token->chatgpt_account_id.empty()) {
        ask.header["Chatgpt-Account-Id"] = f.id_token->chatgpt_account_id;
      }
    } else {
      ask.header["anthropic-beta"] = "oauth-2025-04-20";
      ask.header["User-Agent"] = "claude-code/2.1.273";
    }
    const std::string body = TRY(TryEncodeJson(ask));
    ApiAnswer got;
    TRY(management(ctx, "POST", "api-call", &body, got));
    if (got.status_code < 200 || got.status_code > 299) {
      return Failf("The provider refused the hub's request (HTTP {}).", got.status_code);
    }
    return got.body;
  }

  Result<std::vector<agent::UsageLimit>> claudeLimits(const Context& ctx, const AuthFile& f) const {
    const std::string body = TRY(call(ctx, f, o.claude_usage));
    Result<ClaudeUsage> u = DecodeJson<ClaudeUsage>(body);
    if (!u) return Fail(Error("Claude's usage could not be read."));
    std::vector<agent::UsageLimit> out;
    // A window the answer leaves out adds no limit. Percentages are held to 0 to 100, so 130
    // becomes 100 and -4 becomes 0.
    auto window = [&](const char* kind, const std::optional<ClaudeWindow>& w) {
      if (w)
        out.push_back({.kind = kind,
                       .percent = std::clamp(w->utilization, 0.0, 100.0),
                       .resets_at = w->resets_at,
                       .active = true});
    };
    window("five_hour", u->five_hour);
    window("seven_day", u->seven_day);
    for (const ClaudeLimit& l : u->limits) {
      // The tests for scope and model come before the label is read through them below. An entry
      // with a null percent is skipped and not shown as 0.
      if (l.kind != "weekly_scoped" || !l.percent || !l.scope || !l.scope->model) continue;
      out.push_back({.kind = "weekly_scoped",
                     .label = l.scope->model->display_name,
                     .percent = std::clamp(*l.percent, 0.0, 100.0),
                     .resets_at = l.resets_at,
                     .active = true});
    }
    return out;
  }

  // Returns the limits together with the plan named in the usage answer, which may be empty.
  Result<std::pair<std::vector<agent::UsageLimit>, std::string>> codexLimits(const Context& ctx,
                                                                             const AuthFile& f) const {
    const std::string body = TRY(call(ctx, f, o.codex_usage));
    Result<CodexUsage> u = DecodeJson<CodexUsage>(body);
    if (!u) return Fail(Error("Codex's usage could not be read."));
    std::vector<agent::UsageLimit> out;
    auto window = [&](const std::optional<CodexWindow>& w) {
      if (!w) return;
      agent::UsageLimit l{.percent = std::clamp(w->used_percent, 0.0, 100.0), .active = true};
      if (!w->limit_window_seconds) {
        l.kind = "window";
      } else {
        // Whole minutes choose the kind: 18000 s is 300 and gives "five_hour", 604800 s is 10080
        // and gives "seven_day", 3600 s gives "window_60m". A length of 0 gives "window_0m",
        // unlike a missing length, which gives plain "window".
        const int64_t minutes = *w->limit_window_seconds / 60;
        l.kind = minutes == 300     ? "five_hour"
                 : minutes == 10080 ? "seven_day"
                                    : fmt::format("window_{}m", minutes);
      }
      // Without a reset time resets_at stays empty.
      if (w->reset_at) {
        std::string t;
        json_detail::AppendTime(t, WallTime(std::chrono::seconds(*w->reset_at)));
        // The JSON text of the time, without its quotes.
        l.resets_at = t.size() >= 2 ? t.substr(1, t.size() - 2) : t;
      }
      out.push_back(std::move(l));
    };
    if (u->rate_limit) {
      window(u->rate_limit->primary_window);
      window(u->rate_limit->secondary_window);
    }
    return std::make_pair(std::move(out), u->plan_type);
  }

  // Returns an account in every case, with a failure placed in its error field, so that one bad
  // login does not hide the others.
  UsageSourceAccount readAccount(const Context& ctx, const AuthFile& f) const {
    UsageSourceAccount a{.provider = f.provider, .name = AccountName(f.provider, f.id)};
    Status st;
    if (f.provider == "codex") {
      if (f.id_token)
        a.plan = !f.id_token->plan_type.empty() ? f.id_token->plan_type : f.id_token->chatgpt_plan_type;
      auto got = codexLimits(ctx, f);
      if (got) {
        a.limits = std::move(got->first);
        // The plan from the usage answer replaces the one from the list, unless it is empty. When
        // the read fails, the list's plan stays.
        if (!got->second.empty()) a.plan = got->second;
      } else {
        st = Fail(got.error());
      }
    } else {
      auto got = claudeLimits(ctx, f);
      if (got) {
        a.limits = std::move(*got);
      } else {
        st = Fail(got.error());
      }
    }
    // An account with an error carries no limits. The sentence about the management key is
    // replaced because the hub has already accepted that key for the list, so the refusal concerns
    // this account.
    if (!st) {
      a.limits.clear();
      a.error =
          st.error().Is(kErrRefused) ? "The hub could not read this account's usage." : st.error().message();
    }
    return a;
  }
};

// Splits an address into scheme, authority, path and query; false when it
// has no scheme or host.
struct Address {
  std::string scheme, authority, path, query;
};
std::optional<Address> parseAddress(std::string_view url) {
  // The fragment is matched outside the captured parts and so dropped. The query is captured with
  // its "?", and is empty when there is none.
  static const RE2 kUrl(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(\?[^#]*)?(#.*)?$)");
  Address a;
  std::string query;
  if (!RE2::FullMatch(url, kUrl, &a.scheme, &a.authority, &a.path, &query)) return std::nullopt;
  std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The host starts after the last "@", so a user part alone does not count as one. ":8317" has a
  // port but no host and is turned down.
  std::string host =
      a.authority.substr(a.authority.rfind('@') == std::string::npos ? 0 : a.authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;
  a.query = query;
  return a;
}

}  // namespace

std::string AccountName(const std::string& provider, const std::string& file_id) {
  std::string data = provider;
  // The zero byte keeps the two parts apart: without it "ab" with "c" would hash the same as "a"
  // with "bc".
  data.push_back('\0');
  data += file_id;
  // Six hex digits are 24 bits, so two logins can share a label; it is for display and is no key.
  return std::string(provider == "codex" ? "Codex" : "Claude") + " \u00b7 " + Sha256Hex(data).substr(0, 6);
}

UsageSourceReading ReadUsageSource(const Context& ctx, const UsageSourceOptions& o, const std::string& kind,
                                   const std::string& url, const std::string& key) {
  // Address and kind are checked before any request, so the key is not sent to an address that was
  // turned down.
  std::optional<Address> a = parseAddress(TrimSpace(url));
  if (!a || (a->scheme != "http" && a->scheme != "https")) return {.accounts = {}, .error = kBadAddress};
  if (!kind.empty() && kind != "cliproxy")
    return {.accounts = {}, .error = "Varnel reads CLIProxyAPI hubs only."};
  // Makes the path end in one "/" without the page name: "" and "/management.html" become "/",
  // "/hub" becomes "/hub/", and "/hub/Management.HTML" becomes "/hub/" too.
  static const RE2 kPage("(?i)(/management\\.html)?/?$");
  std::string path = a->path;
  RE2::Replace(&path, kPage, "/");
  std::shared_ptr<const net::HttpClient> client = o.client;
  if (!client) {
    // The 24 hours leave the real limits to the contexts. A body may have 1 MiB; beyond that the
    // answer counts as truncated.
    client =
        std::make_shared<net::HttpClient>(net::HttpClientOptions{.timeout = hours(24), .max_body = 1 << 20});
  }
  // A copy, because the caller's options are const and Pool follows the clock pointer without a
  // check for null.
  UsageSourceOptions opts = o;
  if (opts.clock == nullptr) opts.clock = &RealClock();
  const Pool pool{opts, *client, a->scheme + "://" + a->authority + path, a->query, key};
  AuthFiles listed;
  if (Status st = pool.management(ctx, "GET", "auth-files", nullptr, listed); !st) {
    return {.accounts = {}, .error = st.error().message()};
  }
  std::vector<AuthFile> kept;
  for (AuthFile& f : listed.files) {
    // The bound counts kept logins, so disabled ones and other providers take no place. The list's
    // order is preserved.
    if (kept.size() == kMostSourceLogins) break;
    if (f.disabled || (f.provider != "claude" && f.provider != "codex")) continue;
    kept.push_back(std::move(f));
  }
  UsageSourceReading out;
  // Sized before a reader starts: the vector must not grow while threads write to its elements.
  out.accounts.resize(kept.size());
  // Four readers take the logins in turn, each writing its own places.
  Mutex mu;
  size_t next = 0;
  // The index is taken under the lock and the login read outside it, so the slow calls overlap
  // while each login still goes to one reader.
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        MutexLock l(mu);
        if (next == kept.size()) return;
        i = next++;
      }
      out.accounts[i] = pool.readAccount(ctx, kept[i]);
    }
  };
  Workers readers;
  // Counting starts at 1 because the calling thread is a reader as well: 50 logins start three
  // threads, two logins start one, and one login starts none.
  for (int i = 1; i < kSourceReaders && static_cast<size_t>(i) < kept.size(); ++i) {
    // Fewer readers only make the read slower; this thread reads too.
    if (!readers.Start(work)) break;
  }
  // Reads whatever is left, even when no thread could be started. The join after it has to come
  // before the return, since the readers use this function's locals by reference.
  work();
  (void)readers.JoinAll();  // without a bound every reader has ended
  return out;
}

link::Response UsageSourceRequest(const Context& ctx, const UsageSourceOptions& o, const link::Request& req) {
  Result<std::optional<UsageSourceAsk>> ask = link::DecodeSub<UsageSourceAsk>(req.usage_source);
  if (!ask || !*ask) return link::Refuse("Say which usage source to read.");
  // One limit of 40 seconds covers the list and all logins; each call inside it has its own 15.
  ScopedContext c(WithTimeout(ctx, kSourceLimit, o.clock ? *o.clock : RealClock()));
  // A source that cannot be read is still an answer: its sentence travels in the data, while
  // Refuse is for an ask that cannot be decoded or an answer that cannot be encoded.
  UsageSourceReading r = ReadUsageSource(c, o, (*ask)->kind, (*ask)->url, (*ask)->key);
  Result<std::string> data = TryEncodeJson(r);
  if (!data) return link::Refuse("The answer could not be sent.");
  return link::Response{.data = RawJson{std::move(*data)}};
}

}  // namespace varnel::limits
