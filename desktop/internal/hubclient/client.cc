/*
 * Turns calls on the hub into JSON over HTTP, and its answers into plain values or sentences fit
 * to show a person. The API methods encode a request record if they have one, go through
 * Client::send, decode the body with decodeAnswer and check the fields they cannot do without.
 * send alone builds the URL, sets the cookie and maps status codes to errors. The methods are
 * const and keep nothing between calls. Except for ExchangeDesktopCode, they stop with kErrSignIn
 * before a request is made when Session is empty.
 */
#include "desktop/internal/hubclient/client.h"

#include <utility>

#include "internal/base/record.h"
#include "internal/base/uuid.h"
#include "internal/net/http.h"

namespace varnel::desktop::hubclient {

// Repositories recognises kErrNotFound through Is, so send has to fail with these objects; a new
// Error with the same text would not do.
const Error kErrSignIn = Error::Sentinel("Sign in to Varnel first.");
const Error kErrNotFound = Error::Sentinel("Not found.");

namespace {

constexpr char kApi[] = "/api/v1";
constexpr char kUnreachable[] = "Varnel at {} could not be reached. Check your connection.";
// No full stop, unlike the sentences around it: Wrap puts the decoder's own reason after it, as in
// "Varnel's answer could not be read: ...".
constexpr char kUnreadable[] = "Varnel's answer could not be read";
constexpr char kAnswered[] = "Varnel answered {}.";
constexpr char kNoPerson[] = "Varnel did not say who is signed in.";
constexpr char kPairUnreadable[] = "Varnel's answer to pairing could not be read.";
constexpr char kPairStrangeID[] =
    "Varnel's answer to pairing named this computer in a way Varnel does not use.";
constexpr char kSignInUnreadable[] = "Varnel's answer to signing in could not be read.";
constexpr char kGitHubSite[] = "https://github.com";

// The shape send looks for under a failing status, {"error":{"message":"..."}}; a message found
// there goes to the person word for word.
struct ErrorBody {
  struct Inner {
    std::string message;
  };
  Inner error;
};
VARNEL_RECORD(ErrorBody::Inner, FIELD(message));
VARNEL_RECORD(ErrorBody, FIELD(error));

struct MeAnswer {
  struct User {
    std::string id, name, email;
  };
  std::string person_id;
  User user;
};
VARNEL_RECORD(MeAnswer::User, FIELD(id), FIELD(name), FIELD(email));
VARNEL_RECORD(MeAnswer, FIELD(person_id), FIELD(user));

struct PairRequest {
  std::string name, os;
};
VARNEL_RECORD(PairRequest, FIELD(name), FIELD(os));

struct PairAnswer {
  struct Inner {
    std::string id, name;
  };
  Inner machine;
  std::string token;
};
VARNEL_RECORD(PairAnswer::Inner, FIELD(id), FIELD(name));
VARNEL_RECORD(PairAnswer, FIELD(machine), FIELD(token));

struct RepoAnswer {
  struct GitHub {
    std::string full_name, html_url;
  };
  struct Repo {
    std::string id, name, source_url;
    std::optional<GitHub> github;
  };
  std::vector<Repo> repositories;
};
VARNEL_RECORD(RepoAnswer::GitHub, FIELD(full_name), FIELD(html_url));
VARNEL_RECORD(RepoAnswer::Repo, FIELD(id), FIELD(name), FIELD(source_url), FIELD(github));
VARNEL_RECORD(RepoAnswer, FIELD(repositories));

struct ThreadAnswer {
  std::string title, machine_id;
};
VARNEL_RECORD(ThreadAnswer, FIELD(title), FIELD(machine_id));

struct CodeRequest {
  std::string code, verifier;
};
VARNEL_RECORD(CodeRequest, FIELD(code), FIELD(verifier));

struct CodeAnswer {
  std::string session;
};
VARNEL_RECORD(CodeAnswer, FIELD(session));

// The reason phrase of a status code, as a server usually writes it in its
// status line; the HTTP client does not hand the server's own text on.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      break;
  }
  // The 3xx codes share one word, so 304 gives "Varnel answered 304 Redirect." A code with no
  // phrase, such as 418, gives an empty string, and statusLine then prints the number alone:
  // "Varnel answered 418."
  if (code >= 300 && code < 400) return "Redirect";
  return "";
}

