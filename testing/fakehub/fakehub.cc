/*
 * Runs a hub inside the test process: HTTP routes and a machine websocket on one loopback server,
 * with the test thread reading and steering what the handlers do. Start builds the router and
 * moves it into the server; each upgrade then passes refusal, and serve runs the accepted
 * connection until it ends. Handlers and test calls share the plans, frames, counters and current
 * connection under mu_, and changes that a Wait method looks for are followed by a notify on cv_.
 * Plans are taken from the front of a queue, so a test queues them before the machine dials. Send,
 * Close and Drop act on the connection accepted last.
 */
#include "testing/fakehub/fakehub.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/link/frame.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"

namespace varnel::testing {

namespace {

constexpr char kConnectPath[] = "/api/v1/machines/connect";
constexpr char kRefusePrefix[] = "/refuse/";
constexpr char kAttachmentPrefix[] = "/api/v1/machine-attachments/";
// Bounds each close the hub starts, so a machine that does not respond cannot hold up a test for
// longer.
constexpr Duration kCloseWait = seconds(5);

// Text that does not parse as a frame still yields a record, with only conn and text set. Such a
// message therefore stays visible in Frames, but FramesOfType finds it only under the empty type.
HubFrame parse(int conn, const std::string& text) {
  HubFrame f;
  f.conn = conn;
  f.text = text;
  if (Result<link::Frame> e = link::ParseFrame(text)) {
    f.type = e->type;
    f.id = e->id;
    f.thread_id = e->thread_id;
    f.user_id = e->user_id;
    f.data = e->data.text;
  }
  return f;
}

// Gives the string as a JSON literal, quotes and escapes included, so that ids can be spliced into
// the hand-built welcome in serve.
std::string quoted(const std::string& s) {
  std::string out;
  json_detail::AppendString(out, s);
  return out;
}

}  // namespace

void FakeHub::AddAttachment(const std::string& id, std::string bytes) {
  std::lock_guard lock(mu_);
  attachments_[id] = std::move(bytes);
}

std::vector<std::string> FakeHub::AttachmentRequests() const {
  std::lock_guard lock(mu_);
  return attachment_requests_;
}

FakeHub::FakeHub(Options options) : o_(std::move(options)) {}

std::unique_ptr<FakeHub> FakeHub::Start(Options options) {
  std::unique_ptr<FakeHub> hub(new FakeHub(std::move(options)));
  // The handlers capture this plain pointer, not the unique_ptr, which is moved out to the caller
  // on return. The object itself stays where it is on the heap, so the pointer holds until the hub
  // is destroyed.
  FakeHub* h = hub.get();
  net::Router router;
  // Git hosting under /git/; the server's body limit below leaves room for
  // pushed packs.
  Result<std::string> git_root = MakePrivateTempDir("fakehub-git-");
  hub->git_ = std::make_unique<GitHost>(git_root.value_or("/tmp/fakehub-git"), hub->o_.token);
  hub->git_->Route(router);
  router.HandleWebSocket(
      kConnectPath,
      [h](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
        // Runs before the upgrade. No value here means accept, and the server then goes on to
        // serve, which takes the plan that refusal left in the queue.
        std::optional<int> status = h->refusal(net::HeaderValue(req.headers, "Authorization"));
        if (!status) return std::nullopt;
        std::string body = *status == 401 ? "this machine is not paired\n" : "refused\n";
        return net::ServerResponse{.status = *status, .body = std::move(body)};
      },
      [h](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) { h->serve(std::move(ws)); });
  router.HandlePrefix("GET", kRefusePrefix, [h](const net::ServerRequest& req) {
    // sizeof counts the terminating NUL, hence the minus one. For "/refuse/403" the rest is "403"
    // and the status 403; when no digits follow the prefix, from_chars leaves the 500 in place.
    std::string_view rest = std::string_view(req.path).substr(sizeof kRefusePrefix - 1);
    int status = 500;
    std::from_chars(rest.data(), rest.data() + rest.size(), status);
    {
      std::lock_guard lock(h->mu_);
      ++h->refusals_;
      h->cv_.notify_all();
    }
    return net::ServerResponse{.status = status, .body = "refused\n"};
  });
  router.HandlePrefix("GET", kAttachmentPrefix, [h](const net::ServerRequest& req) {
    std::lock_guard lock(h->mu_);
    // Recorded before the token check, so AttachmentRequests also lists requests that were
    // answered 401 or 404.
    h->attachment_requests_.push_back(req.target);
    if (net::HeaderValue(req.headers, "Authorization") != "Bearer " + h->o_.token) {
      return net::ServerResponse{.status = 401, .body = "not paired\n"};
    }
    auto it = h->attachments_.find(req.path.substr(sizeof kAttachmentPrefix - 1));
    if (it == h->attachments_.end()) return net::ServerResponse{.status = 404, .body = "not found\n"};
    return net::ServerResponse{.status = 200, .body = it->second};
  });
  // These add their routes to the same router, so they have to run before it is moved into Listen.
  h->addApi(router);
  h->addWeb(router);
  h->addLive(router);
  h->addMoves(router);
  h->addChiefs(router);
  h->addArtifacts(router);
  // Port 0 lets the system choose a free port, so several hubs can run side by side; URL reads the
  // chosen one back from the server.
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router),
                                        net::ServerOptions{.max_body = h->o_.max_body});
  if (!server) return nullptr;
  hub->server_ = std::move(*server);
  return hub;
}

