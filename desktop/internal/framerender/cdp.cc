/*
 * Sends numbered commands over a websocket and matches the replies, which may come in any order,
 * to the callers waiting for them. A reader thread takes in every message: replies go to the slot
 * registered under their id, events to a shared queue. When the connection ends the reader closes
 * a latch, which wakes callers waiting for a reply or an event.
 */
#include "desktop/internal/framerender/cdp.h"

#include <system_error>

#include "internal/net/websocket.h"

namespace varnel::desktop::framerender {
namespace {

constexpr size_t kMaxMessage = 64 << 20;

}  // namespace

Result<std::unique_ptr<Cdp>> Cdp::Dial(const Context& ctx, const std::string& url) {
  Result<std::unique_ptr<net::WebSocket>> ws =
      net::DialWebSocket(ctx, url, net::DialOptions{.read_limit = kMaxMessage});
  if (!ws) return Fail(Wrap(ws.error(), "framerender: connect to the renderer"));
  std::unique_ptr<Cdp> c(new Cdp(std::move(*ws)));
  // std::jthread throws when no thread can be started; here that becomes an ordinary error result.
  try {
    c->reader_ = std::jthread([raw = c.get()] { raw->read(); });
  } catch (const std::system_error& e) {
    return Failf("framerender: start a thread: {}", e.what());
  }
  return c;
}

Cdp::Cdp(std::unique_ptr<net::WebSocket> conn) : conn_(std::move(conn)) {}

// The abort makes the reader's blocked read fail; without it the join would never return.
Cdp::~Cdp() {
  conn_->Abort();
  if (reader_.joinable()) reader_.join();
}

void Cdp::read() {
  for (;;) {
    Result<net::Message> m = conn_->Read(Context::Background());
    if (!m) break;
    Result<cdpMsg> msg = DecodeJson<cdpMsg>(m->data);
    if (!msg) continue;
    // Events carry no id and decode to 0, while send() numbers its commands from 1.
    if (msg->id == 0) {
      (void)events_.TryPush(std::move(*msg));  // a full queue drops the newest
      continue;
    }
    std::shared_ptr<Queue<cdpMsg>> slot;
    {
      MutexLock lock(mu_);
      // Taking the slot out means a second reply with the same id finds none and is dropped.
      if (auto it = wait_.find(msg->id); it != wait_.end()) {
        slot = std::move(it->second);
        wait_.erase(it);
      }
    }
    if (slot) (void)slot->TryPush(std::move(*msg));
  }
  done_.Close();
}

Result<RawJson> Cdp::send(const Context& ctx, const std::string& session, const std::string& method,
                          std::optional<boost::json::value> params) {
  auto slot = std::make_shared<Queue<cdpMsg>>(1);
  int64_t id;
  {
    MutexLock lock(mu_);
    id = ++next_;
    // Registered before the write, so even an immediate reply finds its slot.
    wait_[id] = slot;
  }
  auto forget = [&] {
    MutexLock lock(mu_);
    wait_.erase(id);
  };
  cdpMsg out{.id = id, .method = method, .params = std::move(params), .sessionId = session};
  if (Status st = conn_->WriteText(ctx, EncodeJson(out)); !st) {
    forget();
    return Fail(Wrapf(st.error(), "framerender: {}", method));
  }
  Result<size_t> which = WaitAny(ctx, {slot.get(), &done_});
  // Looks in the slot whatever ended the wait, so a reply that arrived together with a timeout or
  // a close still counts.
  std::optional<cdpMsg> reply = slot->TryPop();
  if (!reply) {
    forget();
    if (!which) return Fail(which.error());
    return Failf("framerender: {}: the renderer closed the connection", method);
  }
  if (reply->error) return Failf("framerender: {}: {}", method, reply->error->message);
  return reply->result;
}

// Takes events off the queue as it looks, so those that do not match are lost to later calls. An
// empty session matches every session.
bool Cdp::awaitEvent(const Context& ctx, const std::string& session, const std::string& method,
                     Duration timeout) {
  ScopedContext limit(WithTimeout(ctx, timeout));
  for (;;) {
    Result<size_t> which = WaitAny(limit, {&events_, &done_});
    if (!which) return false;
    std::optional<cdpMsg> e = events_.TryPop();
    if (!e) {
      // Checked only once the queue is empty, so events that came before the close are still seen.
      if (done_.Closed()) return false;
      continue;
    }
    if (e->method == method && (session.empty() || e->sessionId == session)) return true;
  }
}

void Cdp::Close() {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(2)));
  (void)conn_->Close(ctx, net::kCloseNormal, "");
}

}  // namespace varnel::desktop::framerender
