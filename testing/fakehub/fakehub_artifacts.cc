// The fake hub's app builds sent between machines.
#include <map>
#include <mutex>

#include "internal/base/queue.h"
#include "internal/net/server.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

namespace {
// PUT and GET share this one path, so it is the X-Varnel-Ticket header that tells one artifact
// from another.
constexpr char kArtifacts[] = "/api/v1/machines/artifacts";
}  // namespace

// The route handlers hold this through a shared_ptr of their own. The token is set before the
// routes are added and only read after that, so it needs no lock.
struct FakeHub::Artifacts {
  std::string token;
  // State below is protected by mu.
  mutable std::mutex mu;
  std::map<std::string, Artifact> kept;
  int status = 200;
  int gets = 0;
  // Closed, or none, when GETs go through.
  std::shared_ptr<Latch> hold;
};

void FakeHub::addArtifacts(net::Router& router) {
  auto a = std::make_shared<Artifacts>();
  a->token = o_.token;
  artifacts_ = a;
  router.Handle("PUT", kArtifacts, [a](const net::ServerRequest& req) {
    if (net::HeaderValue(req.headers, "Authorization") != "Bearer " + a->token)
      return net::ServerResponse{.status = 401, .body = "not paired\n"};
    std::lock_guard lock(a->mu);
    // The artifact is kept whatever status the test has set: with ArtifactStatus(500) the sender
    // sees a failure, yet ArtifactOf still finds what it sent. A second PUT for the same ticket
    // replaces the first.
    a->kept[net::HeaderValue(req.headers, "X-Varnel-Ticket")] = Artifact{req.headers, req.body};
    return net::ServerResponse{.status = a->status};
  });
  router.Handle("GET", kArtifacts, [a](const net::ServerRequest& req) {
    if (net::HeaderValue(req.headers, "Authorization") != "Bearer " + a->token)
      return net::ServerResponse{.status = 401, .body = "not paired\n"};
    std::shared_ptr<Latch> hold;
    {
      std::lock_guard lock(a->mu);
      // Counted before the wait, so ArtifactGets already includes a GET that is being held.
      ++a->gets;
      // The latch is copied out and waited on without mu. ReleaseArtifacts needs mu to reach the
      // latch, so a wait under the lock would never be let go.
      hold = a->hold;
    }
    if (hold) (void)hold->Wait(req.context);
    std::lock_guard lock(a->mu);
    // Looked up only after the wait, so an artifact set while the GET was held is the one it gets.
    auto it = a->kept.find(net::HeaderValue(req.headers, "X-Varnel-Ticket"));
    if (it == a->kept.end()) return net::ServerResponse{.status = 404, .body = "not found\n"};
    return net::ServerResponse{.status = 200, .body = it->second.body};
  });
}

std::optional<FakeHub::Artifact> FakeHub::ArtifactOf(const std::string& ticket) const {
  std::lock_guard lock(artifacts_->mu);
  auto it = artifacts_->kept.find(ticket);
  if (it == artifacts_->kept.end()) return std::nullopt;
  return it->second;
}

void FakeHub::SetArtifact(const std::string& ticket, std::string body) {
  std::lock_guard lock(artifacts_->mu);
  artifacts_->kept[ticket] = Artifact{{}, std::move(body)};
}

void FakeHub::ArtifactStatus(int status) {
  std::lock_guard lock(artifacts_->mu);
  artifacts_->status = status;
}

void FakeHub::HoldArtifacts() {
  std::lock_guard lock(artifacts_->mu);
  artifacts_->hold = std::make_shared<Latch>();
}

void FakeHub::ReleaseArtifacts() {
  std::shared_ptr<Latch> hold;
  {
    std::lock_guard lock(artifacts_->mu);
    // The move leaves `hold` null, so later GETs pass straight through and a second release does
    // nothing.
    hold = std::move(artifacts_->hold);
  }
  if (hold) hold->Close();
}

int FakeHub::ArtifactGets() const {
  std::lock_guard lock(artifacts_->mu);
  return artifacts_->gets;
}

}  // namespace varnel::testing