FakeHub::~FakeHub() {
  std::shared_ptr<net::WebSocket> cur;
  {
    // stopping_ is set under the lock and announced so that a serve loop paused by
    // stop_reading_after wakes and leaves. The connection is only copied here and aborted after
    // the lock is released, because serve needs mu_ itself to record the end.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cur = current_;
    cv_.notify_all();
  }
  if (cur) cur->Abort();
  stopLive();
  // server_ is still null when Start gave up because Listen failed.
  if (server_) server_->Shutdown(Duration::zero());
}

std::string FakeHub::URL() const { return "http://" + server_->Addr(); }

std::string FakeHub::RefusingURL(int status) const { return URL() + kRefusePrefix + std::to_string(status); }

void FakeHub::Plan(HubPlan plan) {
  std::lock_guard lock(mu_);
  plans_.push_back(std::move(plan));
}

// The caller holds mu_. An empty queue gives a default plan, which is a plain welcome.
HubPlan FakeHub::nextPlan() {
  if (plans_.empty()) return HubPlan{};
  HubPlan p = std::move(plans_.front());
  plans_.pop_front();
  return p;
}

// Only a refusing plan is consumed here. With plans {refuse 403} and {kSilent} queued, the first
// upgrade with the right token gets 403 and removes its plan; the second is accepted and leaves
// its plan for serve. A wrong token gets 401 and uses up no plan.
std::optional<int> FakeHub::refusal(const std::string& authorization) {
  std::lock_guard lock(mu_);
  std::optional<int> status;
  if (authorization != "Bearer " + o_.token) {
    status = 401;
  } else if (!plans_.empty() && plans_.front().refuse != 0) {
    status = plans_.front().refuse;
    plans_.pop_front();
  }
  if (status) {
    ++refusals_;
    cv_.notify_all();
  }
  return status;
}

void FakeHub::serve(std::unique_ptr<net::WebSocket> owned) {
  // Shared, so that Send, Close or Drop on a test thread can keep the socket alive while this loop
  // is ending.
  std::shared_ptr<net::WebSocket> ws(std::move(owned));
  int n;
  HubPlan plan;
  {
    std::lock_guard lock(mu_);
    n = ++connections_;
    // Connection n keeps its close at index n - 1. The slot stays empty until a close is recorded,
    // which lets MachineClose tell "none yet" from a real code.
    closes_.resize(static_cast<size_t>(n));
    plan = nextPlan();
    current_ = ws;
    cv_.notify_all();
  }
  auto record = [&](const std::string& text) {
    std::lock_guard lock(mu_);
    frames_.push_back(parse(n, text));
    cv_.notify_all();
  };
  auto closeWith = [&](int code, const std::string& reason) {
    ScopedContext c(WithTimeout(Context::Background(), kCloseWait));
    (void)ws->Close(c, code, reason);
  };
  int read = 0;
  bool welcomed = false;
  for (;;) {
    Result<net::Message> m = ws->Read(Context::Background());
    if (!m) {
      // Prefers the close the peer sent; failing that, it takes whatever close the read error
      // carries. If neither exists, as may happen after a plain drop, the slot stays empty.
      std::optional<net::CloseInfo> c = ws->PeerClose();
      if (!c) c = net::ClosedWith(m.error());
      std::lock_guard lock(mu_);
      if (c) closes_[static_cast<size_t>(n - 1)] = std::make_pair(c->code, c->reason);
      cv_.notify_all();
      break;
    }
    record(m->data);
    // The first message is taken as the hello whatever its type. read is 0 again for the message
    // after it, so welcomed is what prevents a second answer.
    if (read == 0 && !welcomed) {
      welcomed = true;
      if (plan.answer == HubPlan::Answer::kClose) {
        closeWith(plan.close_code, plan.close_reason);
        break;
      }
      if (plan.answer == HubPlan::Answer::kFrame) (void)Send(plan.frame);
      if (plan.answer == HubPlan::Answer::kWelcome) {
        std::string user = plan.welcome_user.empty() ? o_.user_id : plan.welcome_user;
        std::string data = "{\"machine_id\":" + quoted(o_.machine_id) + ",\"user_id\":" + quoted(user);
        if (!plan.welcome_extra.empty()) data += "," + plan.welcome_extra;
        data += "}";
        (void)ws->WriteText(Context::Background(), R"({"type":"welcome","data":)" + data + "}");
      }
      read = -1;  // the hello does not count
    }
    ++read;
    // With drop_after = 2, the hello leaves read at 0, the next two messages make it 1 and 2, and
    // the connection drops on the second. That frame has already been recorded.
    if (plan.drop_after > 0 && read >= plan.drop_after) {
      ws->Abort();
      break;
    }
    // Equality makes the pause happen once per connection, since read only grows afterwards. A
    // ResumeReading that came early is remembered in resume_ and lets the wait pass at once; the
    // flag is then cleared for the next pause.
    if (plan.stop_reading_after > 0 && read == plan.stop_reading_after) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return resume_ || stopping_; });
      resume_ = false;
      if (stopping_) break;
    }
  }
  std::lock_guard lock(mu_);
  // A newer connection may have taken over current_ meanwhile, and it must not be cleared by the
  // old one ending.
  if (current_ == ws) current_.reset();
  cv_.notify_all();
}

