// A loopback stand-in for a CLIProxyAPI server: its auth-file listing and
// its api-call, which answers the vendor usage bodies the test sets per
// login instead of calling a vendor.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "internal/base/mutex.h"
#include "internal/net/http.h"
#include "internal/net/server.h"

namespace varnel::testing {

// Serves both routes from one list of logins. The listing gives each login its position as
// auth_index, and api-call uses that to pick the answer; logins are only appended, so an index
// stays valid.
class FakeCliProxy {
 public:
  struct Login {
    std::string provider;
    std::string id;
    bool disabled = false;
    std::string account_id;  // Codex: the id token's chatgpt_account_id
    std::string plan;        // Codex: the id token's plan_type
    int status = 200;        // the vendor's status
    std::string body;        // the vendor's usage answer
  };

  // Read by the handlers without mu_, so set it before requests arrive.
  std::string key = "mgmt-key";
  // Holds every api-call until cleared.
  std::atomic<bool> slow{false};
  // calls counts authorized calls, malformed ones too; most_in_flight is the highest overlap seen.
  std::atomic<int> calls{0}, in_flight{0}, most_in_flight{0};

  FakeCliProxy() {
    net::Router router;
    router.Handle("GET", "/v0/management/auth-files",
                  [this](const net::ServerRequest& r) { return files(r); });
    router.Handle("POST", "/v0/management/api-call", [this](const net::ServerRequest& r) { return call(r); });
    // Port 0 lets the system pick a free port; url() reads the chosen address and needs Listen to
    // have succeeded.
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    if (s) server_ = std::move(*s);
  }
  ~FakeCliProxy() {
    // Releases held calls first, as a handler spinning on slow cannot return while Shutdown runs.
    slow = false;
    if (server_) server_->Shutdown(seconds(5));
  }

  std::string url() const { return "http://" + server_->Addr(); }
  void add(Login l) {
    MutexLock lock(mu_);
    logins_.push_back(std::move(l));
  }
  // The last api-call's record as sent.
  boost::json::value lastCall() {
    MutexLock lock(mu_);
    return last_;
  }

 private:
  bool authorized(const net::ServerRequest& r) const {
    return net::HeaderValue(r.headers, "Authorization") == "Bearer " + key;
  }
  net::ServerResponse files(const net::ServerRequest& r) {
    if (!authorized(r))
      return {.status = 401, .headers = {}, .body = R"({"error":"invalid management key"})"};
    boost::json::array list;
    MutexLock lock(mu_);
    for (size_t i = 0; i < logins_.size(); ++i) {
      const Login& l = logins_[i];
      boost::json::object f{{"id", l.id},
                            {"auth_index", std::to_string(i)},
                            {"provider", l.provider},
                            {"disabled", l.disabled},
                            {"email", "someone@example.com"}};
      if (l.provider == "codex") {
        f["id_token"] = boost::json::object{{"chatgpt_account_id", l.account_id}, {"plan_type", l.plan}};
      }
      list.push_back(std::move(f));
    }
    return {
        .status = 200, .headers = {}, .body = boost::json::serialize(boost::json::object{{"files", list}})};
  }
  net::ServerResponse call(const net::ServerRequest& r) {
    if (!authorized(r)) return {.status = 401, .headers = {}, .body = "{}"};
    ++calls;
    int now = ++in_flight;
    // Raises the peak without a lock. A failed exchange reloads most: with peak 2 and now 3,
    // another call storing 4 first ends the loop, and 4 stays.
    for (int most = most_in_flight; now > most && !most_in_flight.compare_exchange_weak(most, now);) {
    }
    while (slow) std::this_thread::yield();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    net::ServerResponse out{.status = 400, .headers = {}, .body = "{}"};
    if (!ec && v.is_object() && v.as_object().contains("auth_index")) {
      // Taken after the slow wait, so add() and lastCall() still work while calls are held.
      MutexLock lock(mu_);
      last_ = v;
      size_t i = std::stoul(std::string(v.at("auth_index").as_string()));
      // With two logins, "1" answers from the second and "2" keeps the 400, though its record is
      // already stored.
      if (i < logins_.size()) {
        // The vendor's status travels inside the body: a login set to 429 still gets HTTP 200
        // here.
        out.status = 200;
        out.body = boost::json::serialize(
            boost::json::object{{"status_code", logins_[i].status}, {"body", logins_[i].body}});
      }
    }
    --in_flight;
    return out;
  }

  Mutex mu_;
  std::vector<Login> logins_ VARNEL_GUARDED_BY(mu_);
  boost::json::value last_ VARNEL_GUARDED_BY(mu_);
  // Declared last, so it is destroyed before the state its handlers use.
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace varnel::testing
