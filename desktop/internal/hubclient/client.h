// The desktop core's client of the hub's HTTP API, spoken as the person
// signed in to the window: it carries the window's hub session cookie, never
// the machine token. A plain value: the core builds a fresh one for every
// call from its settings and the window's session, and several workers may
// use one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net {
class HttpClient;
}

namespace varnel::desktop::hubclient {

// Errors callers test for by identity.
extern const Error kErrSignIn;    // "Sign in to Varnel first."
extern const Error kErrNotFound;  // "Not found."

// Each request has this long (less when the caller's context ends sooner)
// and its answer is read up to this many bytes.
inline constexpr Duration kRequestTime = seconds(15);
inline constexpr size_t kMaxAnswer = 8u << 20;
// The overall time-out of the client the core passes in.
inline constexpr Duration kClientTime = seconds(20);

// Who is signed in to the window.
struct Person {
  std::string id;
  std::string name;
  std::string email;
};

// What registering this computer gave back.
struct Machine {
  std::string id;
  std::string name;
  std::string token;
};

// A followed repository as the clone finder sees it: the source address
// first, then, for a GitHub repository, its page and its site address.
struct Repository {
  std::string ID;
  std::string Name;
  std::vector<std::string> URLs;
};

// A new HTTP client for the hub API: 20 s overall, answers up to 8 MiB.
std::shared_ptr<const net::HttpClient> NewHTTP();

struct Client {
  std::string Base;                             // the hub address as the settings hold it
  std::string Session;                          // the window's varnel_session value; may be empty
  std::shared_ptr<const net::HttpClient> HTTP;  // NewHTTP() when empty

  Result<Person> Who(const Context& ctx) const;
  Result<Machine> Pair(const Context& ctx, std::string_view name, std::string_view os) const;
  // An older hub without the list answers not found: an empty list then.
  Result<std::vector<Repository>> Repositories(const Context& ctx) const;
  Result<std::string> ThreadTitle(const Context& ctx, std::string_view thread_id) const;
  Result<std::string> ThreadMachine(const Context& ctx, std::string_view thread_id) const;
  // Sent with or without a session.
  Result<std::string> ExchangeDesktopCode(const Context& ctx, std::string_view code,
                                          std::string_view verifier) const;

  // The one request path: a 2xx answer's body, or the mapped error. An
  // empty `body` sends none.
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body = {}) const;
};

// The thread id as one escaped path segment ("/" and the like
// percent-encoded).
std::string PathSegment(std::string_view s);

}  // namespace varnel::desktop::hubclient
