// The fake hub's git hosting under "/git/": git's own git-http-backend over
// a folder of bare repositories, behind the hub's Basic authorization
// ("varnel" and the machine token), recording the authorization each
// request carried.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace varnel::net {
class Router;
}

namespace varnel::testing {

class GitHost {
 public:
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

 private:
  const std::string root_;
  const std::string token_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

}  // namespace varnel::testing
