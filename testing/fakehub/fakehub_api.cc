// The fake hub's HTTP API for the person signed in to the window.
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/evp.h>

#include "internal/base/random.h"
#include "internal/base/record.h"
#include "internal/net/server.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

namespace {

// Handlers are registered under this prefix, and both scripted answers and recorded calls are
// keyed by the full target, prefix included.
constexpr char kApi[] = "/api/v1";

// The S256 challenge of a verifier: unpadded base64url of its SHA-256.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32. Those bytes make 44 base64 characters, the last one '=', so 43 remain
  // once the padding is dropped.
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swaps the two characters in which the base64url alphabet differs from plain base64.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Nested in ErrorBody so that the message ends up one level down, as {"error":{"message":"..."}}.
struct ErrorInner {
  std::string message;
};
VARNEL_RECORD(ErrorInner, FIELD(message));
struct ErrorBody {
  ErrorInner error;
};
VARNEL_RECORD(ErrorBody, FIELD(error));

struct MeUser {
  std::string id, name, email;
};
VARNEL_RECORD(MeUser, FIELD(id), FIELD(name), FIELD(email));
struct Me {
  std::string person_id;
  MeUser user;
};
VARNEL_RECORD(Me, FIELD(person_id), FIELD(user));

struct PairIn {
  std::string name, os;
};
VARNEL_RECORD(PairIn, FIELD(name), FIELD(os));
struct MachineOut {
  std::string id, name;
};
VARNEL_RECORD(MachineOut, FIELD(id), FIELD(name));
struct PairOut {
  MachineOut machine;
  std::string token;
};
VARNEL_RECORD(PairOut, FIELD(machine), FIELD(token));

struct ThreadOut {
  std::string id, title, machine_id;
};
VARNEL_RECORD(ThreadOut, FIELD(id), FIELD(title), FIELD(machine_id));

struct CodeIn {
  std::string code, verifier;
};
VARNEL_RECORD(CodeIn, FIELD(code), FIELD(verifier));
struct CodeOut {
  std::string session;
};
VARNEL_RECORD(CodeOut, FIELD(session));

net::ServerResponse json(int status, std::string body) {
  return net::ServerResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Goes through the encoder rather than joining strings, so a message with quotes still makes valid
// JSON.
net::ServerResponse failure(int status, const std::string& message) {
  return json(status, EncodeJson(ErrorBody{.error = {.message = message}}));
}

// The value of the first cookie called `name` in the request.
std::string cookie(const net::ServerRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (!net::HeaderNameEqual(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      // Takes one piece up to the next ';'. For "a=1; varnel_session=xyz" the first piece is
      // "a=1"; the second loses its leading space and gives "xyz". Without another ';' the piece
      // is all that remains, and rest becomes empty, which ends the loop.
      size_t end = rest.find(';');
      std::string_view part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      // Splits at the first '=', so a value may itself contain '='. The name must match exactly,
      // including case.
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        return std::string(part.substr(eq + 1));
      }
    }
  }
  return "";
}

}  // namespace

// State behind the signed-in API, with a lock and condition variable separate from the hub's mu_
// and cv_. Route handlers hold a plain pointer to it, so it has to outlive the requests they
// serve.
struct FakeHub::Api {
  explicit Api(Options options) : o(std::move(options)) {}
  const Options o;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // State below is protected by mu.
  std::map<std::string, Person> sessions;
  // Keyed by method and target, with room for one answer each. Setting a second one before the
  // first is used replaces it.
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers;
  std::string repositories = "[]";
  std::map<std::string, ThreadOut> threads;
  // Keyed by the code and its proof, which is either the verifier itself or "S256:" followed by a
  // challenge; the value is the session handed out.
  std::map<std::pair<std::string, std::string>, std::string> codes;
  std::vector<ApiCall> calls;

  // The caller holds mu. Each comparison adds 0 or 1.
  int countLocked(const std::string& method, const std::string& target) const {
    int n = 0;
    for (const ApiCall& c : calls) n += c.method == method && c.target == target;
    return n;
  }

  // Records the call; the scripted answer when one waits for it.
  std::optional<net::ServerResponse> begin(const net::ServerRequest& req) {
    std::lock_guard lock(mu);
    // Recorded before the session is checked or a scripted answer looked up, so calls that end in
    // 401 count as well.
    calls.push_back(ApiCall{.method = req.method,
                            .target = req.target,
                            .session = cookie(req, "varnel_session"),
                            .body = req.body});
    cv.notify_all();
    auto it = answers.find({req.method, req.target});
    if (it == answers.end()) return std::nullopt;
    // Moves the status and body out before the entry is erased, because the iterator is invalid
    // afterwards. Erasing makes the answer one-time: the next such request gets the ordinary
    // reply.
    auto [status, body] = std::move(it->second);
    answers.erase(it);
    return net::ServerResponse{.status = status, .body = std::move(body)};
  }

  std::optional<Person> person(const net::ServerRequest& req) const {
    std::lock_guard lock(mu);
    auto it = sessions.find(cookie(req, "varnel_session"));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }

  // Runs `fn` for a signed-in person's request, after any scripted answer.
  template <typename Fn>
  net::Handler signedIn(Fn fn) {
    // begin comes first, so a scripted answer is given even to a request without a session. begin
    // and person each release mu before returning, which is why the wrapped handler can lock it
    // again itself.
    return [this, fn](const net::ServerRequest& req) {
      if (auto scripted = begin(req)) return std::move(*scripted);
      std::optional<Person> p = person(req);
      if (!p) return failure(401, "Sign in first.");
      return fn(req, *p);
    };
  }
};

