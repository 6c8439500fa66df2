/*
 * Tries one MCP server from start to finish. testMCPServer fills the references in the record,
 * picks a Conn by its type, lets mcpTools run the handshake and tool listing over it, and words a
 * failure through mcpSentence. The three connections differ in how bytes travel but share rpcBody
 * to write a message, parseMessage to read one and answerTo to match it with its request. The
 * stdio and SSE connections read on background threads that feed a bounded queue, so their
 * destructors must release and join those threads; the HTTP connection reads on the caller's
 * thread.
 */
#include "internal/mcp/client.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/env.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"
#include "internal/link/secrets.h"
#include "internal/mcp/vars.h"
#include "internal/net/http.h"

namespace varnel::mcp {

namespace {

constexpr size_t kAnswerLimit = 8 << 20;
constexpr size_t kDiscardLimit = 1 << 20;
constexpr size_t kTailLimit = 2048;
constexpr int kMaxPages = 10;

// What a received line or event holds, when it is a JSON object.
struct RpcMessage {
  std::string id;  // raw JSON text; "" when absent
  std::string method;
  std::string result;  // raw JSON text
  bool has_error = false;
  std::string error_message;
};

// Gives nullopt for text that is not JSON, not an object, or has a checked member of the wrong
// type, so callers can skip noise such as a log line on standard output. An "error" of null counts
// as no error.
std::optional<RpcMessage> parseMessage(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::object& o = v.as_object();
  RpcMessage m;
  // Kept as serialized JSON so that types stay distinct: the number 1 becomes 1, while the string
  // "1" keeps its quotes and so does not match request 1 in answerTo.
  if (const auto* id = o.if_contains("id")) m.id = boost::json::serialize(*id);
  if (const auto* method = o.if_contains("method")) {
    if (!method->is_string()) return std::nullopt;
    m.method = std::string(method->as_string());
  }
  if (const auto* result = o.if_contains("result")) m.result = boost::json::serialize(*result);
  if (const auto* err = o.if_contains("error")) {
    if (!err->is_object() && !err->is_null()) return std::nullopt;
    if (err->is_object()) {
      m.has_error = true;
      if (const auto* msg = err->as_object().if_contains("message")) {
        if (!msg->is_string()) return std::nullopt;
        m.error_message = std::string(msg->as_string());
      }
    }
  }
  return m;
}

// The answer to request `id` when `m` is one: its result, or its error.
std::optional<Result<std::string>> answerTo(const RpcMessage& m, int64_t id) {
  // A message with a method is the server's own request or notification, even if its id equals
  // ours.
  if (!m.method.empty() || m.id != std::to_string(id)) return std::nullopt;
  if (m.has_error) {
    std::string why(TrimUnicodeSpace(m.error_message));
    return Result<std::string>(
        Failf("the server refused the request ({})", why.empty() ? "no reason given" : why));
  }
  // A reply with neither result nor error gives "" here; initialize accepts that, but mcpTools
  // cannot parse it as a tool list.
  return Result<std::string>(m.result);
}

// `params` must already be JSON text, since it is pasted in as it stands. Without an id the
// message is a notification and gets no reply. Id 2, "tools/list" and empty params give
// {"jsonrpc":"2.0","id":2,"method":"tools/list"}.
std::string rpcBody(std::optional<int64_t> id, std::string_view method, std::string_view params) {
  std::string body = R"({"jsonrpc":"2.0")";
  if (id) body += fmt::format(R"(,"id":{})", *id);
  body += R"(,"method":)" + boost::json::serialize(boost::json::string(method));
  if (!params.empty()) body += fmt::format(R"(,"params":{})", params);
  return body + "}";
}

Status statusError(int status) {
  if (status >= 200 && status <= 299) return OkStatus();
  if (status == 401 || status == 403) return Failf("the server did not accept the sign-in ({})", status);
  if (status == 404) return Failf("the server has nothing at this address (404)");
  std::string reason = net::ReasonPhrase(status);
  if (reason.empty()) return Failf("the server answered {}", status);
  return Failf("the server answered {} {}", status, reason);
}

// A web address the client can post to: http or https with a host.
std::optional<boost::urls::url> webAddress(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  std::string scheme(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->host().empty()) return std::nullopt;
  return boost::urls::url(*u);
}

// Fills in the scheme's default so that an https address without a port compares equal to one that
// names 443 in SseConn::dial.
std::string portOf(const boost::urls::url_view& u) {
  if (u.has_port()) return std::string(u.port());
  return u.scheme() == "https" ? "443" : "80";
}

// An open way to one server. request() gives the raw JSON text of the result; notify() waits for
// no reply message. Calls must come one at a time: the id counters are plain integers, and a
// request discards replies with other ids.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<std::string> request(const Context& ctx, std::string_view method,
                                      std::string_view params) = 0;
  virtual Status notify(const Context& ctx, std::string_view method) = 0;
};