std::string statusLine(int code) {
  std::string_view reason = reasonPhrase(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

template <typename T>
Result<T> decodeAnswer(const std::string& body) {
  auto v = DecodeJson<T>(body);
  if (!v) return Fail(Wrap(v.error(), kUnreadable));
  return v;
}

}  // namespace

std::shared_ptr<const net::HttpClient> NewHTTP() {
  return std::make_shared<const net::HttpClient>(
      net::HttpClientOptions{.timeout = kClientTime, .max_body = kMaxAnswer});
}

std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Goes byte by byte and unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: "é"
  // in UTF-8 is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                 std::string_view body) const {
  ScopedContext limited(WithTimeout(ctx, kRequestTime));
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = Base + kApi + std::string(path);
  if (!body.empty()) {
    req.body = std::string(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!Session.empty()) req.headers.emplace_back("Cookie", "varnel_session=" + Session);
  // A Client built without HTTP gets a new one for this request and drops it afterwards; setting
  // HTTP lets requests share one.
  const std::shared_ptr<const net::HttpClient> http = HTTP ? HTTP : NewHTTP();
  // A body past the limit is cut there; what was read is what counts.
  Result<net::HttpResponse> res = http->Do(limited, req);
  if (!res) return Failf(kUnreachable, Base);
  // These two come before the error body is read, so the hub's own message under a 401 or 404 is
  // dropped in favour of the sentinel callers test for.
  if (res->status == 401) return Fail(kErrSignIn);
  if (res->status == 404) return Fail(kErrNotFound);
  if (res->status >= 200 && res->status < 300) return std::move(res->body);
  // Other failures show the hub's message if the body holds one. An HTML page does not decode and
  // {"error":{"message":""}} is empty, so both fall through to the status line, as in "Varnel
  // answered 502 Bad Gateway."
  if (auto e = DecodeJson<ErrorBody>(res->body); e && !e->error.message.empty()) {
    return Fail(Error(e->error.message));
  }
  return Failf(kAnswered, statusLine(res->status));
}

Result<Person> Client::Who(const Context& ctx) const {
  if (Session.empty()) return Fail(kErrSignIn);
  const std::string body = TRY(send(ctx, "GET", "/me"));
  MeAnswer me = TRY(decodeAnswer<MeAnswer>(body));
  // The answer can carry the id in two places; person_id wins, and user.id is used when it is
  // empty.
  Person p{
      .id = me.person_id.empty() ? me.user.id : me.person_id, .name = me.user.name, .email = me.user.email};
  if (p.id.empty()) return Failf("{}", kNoPerson);
  return p;
}

Result<Machine> Client::Pair(const Context& ctx, std::string_view name, std::string_view os) const {
  if (Session.empty()) return Fail(kErrSignIn);
  const std::string body = EncodeJson(PairRequest{.name = std::string(name), .os = std::string(os)});
  const std::string answer = TRY(send(ctx, "POST", "/machines", body));
  PairAnswer a = TRY(decodeAnswer<PairAnswer>(answer));
  // An answer without a token is refused before the form of the id is looked at. The name is not
  // checked and may come back empty.
  if (a.machine.id.empty() || a.token.empty()) return Failf("{}", kPairUnreadable);
  // Only the canonical lower-case form names a machine: the id goes into
  // file names and keychain items, where two spellings of one id would
  // split its token in two.
  auto parsed = ParseUUID(a.machine.id);
  bool canonical = parsed.has_value();
  // Hex digits are the only letters in a UUID, so looking for A to F finds each upper-case one:
  // "0F8FAD5B-..." is refused, "0f8fad5b-..." passes.
  for (char c : a.machine.id) canonical = canonical && !(c >= 'A' && c <= 'F');
  if (!canonical) return Failf("{}", kPairStrangeID);
  return Machine{.id = a.machine.id, .name = a.machine.name, .token = a.token};
}

Result<std::vector<Repository>> Client::Repositories(const Context& ctx) const {
  if (Session.empty()) return Fail(kErrSignIn);
  Result<std::string> body = send(ctx, "GET", "/repositories");
  if (!body && Is(body.error(), kErrNotFound)) return std::vector<Repository>{};
  if (!body) return Fail(body.error());
  RepoAnswer a = TRY(decodeAnswer<RepoAnswer>(*body));
  std::vector<Repository> out;
  out.reserve(a.repositories.size());
  for (auto& r : a.repositories) {
    Repository repo{.ID = r.id, .Name = r.name, .URLs = {r.source_url}};
    if (r.github) {
      repo.URLs.push_back(r.github->html_url);
      repo.URLs.push_back(std::string(kGitHubSite) + "/" + r.github->full_name);
    }
    out.push_back(std::move(repo));
  }
  return out;
}

namespace {

// Fetches the thread for both ThreadTitle and ThreadMachine, so asking for title and machine costs
// two requests. PathSegment keeps an id with "/" in it from adding a path segment.
Result<ThreadAnswer> readThread(const Client& c, const Context& ctx, std::string_view thread_id) {
  if (c.Session.empty()) return Fail(kErrSignIn);
  std::string body = TRY(c.send(ctx, "GET", "/threads/" + PathSegment(thread_id)));
  return decodeAnswer<ThreadAnswer>(body);
}

}  // namespace

Result<std::string> Client::ThreadTitle(const Context& ctx, std::string_view thread_id) const {
  return TRY(readThread(*this, ctx, thread_id)).title;
}

Result<std::string> Client::ThreadMachine(const Context& ctx, std::string_view thread_id) const {
  return TRY(readThread(*this, ctx, thread_id)).machine_id;
}

Result<std::string> Client::ExchangeDesktopCode(const Context& ctx, std::string_view code,
                                                std::string_view verifier) const {
  // No session check, because the session is what this call obtains; a Session already set is
  // still sent as the cookie.
  const std::string body =
      EncodeJson(CodeRequest{.code = std::string(code), .verifier = std::string(verifier)});
  const std::string answer = TRY(send(ctx, "POST", "/auth/desktop/token", body));
  CodeAnswer a = TRY(decodeAnswer<CodeAnswer>(answer));
  // The other methods read an empty session as signed out, so it must not be returned as a
  // success.
  if (a.session.empty()) return Failf("{}", kSignInUnreadable);
  return std::move(a.session);
}

}  // namespace varnel::desktop::hubclient
