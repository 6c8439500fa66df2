// Internal to net: a server's connections served on event loops, one
// thread each, with no thread of their own. A connection stays on the loop
// that accepted it; each request's header is read there and shown to the
// loop-run front handler (LoopHandler), which answers it there, forwards it
// there (loop_forward.cc), or leaves it, and then the connection moves to a
// worker thread of the server's for good (LoopHost::ToWorker).
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/net/forward.h"
#include "internal/net/http_write.h"
#include "internal/net/io.h"
#include "internal/net/kept_conns.h"
#include "internal/net/parser.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/send_queue.h"
#include "internal/net/server.h"

namespace varnel::net::detail {

using tcp = asio::ip::tcp;
using ExchangeParser = BoundedParser<true, boost::beast::http::buffer_body>;
using LoopClock = std::chrono::steady_clock;

// What the loops need of the server whose connections they serve. Each
// connection is known to it by its record (`rec`, the server's own type).
class LoopHost {
 public:
  // The connection waits for a request after its first (idle) or serves
  // one; false when the server stops and an idle connection is to end.
  virtual bool SetIdle(const std::shared_ptr<void>& rec, bool idle) = 0;
  // How a shutdown ends the connection from any thread.
  virtual void SetAbort(const std::shared_ptr<void>& rec, std::function<void()> abort) = 0;
  // The connection has ended.
  virtual void Done(const std::shared_ptr<void>& rec) = 0;
  // The head and buffered bytes of a request the loop handler left: the
  // connection's socket (`fd`, taken off the loop) goes to a worker, which
  // serves that request and the connection's next ones.
  virtual void ToWorker(const std::shared_ptr<void>& rec, int fd, tcp protocol, boost::beast::flat_buffer buf,
                        std::unique_ptr<ExchangeParser> p, ServerRequest req) = 0;
  // The request of a head, without its remote address; 0, or the status
  // the server answers a head it refuses with (400, 501) before it ends
  // the connection.
  virtual int MakeRequest(const ExchangeParser& p, ServerRequest& req) = 0;

 protected:
  ~LoopHost() = default;
};

// Bounds a wait on a loop with one timer that is set once and left
// pending (as the worker's WaitWatch does): a limit that is armed again
// and again costs no timer system call each time. A member of the object
// that owns it (`owner` of Arm), which the timer's handler checks first.
// A watch of writes to a client's socket (`fd` given) looks at its send
// queue while a write waits, and starts the limit again each time the
// reader took something (SendLooks).
class LoopWatch {
 public:
  explicit LoopWatch(asio::io_context& ioc, int fd = -1) : timer_(ioc), fd_(fd), looks_(fd >= 0) {}
  // From now on, `expire` runs on the loop once `limit` passes, unless
  // disarmed first.
  void Arm(const std::weak_ptr<void>& owner, Duration limit, std::function<void()> expire);
  void Disarm() { armed_ = false; }
  // Whether a limit passed while armed.
  bool Expired() const { return expired_; }
  void Stop() {
    armed_ = false;
    timer_.cancel();
  }

 private:
  void wait(const std::weak_ptr<void>& owner, LoopClock::duration in);

  asio::steady_timer timer_;
  const int fd_;  // the socket whose send queue is looked at, or -1
  SendLooks looks_;
  std::function<void()> expire_;
  Duration limit_{};
  LoopClock::time_point deadline_{};
  LoopClock::time_point due_{};  // of the pending timer
  uint64_t serial_ = 0;          // of the pending timer; older ones are void
  bool armed_ = false;
  bool pending_ = false;
  bool expired_ = false;
};

// A kept connection to an upstream, of one loop.
struct LoopUp {
  explicit LoopUp(tcp::socket sock) : s(std::move(sock)) { BoundReadBuffer(buf); }
  tcp::socket s;
  boost::beast::flat_buffer buf;
  LoopClock::time_point since{};    // idle since, while kept
  LoopClock::time_point expires{};  // when it goes, while kept
};

class LoopServer;
struct ParsedUpstream;

// What a loop keeps of a proxy's upstreams is found by the proxy and a
// text of the request's (LoopKey), which needs no string made.
using LoopKey = std::pair<const void*, std::string_view>;
struct LoopKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return LoopKey(a.first, a.second) < LoopKey(b.first, b.second);
  }
};
template <typename T>
using LoopKeyed = std::map<std::pair<const void*, std::string>, T, LoopKeyLess>;