// Reads `fd` until its end or until `stop`, giving each piece to `take`.
void pump(int fd, const std::atomic<bool>& stop, const std::function<void(std::string_view)>& take) {
  char buf[16 << 10];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop look at `stop` again. A descendant that left the killed
    // group could still hold the pipe open, and without the timeout the destructor's join would
    // wait for it.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    take(std::string_view(buf, static_cast<size_t>(got)));
  }
}

// Runs the server as a child process and speaks one JSON message per line over its standard input
// and output. One thread splits the output into lines_, the other keeps the end of standard error
// for stopped().
class StdioConn : public Conn {
 public:
  static Result<std::unique_ptr<Conn>> dial(const Context& ctx, const link::MCPServer& s, const Lookup& look,
                                            const TestOptions& o) {
    std::string command = fillMCPVars(s.command, look);
    if (command.empty()) return Failf("this server has no command to start");
    ProcessOptions po;
    po.argv.push_back(command);
    for (const std::string& a : s.args) po.argv.push_back(fillMCPVars(a, look));
    std::vector<std::string> env = o.env.empty() ? Environ() : o.env;
    if (std::optional<link::Secrets> extra = link::DeliverableSecrets(fillMCPMap(s.env, look))) {
      for (const auto& [k, v] : *extra) env.push_back(k + "=" + v);
    }
    po.env = std::move(env);
    // A session of its own gives the child its own process group, so KillGroup also reaches
    // helpers it started there, and not this process.
    po.group = ProcessGroup::kNewSession;
    po.pipe_stdin = po.pipe_stdout = po.pipe_stderr = true;
    po.clock = o.clock;
    po.wait_delay = seconds(1);
    Result<std::unique_ptr<Process>> p = Process::Start(ctx, std::move(po));
    if (!p) {
      if (p.error().message().find("pipe") != std::string::npos)
        return Failf("the command could not be started");
      return Failf("the command {} could not be started", Quote(command));
    }
    auto c = std::unique_ptr<StdioConn>(new StdioConn(std::move(*p)));
    try {
      // The threads use the raw pointer, which stays valid when the unique_ptr moves because the
      // object itself does not. If the second thread cannot start, `c` is destroyed on return and
      // its destructor joins the first.
      c->out_ = std::thread([raw = c.get()] { raw->readOut(); });
      c->err_ = std::thread([raw = c.get()] { raw->readErr(); });
    } catch (const std::system_error&) {
      return Failf("the command could not be started");
    }
    return std::unique_ptr<Conn>(std::move(c));
  }

