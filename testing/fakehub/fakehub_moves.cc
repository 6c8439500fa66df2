// The fake hub's handoff packages and raw file uploads.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "internal/net/server.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

namespace {
constexpr char kMoves[] = "/api/v1/machine-moves/";
constexpr char kFiles[] = "/api/v1/machine-files/";
}  // namespace

struct FakeHub::Moves {
  std::string token;
  // State below is protected by mu.
  mutable std::mutex mu;
  // Mutable, like mu, so that the const WaitRawUploads can wait on it.
  mutable std::condition_variable cv;
  std::map<std::string, std::string> packages;
  std::vector<MovePart> parts;
  std::optional<std::pair<int, std::string>> answer;
  std::vector<RawUpload> raw;

  bool authorized(const net::ServerRequest& req) const {
    return net::HeaderValue(req.headers, "Authorization") == "Bearer " + token;
  }
};

void FakeHub::addMoves(net::Router& router) {
  auto m = std::make_shared<Moves>();
  m->token = o_.token;
  moves_ = m;
  router.HandlePrefix("PUT", kMoves, [m](const net::ServerRequest& req) {
    // Checked before anything is recorded, so MoveParts and RawUploads hold authorized requests
    // only.
    if (!m->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    std::lock_guard lock(m->mu);
    // Recorded before the set answer is looked at, so a part the test has refused still shows in
    // MoveParts.
    m->parts.push_back({req.path, req.query, req.body});
    m->cv.notify_all();
    if (m->answer) return net::ServerResponse{.status = m->answer->first, .body = m->answer->second};
    // Parts are joined in order of arrival; the query is recorded but does not place them. "ab"
    // and then "cd" on one path make "abcd". A part that got the set answer adds nothing.
    m->packages[req.path] += req.body;
    return net::ServerResponse{.status = 204};
  });
  router.HandlePrefix("GET", kMoves, [m](const net::ServerRequest& req) {
    if (!m->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    std::lock_guard lock(m->mu);
    auto it = m->packages.find(req.path);
    if (it == m->packages.end()) return net::ServerResponse{.status = 404, .body = "no such handoff\n"};
    return net::ServerResponse{
        .status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = it->second};
  });
  router.HandlePrefix("PUT", kFiles, [m](const net::ServerRequest& req) {
    if (!m->authorized(req)) return net::ServerResponse{.status = 401, .body = "not paired\n"};
    std::lock_guard lock(m->mu);
    // The name is what follows the prefix: sizeof is 23 with the closing NUL, so 22 characters are
    // cut. Content-Length is kept as the header's text beside the body, so a test can compare the
    // two.
    m->raw.push_back(
        {req.path.substr(sizeof kFiles - 1), net::HeaderValue(req.headers, "Content-Length"), req.body});
    m->cv.notify_all();
    return net::ServerResponse{.status = 204};
  });
}

void FakeHub::SetMove(const std::string& path, std::string bytes) {
  std::lock_guard lock(moves_->mu);
  // Replaces whatever was joined so far; a part sent to this path later is added after these
  // bytes.
  moves_->packages[path] = std::move(bytes);
}

std::string FakeHub::Move(const std::string& path) const {
  std::lock_guard lock(moves_->mu);
  auto it = moves_->packages.find(path);
  return it == moves_->packages.end() ? "" : it->second;
}

std::vector<FakeHub::MovePart> FakeHub::MoveParts() const {
  std::lock_guard lock(moves_->mu);
  return moves_->parts;
}

void FakeHub::AnswerMoveParts(int status, std::string body) {
  std::lock_guard lock(moves_->mu);
  // Applies to handoff parts only, and to all that follow; raw file uploads still get 204.
  moves_->answer = std::pair{status, std::move(body)};
}

std::vector<FakeHub::RawUpload> FakeHub::RawUploads() const {
  std::lock_guard lock(moves_->mu);
  return moves_->raw;
}

bool FakeHub::WaitRawUploads(size_t n, Duration limit) const {
  std::unique_lock lock(moves_->mu);
  // `n` is the total since the hub began, not the number of new uploads, so it returns true at
  // once if that many have come. The wait lets go of mu so the handler can add more; false means
  // the limit passed first.
  return moves_->cv.wait_for(lock, limit, [&] { return moves_->raw.size() >= n; });
}

}  // namespace varnel::testing
