// The fake hub's chief conversation packages.
#include <map>
#include <mutex>
#include <optional>

#include "internal/net/server.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

namespace {
constexpr char kChief[] = "/api/v1/machine-chief/";
// Not covered by kChief, which has a slash where this has "-latest", so the two GET routes stay
// apart.
constexpr char kLatest[] = "/api/v1/machine-chief-latest/";
}  // namespace

struct FakeHub::Chiefs {
  std::string token;
  // State below is protected by mu.
  mutable std::mutex mu;
  // Keyed by the full request path, prefix included; SetChief and Chief must be given that same
  // form.
  std::map<std::string, std::string> packages;
  std::map<std::string, std::pair<std::string, std::string>> latest;  // thread: bytes, digest
  std::vector<ChiefUpload> uploads;
  // Both GET routes append here, so packages and latest lookups stand in one list in order of
  // arrival.
  std::vector<std::string> gets;
  std::optional<std::pair<int, std::string>> answer;

  bool authorized(const net::ServerRequest& req) const {
    return net::HeaderValue(req.headers, "Authorization") == "Bearer " + token;
  }
};

void FakeHub::addChiefs(net::Router& router) {
  auto c = std::make_shared<Chiefs>();
  c->token = o_.token;
  chiefs_ = c;
  router.HandlePrefix("PUT", kChief, [c](const net::ServerRequest& req) {
    std::lock_guard lock(c->mu);
    // Recorded before the authorization check, so ChiefUploads also shows uploads refused with
    // 401, along with the header they came with.
    c->uploads.push_back({req.path, net::HeaderValue(req.headers, "Authorization"),
                          net::HeaderValue(req.headers, "Content-Type"),
                          net::HeaderValue(req.headers, "X-Varnel-Sha256"), req.body});
    if (!c->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    // A set answer goes to every authorized upload from then on, and the package is not stored,
    // even when the status is a success.
    if (c->answer) return net::ServerResponse{.status = c->answer->first, .body = c->answer->second};
    c->packages[req.path] = req.body;
    return net::ServerResponse{.status = 204};
  });
  router.HandlePrefix("GET", kChief, [c](const net::ServerRequest& req) {
    std::lock_guard lock(c->mu);
    c->gets.push_back(req.path);
    if (!c->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    auto it = c->packages.find(req.path);
    if (it == c->packages.end()) return net::ServerResponse{.status = 404, .body = "no such package\n"};
    return net::ServerResponse{
        .status = 200, .headers = {{"Content-Type", "application/zstd"}}, .body = it->second};
  });
  router.HandlePrefix("GET", kLatest, [c](const net::ServerRequest& req) {
    std::lock_guard lock(c->mu);
    c->gets.push_back(req.path);
    if (!c->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    // sizeof counts the closing NUL, so one less is the length of the prefix: 30 - 1 = 29 here,
    // and "/api/v1/machine-chief-latest/t1" leaves "t1".
    auto it = c->latest.find(req.path.substr(sizeof kLatest - 1));
    if (it == c->latest.end()) return net::ServerResponse{.status = 404, .body = "no package yet\n"};
    // The digest is sent as the test gave it and is not computed from the bytes, so a test can
    // send one that does not match.
    return net::ServerResponse{
        .status = 200,
        .headers = {{"Content-Type", "application/zstd"}, {"X-Varnel-Sha256", it->second.second}},
        .body = it->second.first};
  });
}

void FakeHub::SetChief(const std::string& path, std::string bytes) {
  std::lock_guard lock(chiefs_->mu);
  chiefs_->packages[path] = std::move(bytes);
}

std::string FakeHub::Chief(const std::string& path) const {
  std::lock_guard lock(chiefs_->mu);
  auto it = chiefs_->packages.find(path);
  // An empty string stands both for a path with no package and for a package with no bytes.
  return it == chiefs_->packages.end() ? "" : it->second;
}

std::vector<FakeHub::ChiefUpload> FakeHub::ChiefUploads() const {
  std::lock_guard lock(chiefs_->mu);
  return chiefs_->uploads;
}

void FakeHub::AnswerChiefUploads(int status, std::string body) {
  std::lock_guard lock(chiefs_->mu);
  chiefs_->answer = std::pair{status, std::move(body)};
}

void FakeHub::SetChiefLatest(const std::string& thread_id, std::string bytes, std::string sha256) {
  std::lock_guard lock(chiefs_->mu);
  // Separate from `packages`: an upload does not change what is latest, and setting the latest
  // adds no package under kChief.
  chiefs_->latest[thread_id] = {std::move(bytes), std::move(sha256)};
}

std::vector<std::string> FakeHub::ChiefGets() const {
  std::lock_guard lock(chiefs_->mu);
  return chiefs_->gets;
}

}  // namespace varnel::testing