  // Order matters. readOut may be waiting in Push on a full queue under a context that never ends,
  // so lines_ is closed before the joins; stop_ is set before them for a reader still in pump. The
  // joins come before proc_ is destroyed because the threads read its descriptors.
  ~StdioConn() override {
    proc_->CloseStdin();
    proc_->KillGroup();
    stop_ = true;
    lines_.Close();
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    (void)proc_->Wait();  // the group is killed; only reaping is left
  }

  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view params) override {
    int64_t id = ++id_;
    if (!proc_->WriteStdin(rpcBody(id, method, params) + "\n")) return stopped(ctx);
    while (true) {
      // Pop fails when ctx ends or when readOut has closed the queue at the end of the output;
      // ctx.Done() tells the two apart.
      Result<std::string> line = lines_.Pop(ctx);
      if (!line) {
        if (ctx.Done()) return Fail(line.error());
        return stopped(ctx);
      }
      std::optional<RpcMessage> m = parseMessage(*line);
      if (!m) continue;
      if (auto answer = answerTo(*m, id)) return std::move(*answer);
    }
  }

  Status notify(const Context& ctx, std::string_view method) override {
    if (!proc_->WriteStdin(rpcBody(std::nullopt, method, "") + "\n")) return Fail(stopped(ctx).error());
    return OkStatus();
  }

 private:
  explicit StdioConn(std::unique_ptr<Process> p) : proc_(std::move(p)) {}

  void readOut() {
    std::string partial;
    pump(proc_->StdoutFd(), stop_, [&](std::string_view piece) {
      partial += piece;
      size_t start = 0;
      // Takes each complete line and keeps the rest for the next piece: "{a}\n{b" pushes "{a}" and
      // leaves "{b".
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        (void)lines_.Push(Context::Background(),
                          partial.substr(start, nl - start));  // fails only once closed
      }
      partial.erase(0, start);
    });
    if (!partial.empty()) (void)lines_.Push(Context::Background(), partial);  // fails only once closed
    lines_.Close();
  }

  void readErr() {
    pump(proc_->StderrFd(), stop_, [&](std::string_view piece) {
      MutexLock lock(mu_);
      tail_ += piece;
      // Drops the oldest bytes: 2000 held plus 100 new is 2100, so the first 52 go.
      if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
    });
    err_done_.Close();
  }

  // The command's end, with the last line it wrote to its standard error.
  Result<std::string> stopped(const Context& ctx) {
    // Its last words may still be on their way through the other pipe.
    ScopedContext grace(WithTimeout(ctx, seconds(1), proc_->TimingClock()));
    (void)WaitAny(grace, {&err_done_});  // a timeout only means no more is coming
    // Asks the caller's ctx, not `grace`: the grace running out is normal, while an ended ctx must
    // keep its own error.
    if (ctx.Done()) return Fail(ctx.Err().error());
    std::string last;
    {
      // readErr may still be appending if the grace ran out. `t` is a view into tail_, so `last`
      // is copied before the lock is released.
      MutexLock lock(mu_);
      std::string_view t = TrimUnicodeSpace(tail_);
      // Trimming first stops a final newline from yielding an empty line: "starting\nboom\n" gives
      // "boom".
      size_t nl = t.rfind('\n');
      last = std::string(TrimUnicodeSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
    }
    if (last.size() > 200) last.resize(200);
    if (last.empty()) return Failf("the command stopped before it answered");
    return Failf("the command stopped before it answered (it said: {})", last);
  }

  std::unique_ptr<Process> proc_;
  Queue<std::string> lines_{64};
  std::atomic<bool> stop_{false};
  Latch err_done_;
  Mutex mu_;
  std::string tail_ VARNEL_GUARDED_BY(mu_);
  std::thread out_, err_;
  int64_t id_ = 0;
};

net::HttpClient client() {
  // The test's deadline bounds every exchange; no redirect is followed, so
  // the configured headers reach no other host.
  return net::HttpClient(net::HttpClientOptions{.timeout = hours(24), .follow_redirects = false});
}

// Sends `req` under the test's deadline; an answer outside 200 to 299 is
// its error.
Result<std::unique_ptr<net::HttpStream>> exchange(const Context& ctx, const net::HttpRequest& req) {
  Result<std::unique_ptr<net::HttpStream>> s = client().Open(ctx, req);
  if (!s) {
    if (ctx.Done()) return Fail(s.error());
    return Failf("the server could not be reached");
  }
  TRY(statusError((*s)->status()));
  return s;
}

// An empty piece marks the end. A longer body is cut at `limit` without an error; a JSON answer
// cut inside its object then fails in parseMessage.
Result<std::string> readUpTo(net::HttpStream& s, size_t limit) {
  std::string body;
  while (body.size() < limit) {
    std::string piece = TRY(s.Read());
    if (piece.empty()) break;
    body += piece;
  }
  if (body.size() > limit) body.resize(limit);
  return body;
}

