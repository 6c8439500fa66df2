#include "internal/net/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <openssl/x509v3.h>
#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/text.h"
#include "internal/net/connect_each.h"

namespace varnel::net::detail {

namespace {

using tcp = asio::ip::tcp;

// Reads and writes straight on the stream S.
template <typename S>
class StreamOf : public StreamImpl {
 public:
  template <typename... Args>
  explicit StreamOf(Args&&... args) : s_(std::forward<Args>(args)...) {}
  void AsyncRead(asio::mutable_buffer b, ReadHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWrite(const WriteBuffers& b, ReadHandler h) override { s_.async_write_some(b, std::move(h)); }

 protected:
  S s_;
};

class TlsImpl final : public StreamOf<asio::ssl::stream<tcp::socket>> {
 public:
  // The TLS session holds its own reference to the context's OpenSSL state;
  // ctx_ keeps the rest alive as long as the stream.
  TlsImpl(std::shared_ptr<asio::ssl::context> ctx, tcp::socket s)
      : StreamOf(std::move(s), *ctx), ctx_(std::move(ctx)) {}
  void AsyncTeardown(boost::beast::role_type, DoneHandler h) override {
    // The websocket close handshake has ended the conversation; a TLS
    // close_notify exchange would only add a round trip a peer may never
    // answer.
    error_code ec;
    s_.lowest_layer().close(ec);
    CompleteSoon(s_.get_executor(), std::move(h));
  }
  tcp::socket& Socket() override { return s_.next_layer(); }
  asio::ssl::stream<tcp::socket>& Tls() { return s_; }
  bool Layered() const override { return true; }

  ssize_t ReadNow(asio::mutable_buffer b) override {
    // TLS's own read, with the socket made non-blocking for it alone: what
    // the socket holds goes into TLS, the records of TLS's own (a session
    // ticket) are taken there, and where the socket has nothing more the
    // read stops rather than waits. A record half come stays in TLS for
    // the next read.
    tcp::socket& sock = Socket();
    error_code ec;
    const bool was = sock.non_blocking();
    sock.non_blocking(true, ec);
    if (ec) {
      errno = EIO;
      return -1;
    }
    const size_t n = b.size() == 0 ? 0 : s_.read_some(b, ec);
    error_code ignored;
    sock.non_blocking(was, ignored);
    if (n > 0) return static_cast<ssize_t>(n);
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
      errno = EAGAIN;
      return -1;
    }
    // close_notify, or the end of the socket without it.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
    errno = ec.category() == asio::error::get_system_category() ? ec.value() : EIO;
    return -1;
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::shared_ptr<asio::ssl::context>> clientTlsContext() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
    ctx->set_default_verify_paths();
#ifdef __APPLE__
    // OpenSSL does not read the keychain's anchors; the system keeps a copy.
    if (std::getenv("SSL_CERT_FILE") == nullptr) {
      boost::system::error_code ignored;
      ctx->load_verify_file("/etc/ssl/cert.pem", ignored);
    }
#endif
    ctx->set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL passes over an anchors' file it could not open: with no
    // anchor loaded for want of descriptors every handshake would fail as
    // an untrusted certificate, which it is not.
    if (sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle()))) == 0) {
      if (error_code want = DescriptorsWanting()) return Fail(CodeError("tls: read the trust anchors", want));
    }
    return ctx;
  } catch (const std::exception& e) {
    return Failf("tls: cannot set up: {}", e.what());
  }
}

}  // namespace

bool EndedByPeer(const error_code& ec) {
  namespace http = boost::beast::http;
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

void NoDelay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

void AnyStream::Close() {
  if (!impl_) return;  // moved into a websocket
  impl_->closed.store(true);
  impl_->Close();
}

AnyStream::Peek AnyStream::PeekNow() {
  if (!impl_ || impl_->closed.load()) return Peek::kClosed;
  int fd = impl_->peek_fd.load();
  if (fd < 0) fd = impl_->Socket().native_handle();
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::kData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::kNothing;
  return Peek::kClosed;
}

void AnyStream::AsyncWaitRead(DoneHandler h) {
  if (!impl_) {
    asio::post(get_executor(), [h = std::move(h)]() mutable { std::move(h)(asio::error::bad_descriptor); });
    return;
  }
  impl_->Socket().async_wait(tcp::socket::wait_read, std::move(h));
}

void AnyStream::CancelWaitRead() {
  if (!impl_) return;
  error_code ignored;
  impl_->Socket().cancel(ignored);
}

ssize_t AnyStream::ReadNow(asio::mutable_buffer b) {
  if (!impl_ || impl_->closed.load()) {
    errno = EBADF;
    return -1;
  }
  return impl_->ReadNow(b);
}

KeptState AnyStream::LookKept() {
  if (!impl_ || impl_->closed.load()) return KeptState::kClosed;
  if (!impl_->Layered()) return LookAtKept(Fd());
  KeptState st = KeptState::kClosed;
  d_->Run([&] {
    char b;
    ssize_t n;
    do n = ReadNow(asio::buffer(&b, 1));
    while (n < 0 && errno == EINTR);
    if (n > 0) st = KeptState::kData;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) st = KeptState::kQuiet;
  });
  return st;
}

