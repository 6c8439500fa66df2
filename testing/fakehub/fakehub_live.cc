// The fake hub's live tunnels and port-share tunnels: ends paired by
// ticket and relayed message by message, closes passed on.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

namespace {

constexpr char kLivePath[] = "/api/v1/machines/live";
constexpr char kViewerPath[] = "/test/viewer";
constexpr char kSharePrefix[] = "/api/v1/port-share-tunnels/";
constexpr size_t kRelayLimit = 64 << 20;
constexpr Duration kPairWait = seconds(10);

// Copies from one end to the other until a read fails, then passes the
// close on (or drops the other end when there was none). A write that
// fails leaves `from` to the other way's copy, which is reading the end
// that failed and passes on its close: dropping `from` here would take
// that close away from it.
void copy(net::WebSocket& from, net::WebSocket& to) {
  for (;;) {
    Result<net::Message> m = from.Read(Context::Background());
    if (!m) {
      std::optional<net::CloseInfo> c = from.PeerClose();
      if (!c) c = net::ClosedWith(m.error());
      // The close gets five seconds at most, so an end that does not answer cannot keep the relay
      // open; if it fails, the end is dropped.
      ScopedContext ctx(WithTimeout(Context::Background(), seconds(5)));
      if (!c || !to.Close(ctx, c->code, c->reason)) to.Abort();
      return;
    }
    if (!to.Write(Context::Background(), *m)) return;
  }
}

void relay(net::WebSocket& a, net::WebSocket& b) {
  a.SetReadLimit(kRelayLimit);
  b.SetReadLimit(kRelayLimit);
  // One thread for each direction, as each copy blocks in its read. The join keeps both sockets,
  // held here by reference, in use only while the caller still has them.
  std::thread back([&] { copy(b, a); });
  copy(a, b);
  back.join();
}

// Returns the raw value with no percent-decoding, or "" when the key is missing. For
// "ticket=abc&x=1" and "ticket", `at` is 0 and `end` is 10, so 10 - 0 - 6 - 1 = 3 characters are
// taken from position 7: "abc".
std::string queryValue(const std::string& query, const std::string& key) {
  size_t at = query.find(key + "=");
  if (at == std::string::npos) return "";
  size_t end = query.find('&', at);
  return query.substr(at + key.size() + 1,
                      end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

}  // namespace

struct FakeHub::LiveRelay {
  // One machine connection, shared by the handler that accepted it and the handler that relays it.
  // `taken` gives it to a single partner and is not set back; `done` tells the accepting handler
  // that the relay is over. Both are guarded by the relay's mu.
  struct End {
    std::shared_ptr<net::WebSocket> ws;
    bool taken = false;
    bool done = false;
  };
  std::string token;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<End>> ends;  // by ticket
  int arrived = 0;
  bool stopping = false;
  int open = 0;
  std::vector<std::string> tickets, shares;
  std::function<ShareAsk(const std::string&)> hook;

  // The machine's end of `ticket`, once it has come (within 10 s).
  std::shared_ptr<End> take(const std::string& ticket, const std::function<bool()>& give_up) {
    std::unique_lock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + kPairWait;
    for (;;) {
      auto it = ends.find(ticket);
      // Looked up before the deadline is checked, so an end that came during the last wait is
      // still taken.
      if (it != ends.end() && !it->second->taken) {
        it->second->taken = true;
        return it->second;
      }
      if (stopping || std::chrono::steady_clock::now() >= deadline) return nullptr;
      // The lock is let go before give_up runs, because it calls the test's code, which may be
      // slow or may call hub methods that take mu. When it returns false the lock is taken again
      // below, as wait_for needs it held.
      if (give_up && (lock.unlock(), give_up())) return nullptr;
      if (!lock.owns_lock()) lock.lock();
      // A new end or a stop wakes this at once through cv. The 20 ms limit is for give_up, whose
      // answer can change without any notify.
      cv.wait_for(lock, milliseconds(20));
    }
  }
  void finish(const std::shared_ptr<End>& e) {
    std::lock_guard lock(mu);
    e->done = true;
    cv.notify_all();
  }
};

void FakeHub::stopLive() {
  // There is nothing to stop when addLive has not run.
  if (!live_) return;
  std::lock_guard lock(live_->mu);
  // Ends both kinds of wait: take returns null, and the machine handlers abort any end whose relay
  // is not done.
  live_->stopping = true;
  live_->cv.notify_all();
}

void FakeHub::addLive(net::Router& router) {
  live_ = std::make_shared<LiveRelay>();
  live_->token = o_.token;
  // The handlers get a plain pointer and do not keep the relay alive, so live_ must outlast every
  // handler that is still running.
  LiveRelay* r = live_.get();
  router.HandleWebSocket(
      kLivePath,
      [r](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
        // Checked before the upgrade: an answer returned here refuses the websocket, and nullopt
        // lets it go on to the second function.
        if (net::HeaderValue(req.headers, "Authorization") != "Bearer " + r->token)
          return net::ServerResponse{.status = 401, .body = "not paired\n"};
        if (net::HeaderValue(req.headers, "X-Varnel-Ticket").empty())
          return net::ServerResponse{.status = 403, .body = "no ticket\n"};
        return std::nullopt;
      },
      [r](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
        std::string ticket = net::HeaderValue(req.headers, "X-Varnel-Ticket");
        auto end = std::make_shared<LiveRelay::End>();
        end->ws = std::shared_ptr<net::WebSocket>(std::move(ws));
        std::unique_lock lock(r->mu);
        r->ends[ticket] = end;
        r->tickets.push_back(ticket);
        ++r->arrived;
        ++r->open;
        // Wakes a viewer or share tunnel that came first and is waiting in take for this ticket.
        r->cv.notify_all();
        // The end is this handler's until the relay of its pair is over.
        r->cv.wait(lock, [&] { return end->done || r->stopping; });
        // Reached without `done` only on a stop, when a relay may still be using this socket or no
        // partner ever came.
        if (!end->done) end->ws->Abort();
        --r->open;
        // The ticket can no longer be taken, but `arrived` and `tickets` keep their record of it.
        r->ends.erase(ticket);
        r->cv.notify_all();
      });
  router.HandleWebSocket(kViewerPath, [r](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
    // With no give_up, a viewer waits until the machine's end comes, the ten seconds pass or the
    // hub stops.
    auto end = r->take(queryValue(req.query, "ticket"), nullptr);
    if (!end) return;
    relay(*ws, *end->ws);
    r->finish(end);
  });
  // Routes are made once, from the share ids in the options at this moment.
  for (const std::string& id : o_.share_ids) {
    router.HandleWebSocket(
        kSharePrefix + id,
        [r](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
          if (net::HeaderValue(req.headers, "Authorization") != "Bearer " + r->token)
            return net::ServerResponse{.status = 401, .body = "not paired\n"};
          return std::nullopt;
        },
        [r, id](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) {
          std::function<ShareAsk(const std::string&)> hook;
          {
            std::lock_guard lock(r->mu);
            r->shares.push_back(id);
            // Copied so that the hook runs without mu: it is the test's code and may itself call
            // methods such as LiveTickets that lock it.
            hook = r->hook;
          }
          ShareAsk ask = hook ? hook(id) : ShareAsk{};
          std::string refused;
          std::shared_ptr<LiveRelay::End> end;
          if (!ask.ticket.empty()) {
            // Asks for a refusal on each round of the wait. The first text that is not empty ends
            // it and is kept as the reason for the close below.
            end = r->take(ask.ticket, [&] {
              if (ask.refusal) refused = ask.refusal();
              return !refused.empty();
            });
          }
          // Null when the ask had no ticket, the wait ran out, the hub stopped or the share was
          // refused. Only a refusal brings its own text; the others get the general one.
          if (!end) {
            ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
            (void)ws->Close(c, 4400, refused.empty() ? "The share is not there." : refused);
            return;
          }
          relay(*ws, *end->ws);
          r->finish(end);
        });
  }
}

std::string FakeHub::ViewerURL(const std::string& ticket) const {
  // The ticket goes in unescaped and queryValue reads it back unescaped, so it must not contain
  // "&".
  return "ws://" + server_->Addr() + kViewerPath + "?ticket=" + ticket;
}

void FakeHub::OnShareTunnel(std::function<ShareAsk(const std::string&)> hook) {
  std::lock_guard lock(live_->mu);
  live_->hook = std::move(hook);
}

int FakeHub::LiveEnds() const {
  std::lock_guard lock(live_->mu);
  // Counts every end that ever came and does not go down; OpenLiveEnds falls again as their
  // handlers finish.
  return live_->arrived;
}

int FakeHub::OpenLiveEnds() const {
  std::lock_guard lock(live_->mu);
  return live_->open;
}

std::vector<std::string> FakeHub::LiveTickets() const {
  std::lock_guard lock(live_->mu);
  return live_->tickets;
}

std::vector<std::string> FakeHub::ShareTunnels() const {
  std::lock_guard lock(live_->mu);
  return live_->shares;
}

}  // namespace varnel::testing