// One event loop and the loop's own state, touched by its thread alone.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  // Kept upstream connections, by proxy and upstream key, and the timer
  // that looks at them while there are any (kept_conns.h).
  LoopKeyed<std::vector<std::unique_ptr<LoopUp>>> idle;
  asio::steady_timer kept_look{ioc};
  bool looking = false;
  Duration look_step = kKeptLookEvery;
  // The upstreams parsed, by proxy and address as the Forwarding gave it:
  // the loop's own copies, so a request takes no lock to find its upstream
  // and shares no count with the other loops.
  LoopKeyed<std::shared_ptr<const ParsedUpstream>> upstreams;

  // A kept connection to `key` that is neither stale nor out of step.
  std::unique_ptr<LoopUp> Take(const LoopKey& key, Duration idle_time);
  // Keeps `up` for up to `idle_time`, or until its upstream closes it.
  void Put(const LoopKey& key, std::unique_ptr<LoopUp> up, size_t max_idle, Duration idle_time);

 private:
  void lookLater();
  // Lets go of the kept connections idle past their time, or whose
  // upstream ended them or sent unasked.
  void lookAtKept();
};

// One client connection on its loop.
struct LoopConn : std::enable_shared_from_this<LoopConn> {
  LoopConn(LoopServer& srv, Loop& l, tcp::socket sock, std::shared_ptr<void> record,
           const ServerOptions& options);
  // Ends everything the connection has open: on its loop only.
  void CloseAll();
  // Whether the client has hung up, looked at without reading.
  bool ClientGone();

  LoopServer& server;
  Loop& loop;
  tcp::socket s;
  boost::beast::flat_buffer buf;
  const std::shared_ptr<void> rec;
  std::string remote;
  const Duration header_timeout;
  const Duration body_timeout;
  const Duration send_timeout;
  LoopWatch header_watch;
  LoopWatch body_watch;
  LoopWatch up_watch;    // dialling an upstream
  LoopWatch send_watch;  // each write to the client (LoopSend)
  // The upstream in use by the request now, ended with the connection.
  tcp::socket* up = nullptr;
  std::unique_ptr<ForwardPieces> pieces;  // once it forwarded a request
  // What the write of a piece sends (loop_forward.cc), and its chunk size.
  std::optional<Gathered> gathered;
  std::array<char, 20> chunk_size{};
  // The room of the last forwarded request's heads (its own and its
  // answer's) and of an answer's held body, for the next (loop_forward.cc).
  std::array<std::string, 2> heads;
  std::string held;
  bool closed = false;
};

// The loops of one server.
class LoopServer {
 public:
  // Up to `loops` loops with their threads: fewer when some cannot be had
  // now, the refusal when not even one can.
  static Acquired<std::unique_ptr<LoopServer>> Start(int loops, LoopHost& host, LoopHandler handler,
                                                     const ServerOptions& options);
  // Stops the loops and joins their threads, after the blocking work they
  // handed over; connections still on them are dropped.
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // The loop of the next connection, in turn, for its socket's accept.
  size_t Next();
  asio::io_context& Context(size_t loop) { return loops_[loop]->ioc; }
  // Serves a connection accepted on loop `loop`'s context.
  void Adopt(size_t loop, tcp::socket sock, std::shared_ptr<void> rec);

  // On a loop: runs fn (which may block) on a thread off the loops, after
  // the work handed over before it, and resumes once it has returned.
  asio::awaitable<void> OffLoop(std::function<void()> fn);

 private:
  LoopServer(LoopHost& host, LoopHandler handler, const ServerOptions& options)
      : host_(host), handler_(std::move(handler)), options_(options) {}
  asio::awaitable<void> serve(std::shared_ptr<LoopConn> c);
  // Starts the worker that runs the handed-over work, on ex's loop.
  void startBlocking(const asio::any_io_executor& ex);
  void runBlocking() VARNEL_EXCLUDES(mu_);

  LoopHost& host_;
  const LoopHandler handler_;
  const ServerOptions options_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};

  // The work handed off the loops, run in order by one worker at a time.
  Mutex mu_;
  std::deque<std::function<void()>> blocking_ VARNEL_GUARDED_BY(mu_);
  bool running_ VARNEL_GUARDED_BY(mu_) = false;
  Workers workers_;
};

// Writes all of `buffers` (at most eight) to the client, as one write when
// the socket takes it all: a write during which the client takes nothing
// for the send time-out (its socket's send queue does not shrink) ends the
// connection (CloseAll) and fails with timed_out. A slow reader is not
// cut, at any rate, one that does not read is.
asio::awaitable<error_code> LoopSend(LoopConn& c, std::span<const asio::const_buffer> buffers);

// Answers a request on the loop with a whole response; true when the
// connection may go on (`keep` and the write went out).
asio::awaitable<bool> LoopRespond(LoopConn& c, const ServerResponse& resp, bool keep);

// Forwards the request whose head `p` holds and streams the answer back,
// as Forward (forward.h) does on a worker; true when the client's
// connection may serve another request.
asio::awaitable<bool> LoopForward(LoopConn& c, ExchangeParser& p, const ServerRequest& head,
                                  ReverseProxy::Impl& proxy, Forwarding& f);

}  // namespace varnel::net::detail