std::string AnyStream::RemoteAddr() {
  if (!impl_) return "";
  return impl_->RemoteAddr();
}

std::string StreamImpl::RemoteAddr() {
  error_code ec;
  auto ep = Socket().remote_endpoint(ec);
  if (ec) return "";
  return JoinHostPort(ep.address().to_string(), ep.port());
}

void AnyStream::countIn(asio::mutable_buffer b, size_t n) {
  if (!bounded_) return;
  if (n <= left_) {
    left_ -= n;
    return;
  }
  // Every bit set: reserved bits and opcode where a frame header is next;
  // a peer stuck in small frames is always there soon.
  std::memset(b.data(), 0xFF, std::min(n, b.size()));
  over_ = true;
  left_ = 0;
}

void AnyStream::WatchFrames(const Clock& clock, Duration message_time, size_t max_fragments, bool masked,
                            bool after_head) {
  watch_.on = true;
  watch_.in_head = after_head;
  watch_.clock = &clock;
  watch_.message_time = message_time;
  watch_.max_fragments = max_fragments;
  watch_.masked = masked;
}

void AnyStream::watchIn(asio::mutable_buffer b, size_t n) {
  const auto* p = static_cast<const unsigned char*>(b.data());
  Watch& w = watch_;
  for (size_t i = 0; i < n && w.over == Overrun::kNone;) {
    if (w.in_head) {
      // The upgrade's answer ends with an empty line; frames follow it,
      // maybe in the same read.
      static constexpr char kEnd[] = "\r\n\r\n";
      const char c = static_cast<char>(p[i++]);
      w.crlf = c == kEnd[w.crlf] ? w.crlf + 1 : (c == '\r' ? 1 : 0);
      if (w.crlf == 4) w.in_head = false;
      continue;
    }
    if (w.skip > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(w.skip, n - i));
      w.skip -= k;
      i += k;
      continue;
    }
    w.head[w.have++] = p[i++];
    if (w.have < 2) continue;
    const unsigned len7 = w.head[1] & 0x7F;
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((w.head[1] & 0x80) != 0 ? 4 : 0);
    if (w.have < need) continue;
    uint64_t len = len7;
    if (len7 == 126) len = uint64_t{w.head[2]} << 8 | w.head[3];
    if (len7 == 127) {
      len = 0;
      for (int k = 2; k < 10; ++k) len = len << 8 | w.head[k];
    }
    w.have = 0;
    w.skip = len;
    onFrame((w.head[0] & 0x80) != 0, w.head[0] & 0x0F);
  }
  if (w.over != Overrun::kNone && !over_) poison(b, n);
}

void AnyStream::onFrame(bool fin, unsigned opcode) {
  Watch& w = watch_;
  if (opcode >= 8) return;  // control frames may come between the pieces
  if (opcode != 0) {
    // A new message; the clock is read only when it comes in pieces.
    w.fragments = 1;
    if (!fin) w.started = w.clock->Now();
    return;
  }
  ++w.fragments;
  // Only a message read whole is bounded: a byte stream carried in
  // messages passes each piece on as it comes.
  if (!bounded_) return;
  if (w.fragments > w.max_fragments) {
    w.over = Overrun::kFragments;
  } else if (w.clock->Now() - w.started > w.message_time) {
    w.over = Overrun::kTime;
  }
  (void)fin;
}