// Sends each message as a POST of its own and reads the reply from that POST's response. The
// constructor opens nothing, so an unreachable server first shows up in initialize.
class HttpConn : public Conn {
 public:
  HttpConn(std::string url, net::Headers headers) : url_(std::move(url)), headers_(std::move(headers)) {}

  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view params) override {
    int64_t id = ++id_;
    std::unique_ptr<net::HttpStream> s = TRY(post(ctx, rpcBody(id, method, params)));
    if (std::string sid = net::HeaderValue(s->headers(), "Mcp-Session-Id"); !sid.empty()) session_ = sid;
    if (net::HeaderValue(s->headers(), "Content-Type").starts_with("text/event-stream")) {
      size_t total = 0;
      SseReader events(
          [&]() -> Result<std::string> {
            // The limit counts the whole stream, and reaching it looks to SseReader like the end.
            // With 5 bytes left, a piece of 9 is cut to 5 and the next call returns "".
            if (total >= kAnswerLimit) return std::string();
            std::string piece = TRY(s->Read());
            if (piece.size() > kAnswerLimit - total) piece.resize(kAnswerLimit - total);
            total += piece.size();
            return piece;
          },
          kAnswerLimit);
      while (true) {
        Result<std::optional<SseEvent>> ev = events.next();
        if (!ev) {
          if (ctx.Done()) return Fail(ev.error());
          return Failf("the server's answer ended without a reply");
        }
        if (!*ev) return Failf("the server's answer ended without a reply");
        std::optional<RpcMessage> m = parseMessage((*ev)->data);
        if (!m) continue;
        if (auto answer = answerTo(*m, id)) return std::move(*answer);
      }
    }
    Result<std::string> body = readUpTo(*s, kAnswerLimit);
    if (!body) {
      if (ctx.Done()) return Fail(body.error());
      return Failf("the server's answer could not be read");
    }
    // Unlike a stream, a plain body is taken as one message, so nothing is skipped: anything but
    // the reply is a failure.
    std::optional<RpcMessage> m = parseMessage(*body);
    if (!m) return Failf("the server's answer is not an MCP message");
    std::optional<Result<std::string>> answer = answerTo(*m, id);
    if (!answer) return Failf("the server's answer is not a reply to the request");
    return std::move(*answer);
  }

  Status notify(const Context& ctx, std::string_view method) override {
    std::unique_ptr<net::HttpStream> s = TRY(post(ctx, rpcBody(std::nullopt, method, "")));
    (void)readUpTo(*s, kDiscardLimit);  // what it says does not matter
    return OkStatus();
  }

 private:
  Result<std::unique_ptr<net::HttpStream>> post(const Context& ctx, std::string body) {
    net::HttpRequest req{.method = "POST", .url = url_, .body = std::move(body)};
    net::SetHeader(req.headers, "Content-Type", "application/json");
    net::SetHeader(req.headers, "Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : headers_) net::SetHeader(req.headers, k, v);
    // No session is known until initialize has been answered, so that first post goes out without
    // either header.
    if (!session_.empty()) {
      net::SetHeader(req.headers, "Mcp-Session-Id", session_);
      net::SetHeader(req.headers, "MCP-Protocol-Version", "2025-06-18");
    }
    return exchange(ctx, req);
  }

  std::string url_;
  net::Headers headers_;
  std::string session_;
  int64_t id_ = 0;
};