void FakeHub::addApi(net::Router& router) {
  // Must be set before any test call such as AddSession or ApiCalls, as they dereference api_
  // without a check; Start does this before it returns the hub.
  api_ = std::make_shared<Api>(o_);
  Api* a = api_.get();
  const std::string api = kApi;
  router.Handle("GET", api + "/me", a->signedIn([](const net::ServerRequest&, const Person& p) {
    return json(200, EncodeJson(Me{.person_id = p.id, .user = {p.id, p.name, p.email}}));
  }));
  router.Handle("POST", api + "/machines", a->signedIn([a](const net::ServerRequest& req, const Person&) {
    auto in = DecodeJson<PairIn>(req.body);
    if (!in || in->name.empty()) return failure(400, "A machine needs a name.");
    // The id and token are the hub's own, whatever name is posted, so registering twice yields the
    // same machine. The token is the one refusal compares with when the machine connects.
    return json(201, EncodeJson(PairOut{.machine = {a->o.machine_id, in->name}, .token = a->o.token}));
  }));
  router.Handle("GET", api + "/repositories", a->signedIn([a](const net::ServerRequest&, const Person&) {
    std::lock_guard lock(a->mu);
    // The stored text is inserted as it stands, so SetRepositories has to be given a valid JSON
    // array; the initial "[]" gives an empty list.
    return json(200, "{\"repositories\":" + a->repositories + "}");
  }));
  router.HandlePrefix("GET", api + "/threads/",
                      a->signedIn([a, api](const net::ServerRequest& req, const Person&) {
                        // Skips 7 characters of "/api/v1" and 9 of "/threads/", so
                        // "/api/v1/threads/t1" gives "t1". Everything after the prefix is the id,
                        // so a longer path is looked up whole.
                        std::string id = req.path.substr(api.size() + sizeof "/threads/" - 1);
                        std::lock_guard lock(a->mu);
                        auto it = a->threads.find(id);
                        if (it == a->threads.end()) return failure(404, "No such thread.");
                        return json(200, EncodeJson(it->second));
                      }));
  // Signing in with the browser carries neither cookie nor token.
  router.Handle("POST", api + "/auth/desktop/token", [a](const net::ServerRequest& req) {
    // Not wrapped in signedIn, as the caller has no session yet; it calls begin itself so that
    // recording and scripting work here too.
    if (auto scripted = a->begin(req)) return std::move(*scripted);
    auto in = DecodeJson<CodeIn>(req.body);
    if (!in) return failure(400, "That is not a sign-in code.");
    std::lock_guard lock(a->mu);
    auto it = a->codes.find({in->code, in->verifier});
    // Falls back to the hash when the verifier was not registered as such. This serves codes from
    // AddChallengeCode, where the test knew only the challenge the client had shown.
    if (it == a->codes.end()) it = a->codes.find({in->code, "S256:" + s256(in->verifier)});
    if (it == a->codes.end()) return failure(400, "That sign-in code is not valid any more.");
    // Copied out before the erase destroys it. A code works once; presenting it again gets the 400
    // above, while a wrong verifier leaves the code usable.
    std::string session = it->second;
    a->codes.erase(it);
    return json(200, EncodeJson(CodeOut{.session = std::move(session)}));
  });
}

void FakeHub::AddSession(const std::string& session, Person person) {
  std::lock_guard lock(api_->mu);
  // Adding a session value again replaces its person.
  api_->sessions[session] = std::move(person);
}

void FakeHub::Answer(const std::string& method, const std::string& target, int status, std::string body) {
  std::lock_guard lock(api_->mu);
  api_->answers[{method, target}] = {status, std::move(body)};
}

void FakeHub::SetRepositories(std::string json) {
  std::lock_guard lock(api_->mu);
  api_->repositories = std::move(json);
}

void FakeHub::SetThread(const std::string& id, std::string title, std::string machine_id) {
  std::lock_guard lock(api_->mu);
  api_->threads[id] = ThreadOut{.id = id, .title = std::move(title), .machine_id = std::move(machine_id)};
}

void FakeHub::AddDesktopCode(const std::string& code, const std::string& verifier, std::string session) {
  std::lock_guard lock(api_->mu);
  api_->codes[{code, verifier}] = std::move(session);
}

void FakeHub::AddChallengeCode(const std::string& code, const std::string& challenge, std::string session) {
  std::lock_guard lock(api_->mu);
  // The prefix keeps challenges apart from plain verifiers in the shared map and must match the
  // one the token handler builds.
  api_->codes[{code, "S256:" + challenge}] = std::move(session);
}

std::vector<FakeHub::ApiCall> FakeHub::ApiCalls() const {
  std::lock_guard lock(api_->mu);
  // Returns a copy made under the lock, so the test can go through it while requests keep
  // arriving.
  return api_->calls;
}

int FakeHub::ApiCount(const std::string& method, const std::string& target) const {
  std::lock_guard lock(api_->mu);
  return api_->countLocked(method, target);
}

bool FakeHub::WaitApiCount(const std::string& method, const std::string& target, int n,
                           Duration limit) const {
  std::unique_lock lock(api_->mu);
  // Counts from the hub's start, so calls made before the wait are included: after one earlier
  // call, waiting for one more means n = 2. Each recorded request notifies this cv and the count
  // is taken afresh.
  return api_->cv.wait_for(lock, limit, [&] { return api_->countLocked(method, target) >= n; });
}

}  // namespace varnel::testing