void AnyStream::poison(asio::mutable_buffer b, size_t n) {
  // As countIn does past its bound: the websocket fails the connection,
  // with the code of this overrun instead of its own. Each pair of bytes is
  // a whole frame header with reserved bits set, so a frame boundary at any
  // even place of the read fails at once, however few bytes came.
  auto* p = static_cast<unsigned char*>(b.data());
  for (size_t i = 0; i < std::min(n, b.size()); ++i) p[i] = i % 2 == 0 ? 0xFF : 0x00;
  over_ = true;
  ReplaceClose(watch_.masked ? 8 : 4, watch_.masked,
               watch_.over == Overrun::kFragments ? uint16_t{1009} : uint16_t{1008});
}

void AnyStream::ReplaceClose(size_t size, bool masked, uint16_t code) {
  replace_size_ = size;
  size_t i = 0;
  close_frame_[i++] = 0x88;  // FIN, close
  close_frame_[i++] = static_cast<unsigned char>((masked ? 0x80 : 0x00) | 2);
  std::array<unsigned char, 4> key{};
  if (masked) {
    std::random_device rd;
    uint32_t k = rd();
    std::memcpy(key.data(), &k, key.size());
    for (unsigned char c : key) close_frame_[i++] = c;
  }
  close_frame_[i++] = static_cast<unsigned char>((code >> 8) ^ key[0]);
  close_frame_[i++] = static_cast<unsigned char>((code & 0xFF) ^ key[1]);
  close_len_ = i;
}

bool AnyStream::replacesClose(const WriteBuffers& b, size_t total) {
  if (replace_size_ == 0 || total != replace_size_ || b[0].size() == 0) return false;
  if (*static_cast<const unsigned char*>(b[0].data()) != 0x88) return false;
  replace_size_ = 0;
  return true;
}

namespace {
constexpr size_t kKeptCork = 16 << 10;
}  // namespace

void AnyStream::write(const WriteBuffers& b, size_t total, ReadHandler h) {
  if (flushing_) {
    held_.emplace(Held{b, total, std::move(h)});
    return;
  }
  if (replacesClose(b, total)) {
    const WriteBuffers close{asio::buffer(close_frame_.data(), close_len_)};
    if (corked_) return cork(close, total, std::move(h));
    // The peer is told it wrote all it asked for.
    impl_->AsyncWrite(close, ReadHandler([total, h = std::move(h)](error_code ec, size_t) mutable {
                        std::move(h)(ec, ec ? 0 : total);
                      }));
    return;
  }
  if (corked_) return cork(b, total, std::move(h));
  impl_->AsyncWrite(b, std::move(h));
}

void AnyStream::cork(const WriteBuffers& b, size_t total, ReadHandler h) {
  for (const asio::const_buffer& piece : b)
    cork_buf_.append(static_cast<const char*>(piece.data()), piece.size());
  // Completed from the queue, after the write that asked has returned.
  d_->Defer([total, h = std::move(h)]() mutable { std::move(h)(error_code{}, total); });
}

void AnyStream::Flush(ReadHandler h) {
  corked_ = false;
  flushing_ = true;
  flushFrom(0, std::move(h));
}

void AnyStream::flushFrom(size_t off, ReadHandler h) {
  if (off == cork_buf_.size()) {
    // A connection keeps no more than a small buffer between batches.
    if (cork_buf_.capacity() > kKeptCork) std::string().swap(cork_buf_);
    endFlush();
    d_->Defer([off, h = std::move(h)]() mutable { std::move(h)(error_code{}, off); });
    return;
  }
  impl_->AsyncWrite(WriteBuffers{asio::buffer(cork_buf_.data() + off, cork_buf_.size() - off)},
                    ReadHandler([this, off, h = std::move(h)](error_code ec, size_t n) mutable {
                      if (ec) {
                        endFlush();
                        return std::move(h)(ec, off + n);
                      }
                      flushFrom(off + n, std::move(h));
                    }));
}

void AnyStream::endFlush() {
  flushing_ = false;
  if (!held_) return;
  // Goes out after the gathered bytes; on a connection that failed it
  // fails as well.
  Held w = std::move(*held_);
  held_.reset();
  write(w.b, w.total, std::move(w.h));
}

void beast_close_socket(AnyStream& s) { s.Close(); }

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.Close();
  ec = {};
}