// Uses two channels: one long GET stream carries the server's messages, while each request is a
// separate POST whose response body is dropped. The POST address is known once the stream sends an
// "endpoint" event, so dial() waits for it before handing out the connection.
class SseConn : public Conn {
 public:
  static Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string url, net::Headers headers) {
    std::optional<boost::urls::url> base = webAddress(url);
    if (!base) return Failf("the address is not a web address");
    net::HttpRequest req{.method = "GET", .url = url};
    net::SetHeader(req.headers, "Accept", "text/event-stream");
    for (const auto& [k, v] : headers) net::SetHeader(req.headers, k, v);
    Result<std::unique_ptr<net::HttpStream>> s = exchange(ctx, req);
    if (!s) return Fail(s.error());
    auto c = std::unique_ptr<SseConn>(new SseConn(std::move(headers), std::move(*s)));
    try {
      c->reader_ = std::thread([raw = c.get()] { raw->read(); });
    } catch (const std::system_error&) {
      return Failf("the server could not be reached");
    }
    while (true) {
      Result<SseEvent> ev = c->events_.Pop(ctx);
      if (!ev) {
        if (ctx.Done()) return Fail(ev.error());
        return Failf("the server closed the stream before it said where to send requests");
      }
      if (ev->name != "endpoint") continue;
      // The address may be relative: "/m?s=1" takes its scheme, host and port from the stream's
      // own address.
      auto ref = boost::urls::parse_uri_reference(TrimUnicodeSpace(ev->data));
      boost::urls::url to;
      if (!ref || !boost::urls::resolve(*base, *ref, to))
        return Failf("the server named an address that is not one");
      // The configured headers (often a token) go only where the stream came from.
      if (to.scheme() != base->scheme() || to.host() != base->host() || portOf(to) != portOf(*base)) {
        return Failf("the server named an address that is not its own");
      }
      c->post_url_ = std::string(to.buffer());
      return std::unique_ptr<Conn>(std::move(c));
    }
  }

  // The reader may be waiting in Read or in a Push on a full queue, so both are closed before the
  // join, which could otherwise hang.
  ~SseConn() override {
    stream_->Close();
    events_.Close();
    if (reader_.joinable()) reader_.join();
  }

  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view params) override {
    int64_t id = ++id_;
    // The reply can reach the stream before this POST has finished; it then waits in events_, so
    // sending before popping loses nothing.
    TRY(send(ctx, rpcBody(id, method, params)));
    while (true) {
      Result<SseEvent> ev = events_.Pop(ctx);
      if (!ev) {
        if (ctx.Done()) return Fail(ev.error());
        return Failf("the server closed the stream before it replied");
      }
      std::optional<RpcMessage> m = parseMessage(ev->data);
      if (!m) continue;
      if (auto answer = answerTo(*m, id)) return std::move(*answer);
    }
  }

  Status notify(const Context& ctx, std::string_view method) override {
    return send(ctx, rpcBody(std::nullopt, method, ""));
  }

 private:
  SseConn(net::Headers headers, std::unique_ptr<net::HttpStream> s)
      : headers_(std::move(headers)), stream_(std::move(s)) {}

  void read() {
    SseReader events([this] { return stream_->Read(); }, kAnswerLimit);
    while (true) {
      Result<std::optional<SseEvent>> ev = events.next();
      if (!ev || !*ev) break;
      if (!events_.Push(Context::Background(), std::move(**ev))) break;  // closed: the test is over
    }
    // Lets a waiting Pop fail, so dial() or request() reports that the server closed the stream.
    events_.Close();
  }

  Status send(const Context& ctx, std::string body) {
    net::HttpRequest req{.method = "POST", .url = post_url_, .body = std::move(body)};
    net::SetHeader(req.headers, "Content-Type", "application/json");
    for (const auto& [k, v] : headers_) net::SetHeader(req.headers, k, v);
    Result<std::unique_ptr<net::HttpStream>> s = exchange(ctx, req);
    if (!s) return Fail(s.error());
    (void)readUpTo(**s, kDiscardLimit);  // what it says does not matter
    return OkStatus();
  }

  std::string post_url_;
  net::Headers headers_;
  std::unique_ptr<net::HttpStream> stream_;
  Queue<SseEvent> events_{16};
  std::thread reader_;
  int64_t id_ = 0;
};

net::Headers headersOf(const std::map<std::string, std::string>& m) {
  net::Headers h;
  for (const auto& [k, v] : m) h.emplace_back(k, v);
  return h;
}

// The handshake and the tool names, at most ten pages of them.
Result<std::vector<std::string>> mcpTools(const Context& ctx, Conn& c) {
  // Must come first. The content of the result is not looked at; a refusal or a lost connection
  // ends the test here.
  TRY(c.request(
      ctx, "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"varnel","version":"1"}})"));
  TRY(c.notify(ctx, "notifications/initialized"));
  std::vector<std::string> names;
  std::string cursor;
  // A server that still hands out a cursor on the tenth page is no error; the names gathered so
  // far are the answer.
  for (int page = 0; page < kMaxPages; ++page) {
    std::string params =
        page == 0 ? "" : boost::json::serialize(boost::json::object{{"cursor", boost::json::string(cursor)}});
    std::string result = TRY(c.request(ctx, "tools/list", params));
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(result, ec);
    auto unreadable = [] { return Failf("the server's list of tools could not be read"); };
    if (ec || !v.is_object()) return unreadable();
    const boost::json::object& o = v.as_object();
    if (const auto* tools = o.if_contains("tools"); tools != nullptr && !tools->is_null()) {
      if (!tools->is_array()) return unreadable();
      for (const auto& t : tools->as_array()) {
        if (!t.is_object()) return unreadable();
        const auto* name = t.as_object().if_contains("name");
        if (name != nullptr && !name->is_string() && !name->is_null()) return unreadable();
        // A tool with a missing or null name keeps its place as "".
        names.emplace_back(name != nullptr && name->is_string() ? std::string(name->as_string()) : "");
      }
    }
    // Cleared on each page so that an answer without nextCursor ends the loop instead of asking
    // for the same page again.
    cursor.clear();
    if (const auto* next = o.if_contains("nextCursor"); next != nullptr && !next->is_null()) {
      if (!next->is_string()) return unreadable();
      cursor = std::string(next->as_string());
    }
    if (cursor.empty()) break;
  }
  return names;
}

}  // namespace