std::shared_ptr<net::WebSocket> FakeHub::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status FakeHub::Send(const std::string& text) {
  std::shared_ptr<net::WebSocket> ws = current();
  if (!ws) return Failf("fakehub: no connection");
  ScopedContext c(WithTimeout(Context::Background(), seconds(10)));
  return ws->WriteText(c, text);
}

Status FakeHub::SendFrame(const std::string& type, const std::string& thread_id, const std::string& data,
                          const std::string& id, std::optional<std::string> user_id) {
  // Leaving user_id out means the paired person, while an explicit empty string is sent as empty.
  link::Frame f{type, id, thread_id, user_id.value_or(o_.user_id), RawJson{data}};
  return Send(link::FrameText(f));
}

void FakeHub::Close(int code, const std::string& reason) {
  std::shared_ptr<net::WebSocket> ws = current();
  if (!ws) return;
  ScopedContext c(WithTimeout(Context::Background(), kCloseWait));
  (void)ws->Close(c, code, reason);
}

void FakeHub::Drop() {
  std::shared_ptr<net::WebSocket> ws = current();
  if (ws) ws->Abort();
}

void FakeHub::ResumeReading() {
  std::lock_guard lock(mu_);
  resume_ = true;
  cv_.notify_all();
}

// Reads Linux's socket tables and adds up the receive queues of established sockets on the hub's
// port. This covers all connections to the server, not just the current websocket.
size_t FakeHub::UnreadBytes() const {
  size_t total = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // established only
      // Ports are in hex: a local address ending in ":1F90" is port 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != server_->Port()) continue;
      // The field is transmit queue, colon, receive queue, both in hex, so "00000000:0000001A"
      // adds 26 bytes.
      size_t q = queues.find(':');
      if (q != std::string::npos) total += std::stoul(queues.substr(q + 1), nullptr, 16);
    }
  }
  return total;
}

int FakeHub::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeHub::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

std::optional<std::pair<int, std::string>> FakeHub::MachineClose(int conn) const {
  std::lock_guard lock(mu_);
  // Connections count from 1; numbers outside those accepted so far give nullopt, as does a
  // connection without a recorded close.
  if (conn < 1 || static_cast<size_t>(conn) > closes_.size()) return std::nullopt;
  return closes_[static_cast<size_t>(conn - 1)];
}

std::vector<HubFrame> FakeHub::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<HubFrame> FakeHub::FramesOfType(const std::string& type) const {
  std::vector<HubFrame> out;
  // Frames returns a copy that lives as long as the loop, so moving elements out of it leaves the
  // hub's own record intact.
  for (HubFrame& f : Frames()) {
    if (f.type == type) out.push_back(std::move(f));
  }
  return out;
}

// The predicate runs with mu_ held, so it may read the fields directly but must not call a method
// that locks mu_, such as Frames. At the limit the result is the predicate's last value.
template <typename Pred>
bool FakeHub::waitLocked(Duration limit, Pred pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

bool FakeHub::WaitFrames(const std::function<bool(const std::vector<HubFrame>&)>& pred,
                         Duration limit) const {
  return waitLocked(limit, [&] { return pred(frames_); });
}

bool FakeHub::WaitFrame(const std::string& type, Duration limit) const {
  return WaitFrames(
      [&](const std::vector<HubFrame>& fs) {
        for (const HubFrame& f : fs) {
          if (f.type == type) return true;
        }
        return false;
      },
      limit);
}

bool FakeHub::WaitConnections(int n, Duration limit) const {
  // Counts from the hub's start, so a test waiting for a reconnect passes the total, 2 for the
  // second connection.
  return waitLocked(limit, [&] { return connections_ >= n; });
}

bool FakeHub::WaitRefusals(int n, Duration limit) const {
  return waitLocked(limit, [&] { return refusals_ >= n; });
}

}  // namespace varnel::testing