Result<Endpoint> ParseEndpoint(const std::string& url, std::string_view plain, std::string_view secure) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("invalid URL: {}", u.error().message());
  Endpoint ep;
  std::string scheme = lower(u->scheme());
  if (scheme == plain) {
    ep.tls = false;
  } else if (scheme == secure) {
    ep.tls = true;
  } else {
    return Failf("unsupported URL scheme {:?}", scheme);
  }
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      ep.host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      ep.host = u->host();
      break;
    default:
      return Fail(Error("invalid URL: no usable host"));
  }
  if (ep.host.empty()) return Fail(Error("invalid URL: no host"));
  for (char c : ep.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(Error("invalid URL: bad host"));
  ep.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string(ep.tls ? "443" : "80");
  ep.host_header = u->encoded_host_and_port();
  if (u->has_port() && u->port().empty()) ep.host_header.pop_back();  // "host:" as written
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  ep.target = path;
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  ep.shown = fmt::format("{}://{}{}", scheme, ep.host_header, path);
  return ep;
}

Result<AnyStream> Connect(const Context& ctx, const Endpoint& ep) {
  // Names are looked up on the shared loop (Asio gives every loop that looks
  // up names a thread of its own); the connection runs on a loop of its own.
  // Each loop's descriptors, like the socket's, may be refused: the dial
  // fails then, and its caller tries again as it would after any other.
  auto shared_or = Driver::Shared();
  if (!shared_or) return Fail(CodeError(fmt::format("dial {}", ep.shown), shared_or.error()));
  const std::shared_ptr<Driver> shared = std::move(*shared_or);
  auto d_or = Driver::New();
  if (!d_or) return Fail(CodeError(fmt::format("dial {}", ep.shown), d_or.error()));
  std::shared_ptr<Driver> d = std::move(*d_or);
  struct State {
    explicit State(Driver& shared_loop, Driver& conn_loop)
        : resolver(shared_loop.executor()), socket(conn_loop.executor()) {}
    tcp::resolver resolver;
    tcp::socket socket;
  };
  std::shared_ptr<State> st;
  if (error_code ec = Acquire([&] { st = std::make_shared<State>(*shared, *d); }))
    return Fail(CodeError(fmt::format("dial {}", ep.shown), ec));

  tcp::resolver::results_type found;
  OpResult r = Await(
      ctx, shared, [st] { st->resolver.cancel(); },
      [st, &ep, &found](OpHandler h) {
        st->resolver.async_resolve(
            ep.host, ep.port,
            [&found, h = std::move(h)](error_code ec, tcp::resolver::results_type res) mutable {
              found = std::move(res);
              h(ec);
            });
      });
  if (!r) {
    if (!r.ctx_ended) r.ec = LookupFailure(r.ec);
    return Fail(OpError(fmt::format("dial {}: lookup {}", ep.shown, ep.host), r, ctx));
  }

  r = Await(
      ctx, d,
      [st] {
        error_code ignored;
        st->socket.close(ignored);
      },
      [st, &found](OpHandler h) {
        AsyncConnectEach(st->socket, found, [h = std::move(h)](error_code ec) mutable { h(ec); });
      });
  if (!r) return Fail(OpError(fmt::format("dial {}", ep.shown), r, ctx));
  if (!ep.tls) return PlainStream(d, std::move(st->socket));
  NoDelay(st->socket);

  auto tls_ctx = clientTlsContext();
  if (!tls_ctx) return Fail(Wrap(tls_ctx.error(), fmt::format("dial {}", ep.shown)));
  std::unique_ptr<TlsImpl> tls;
  try {
    tls = std::make_unique<TlsImpl>(*tls_ctx, std::move(st->socket));
  } catch (const std::exception& e) {
    return Failf("dial {}: tls: {}", ep.shown, e.what());
  }
  SSL* ssl = tls->Tls().native_handle();
  error_code ec;
  asio::ip::make_address(ep.host, ec);
  if (ec) {
    // A name: send it for virtual hosting and require the certificate to
    // carry it.
    if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1 || SSL_set1_host(ssl, ep.host.c_str()) != 1)
      return Failf("dial {}: tls: cannot set the host name", ep.shown);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
    return Failf("dial {}: tls: cannot set the address", ep.shown);
  }
  TlsImpl* raw = tls.get();
  r = Await(
      ctx, d,
      [raw] {
        error_code ignored;
        raw->Socket().close(ignored);
      },
      [raw](OpHandler h) { raw->Tls().async_handshake(asio::ssl::stream_base::client, std::move(h)); });
  if (!r) return Fail(OpError(fmt::format("dial {}: tls handshake", ep.shown), r, ctx));
  return AnyStream(d, std::move(tls));
}

}  // namespace varnel::net::detail