// Works on buf_ from pos_ on. A line can span pieces ("data: /m" then "?s=1\r\n" gives "data:
// /m?s=1"), and one piece can hold several lines, which are handed out before more is read.
Result<std::optional<std::string>> SseReader::line() {
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return std::optional<std::string>(std::move(l));
    }
    if (ended_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      std::string l = buf_.substr(pos_);
      pos_ = buf_.size();
      return std::optional<std::string>(std::move(l));
    }
    // Tested before reading more, so a stream without newlines cannot grow the buffer without end.
    // With a limit of 1024, 1024 pending bytes still read on and 1025 fail.
    if (buf_.size() - pos_ > max_line_) return Failf("an event's line is too long");
    buf_.erase(0, pos_);
    pos_ = 0;
    std::string piece = TRY(read_());
    // "" ends the stream for good, so a ReadFunc must wait rather than return "" when it has
    // nothing yet.
    if (piece.empty()) {
      ended_ = true;
    } else {
      buf_ += piece;
    }
  }
}

// Collects fields until a blank line. has_data is kept apart from ev.data because an empty "data:"
// line still makes an event. At the end of the stream an event with data is given even without its
// blank line, while one with just a name is dropped.
Result<std::optional<SseEvent>> SseReader::next() {
  SseEvent ev;
  bool has_data = false;
  while (true) {
    std::optional<std::string> l = TRY(line());
    if (!l) {
      if (has_data) return std::optional<SseEvent>(std::move(ev));
      return std::optional<SseEvent>();
    }
    std::string_view s = *l;
    if (s.empty()) {
      if (has_data || !ev.name.empty()) return std::optional<SseEvent>(std::move(ev));
      continue;
    }
    if (s.starts_with(":")) continue;
    if (s.starts_with("event:")) {
      ev.name = std::string(TrimUnicodeSpace(s.substr(6)));
    } else if (s.starts_with("data:")) {
      std::string_view d = s.substr(5);
      // One space after the colon belongs to the format; further ones are data.
      if (d.starts_with(" ")) d.remove_prefix(1);
      if (has_data) ev.data += '\n';
      ev.data += d;
      has_data = true;
    }
  }
}

std::string mcpSentence(const Context& deadline, const Error& err, Duration limit) {
  // Asked before the error's text, since an operation cut off by the deadline may fail with some
  // other wording.
  if (deadline.Done()) {
    return fmt::format("The server did not answer within {} seconds.",
                       std::chrono::duration_cast<seconds>(limit).count());
  }
  std::string text(TrimUnicodeSpace(err.message()));
  if (text.empty()) return "The server could not be reached.";
  if (!text.ends_with(".")) text += ".";
  // The check for empty text above guarantees a first character. The cast matters because
  // std::toupper is undefined for negative values, which non-ASCII bytes can have as char.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

link::MCPTested testMCPServer(const Context& ctx, const link::MCPServer& s, const TestOptions& o) {
  const Clock& clock = o.clock != nullptr ? *o.clock : RealClock();
  ScopedContext deadline(WithTimeout(ctx, o.limit, clock));
  Lookup look = mcpVarsOf({}, o.env);
  Result<std::unique_ptr<Conn>> conn = Failf("This kind of MCP server is not known.");
  if (s.type == "http") {
    std::string url = fillMCPVars(s.url, look);
    if (webAddress(url)) {
      conn = std::unique_ptr<Conn>(std::make_unique<HttpConn>(url, headersOf(fillMCPMap(s.headers, look))));
    } else {
      conn = Failf("the address is not a web address");
    }
  } else if (s.type == "stdio") {
    conn = StdioConn::dial(deadline, s, look, o);
  } else if (s.type == "sse") {
    conn = SseConn::dial(deadline, fillMCPVars(s.url, look), headersOf(fillMCPMap(s.headers, look)));
  } else {
    return link::MCPTested{.error = "This kind of MCP server is not known."};
  }
  if (!conn) return link::MCPTested{.error = mcpSentence(deadline, conn.error(), o.limit)};
  Result<std::vector<std::string>> tools = mcpTools(deadline, **conn);
  // Worded before the connection is torn down: teardown takes time, and a deadline that ran out
  // during it would turn another failure into a timeout.
  std::string sentence = tools ? "" : mcpSentence(deadline, tools.error(), o.limit);
  conn->reset();  // the command's group, the stream and its reader end here
  if (!tools) return link::MCPTested{.error = sentence};
  return link::MCPTested{.ok = true, .tools = std::move(*tools)};
}

}  // namespace varnel::mcp
