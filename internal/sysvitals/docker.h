// The machine's containers, read from the Docker Engine API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/net/http.h"
#include "internal/sysvitals/vitals.h"

namespace varnel::sysvitals {

inline constexpr std::string_view kDockerUnreadable = "Docker is not running, or Varnel may not read it.";

// A Docker Engine API client: paths are appended to base.
class Docker {
 public:
  Docker(std::string base, net::HttpClient client) : base_(std::move(base)), client_(std::move(client)) {}
  // At most 40 containers, running ones first, within 5 s in all.
  VitalsDocker Read(const Context& ctx) const;
  const std::string& base() const { return base_; }
  const net::HttpClient& client() const { return client_; }

 private:
  Result<boost::json::value> get(const Context& ctx, const std::string& path) const;

  std::string base_;
  net::HttpClient client_;
};

// The five sockets tried, in order, when DOCKER_HOST is not set.
std::vector<std::string> dockerSockets(const std::string& home);
// The engine named by DOCKER_HOST, else the first socket that exists; none
// when there is none or DOCKER_HOST names a kind of address not read here.
std::optional<Docker> defaultDocker();

}  // namespace varnel::sysvitals
