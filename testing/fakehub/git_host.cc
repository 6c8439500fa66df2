/*
 * Serves git over HTTP by running git's own CGI program once for each request and turning its
 * output into a server response. Each request is recorded first, then redirected if a redirect is
 * set, then checked for authorization, then perhaps held, and only then given to git. The test's
 * thread steers this through fields under one mutex, which is not held while git runs. For a hold,
 * call HoldNext before the client starts, then WaitHeld, then Release.
 */
#include "testing/fakehub/git_host.h"

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/net/server.h"

namespace varnel::testing {

namespace {
constexpr std::string_view kPrefix = "/git/";
}

GitHost::GitHost(std::string root, std::string token) : root_(std::move(root)), token_(std::move(token)) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
}

std::string GitHost::MakeBare(const std::string& name) const {
  const std::string dir = root_ + "/" + name + ".git";
  (void)Run(Context::Background(),
            ProcessOptions{.argv = {"git", "init", "--quiet", "--bare", "--initial-branch=main", dir}});
  (void)Run(Context::Background(), ProcessOptions{.argv = {"git", "-C", dir, "config", "http.receivepack",
                                                           "true"}});  // pushes allowed
  return dir;
}

std::vector<std::string> GitHost::Authorizations() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> GitHost::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void GitHost::HoldNext(const std::string& service) {
  std::lock_guard lock(mu_);
  hold_ = service;
  // Both flags are cleared, or those left by an earlier hold would make WaitHeld return at once
  // and let the new request straight through.
  holding_ = released_ = false;
}

bool GitHost::WaitHeld(Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return holding_; });
}

void GitHost::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  // Also cancels a hold that no request has met yet, so a later POST is not stopped.
  hold_.clear();
  cv_.notify_all();
}

void GitHost::RedirectTo(std::string base) {
  std::lock_guard lock(mu_);
  redirect_ = std::move(base);
}

void GitHost::Route(net::Router& router) {
  auto serve = [this](const net::ServerRequest& req) -> net::ServerResponse {
    const std::string auth = net::HeaderValue(req.headers, "Authorization");
    // For "/git/app.git/info/refs" with the query "service=git-upload-pack" this is
    // "app.git/info/refs?service=git-upload-pack". It has no leading slash, so the base given to
    // RedirectTo must end in one.
    const std::string below = req.path.substr(kPrefix.size()) + (req.query.empty() ? "" : "?" + req.query);
    std::string redirect;
    {
      std::lock_guard lock(mu_);
      // Both lists grow under one lock, so the same index in each means the same request. Requests
      // answered with 302 or 401 are in them too.
      seen_.push_back(auth);
      requests_.push_back(req.method + " " + below);
      redirect = redirect_;
    }
    if (!redirect.empty())
      return net::ServerResponse{.status = 302, .headers = {{"Location", redirect + below}}};
    // Git clients commonly send a first request without credentials and repeat it after this 401,
    // so one fetch can leave an empty entry in Authorizations.
    if (!token_.empty() && auth != "Basic " + Base64Encode("varnel:" + token_)) {
      return net::ServerResponse{
          .status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"hub\""}}, .body = "not signed in\n"};
    }
    if (req.method == "POST") {
      std::unique_lock lock(mu_);
      // The slash makes the whole last part of the path match. The GET that lists refs names its
      // service in the query instead and is never held.
      if (!hold_.empty() && req.path.ends_with("/" + hold_)) {
        // Cleared at once so that only this request is held; others pass while it waits, since the
        // wait gives up mu_.
        hold_.clear();
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    // The CGI variables that git http-backend reads. PATH_INFO keeps its leading slash, hence the
    // size less one: "/git/app.git/HEAD" gives "/app.git/HEAD". GIT_HTTP_EXPORT_ALL serves
    // repositories that have no export marker file, and CONTENT_LENGTH is the size of the body
    // actually passed on.
    EnvList env = {"GIT_PROJECT_ROOT=" + root_,
                   "GIT_HTTP_EXPORT_ALL=1",
                   "PATH_INFO=" + req.path.substr(kPrefix.size() - 1),
                   "REQUEST_METHOD=" + req.method,
                   "QUERY_STRING=" + req.query,
                   "CONTENT_TYPE=" + net::HeaderValue(req.headers, "Content-Type"),
                   "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                   "REMOTE_USER=varnel",
                   "REMOTE_ADDR=127.0.0.1",
                   "HTTP_CONTENT_ENCODING=" + net::HeaderValue(req.headers, "Content-Encoding"),
                   "GIT_PROTOCOL=" + net::HeaderValue(req.headers, "Git-Protocol")};
    // The list above is built from nothing, so PATH is carried over from this process for git to
    // find its programs.
    if (auto path = EnvLookup(Environ(), "PATH")) env.push_back("PATH=" + *path);
    ProcessOptions opts{.argv = {"git", "http-backend"}, .env = env};
    opts.pipe_stdin = true;
    // Whole packs, as large as a clone of any test or bench asks.
    Result<RunOutput> r = Run(Context::Background(), std::move(opts), req.body, size_t{1} << 30);
    if (!r || !r->status.Ok())
      return net::ServerResponse{.status = 500, .body = r ? r->err : r.error().message()};
    // A CGI answer: header lines, a blank line, the body.
    net::ServerResponse resp;
    std::string_view out = r->out;
    // The header may end its lines with CRLF or with a bare LF, so both blank lines are tried;
    // `skip` is the length of the one found, 4 or 2.
    size_t end = out.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string_view::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string_view::npos) return net::ServerResponse{.status = 500, .body = "no CGI header\n"};
    // A view into r->out, which lives until the handler returns; the body is copied because it
    // leaves with the response.
    std::string_view head = out.substr(0, end);
    resp.body = std::string(out.substr(end + skip));
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      // The last header line has no newline after it, as the blank line was cut off, so `head`
      // becomes empty and the loop ends.
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // In CGI the status comes as a header line, not as a status line: "Status: 404 Not Found"
      // gives 404, as atoi stops at the space. It is not passed on as a header. Without it the
      // response keeps its default status.
      if (net::HeaderNameEqual(name, "Status")) {
        resp.status = std::atoi(value.c_str());
      } else {
        resp.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    return resp;
  };
  router.HandlePrefix("GET", std::string(kPrefix), serve);
  router.HandlePrefix("POST", std::string(kPrefix), serve);
}

}  // namespace varnel::testing
