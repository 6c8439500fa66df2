// The fake hub's git hosting under "/git/": git's own git-http-backend over
// a folder of bare repositories, behind the hub's Basic authorization
// ("varnel" and the machine token), recording the authorization and the
// request line of each request. A test may hold a pack exchange until it
// lets it go, or have every request redirected elsewhere.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace varnel::net {
class Router;
}

namespace varnel::testing {

class GitHost {
 public:
  // With an empty token it asks no authorization: a plain git server of
  // some other host.
  GitHost(std::string root, std::string token);
  // Adds the "/git/" routes; the host must outlive the router's server.
  void Route(net::Router& router);
  // The folder of bare repositories: "<root>/<name>.git" is served at
  // "<hub>/git/<name>.git".
  const std::string& Root() const { return root_; }
  // Makes an empty bare repository on main that takes pushes; returns its
  // folder.
  std::string MakeBare(const std::string& name) const;
  // The Authorization header of every request so far ("" when none).
  std::vector<std::string> Authorizations() const;
  // "<method> <path>[?<query>]" of every request so far, below "/git/".
  std::vector<std::string> Requests() const;
  // The next POST of `service` ("git-upload-pack", "git-receive-pack")
  // waits, once authorized, until Release; WaitHeld tells when it does.
  void HoldNext(const std::string& service);
  bool WaitHeld(Duration limit);
  void Release();
  // While not empty, every request is answered 302 to `base` followed by
  // the request's path below "/git/" and its query.
  void RedirectTo(std::string base);

 private:
  const std::string root_;
  const std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;      // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::string hold_;                   // the service to hold next; guarded by mu_
  bool holding_ = false;               // a request waits; guarded by mu_
  bool released_ = false;              // guarded by mu_
  std::string redirect_;               // guarded by mu_
};

}  // namespace varnel::testing
