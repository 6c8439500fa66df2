#include "internal/net/yamux.h"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "testing/support.h"

namespace varnel::net::yamux {
namespace {

// A TCP connection as the session's pipe.
class ConnTransport : public Transport {
 public:
  explicit ConnTransport(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<char> buf) override { return c_->ReadSome(Context::Background(), buf); }
  Status Write(std::string_view data) override { return c_->Write(Context::Background(), data); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<Conn> c_;
};

struct Frame {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0, length = 0;
};

enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

std::string header(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::string h(12, '\0');
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    h[8 + i] = static_cast<char>(length >> (24 - 8 * i));
  }
  return h;
}

// A session of ours over loopback TCP, and the other end as raw bytes,
// which the tests write and read frame by frame.
class RawPeer : public ::testing::Test {
 protected:
  void start(Session::Role role, Config cfg = {}) {
    auto ln = Listener::Listen();
    ASSERT_TRUE(ln);
    std::thread t([&] {
      auto c = (*ln)->Accept(Context::Background());
      ASSERT_TRUE(c);
      raw_ = std::move(*c);
    });
    auto mine = Conn::Dial(Context::Background(), (*ln)->Addr(), seconds(5));
    ASSERT_TRUE(mine);
    t.join();
    cfg.clock = &clock_;
    auto s = Session::Start(std::make_unique<ConnTransport>(std::move(*mine)), role, cfg);
    ASSERT_TRUE(s);
    session_ = std::move(*s);
  }
  void send(const std::string& bytes) { ASSERT_TRUE(raw_->Write(Context::Background(), bytes)); }
  // The next frame, its payload skipped; type 255 when the pipe ended.
  Frame next() {
    char h[12];
    size_t got = 0;
    while (got < sizeof h) {
      auto n = raw_->ReadSome(Context::Background(), std::span<char>(h + got, sizeof h - got));
      if (!n) return Frame{255};
      got += *n;
    }
    auto u32 = [&](int at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(h[at + i]);
      return v;
    };
    Frame f{static_cast<uint8_t>(h[1]),
            static_cast<uint16_t>(static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3])),
            u32(4), u32(8)};
    if (f.type == 0) {
      std::vector<char> skip(f.length);
      size_t left = f.length;
      while (left > 0) {
        auto n = raw_->ReadSome(Context::Background(), std::span<char>(skip.data(), left));
        if (!n) break;
        left -= *n;
      }
    }
    return f;
  }

  FakeClock clock_;
  std::unique_ptr<Conn> raw_;
  std::shared_ptr<Session> session_;
};

TEST_F(RawPeer, APeerOverrunningTheWindowEndsTheSession) {
  start(Session::Role::kServer);
  send(header(1, kSyn, 1, 0));
  auto st = session_->Accept(Context::Background());
  ASSERT_TRUE(st);
  send(header(0, 0, 1, (256 << 10) + 1) + std::string((256 << 10) + 1, 'x'));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
  EXPECT_NE(session_->Err().error().message().find("receive window exceeded"), std::string::npos);
  std::vector<char> buf(16);
  EXPECT_FALSE((*st)->Read(Context::Background(), buf));
}

TEST_F(RawPeer, AnUnacknowledgedOpenClosesTheSessionAfter75Seconds) {
  start(Session::Role::kClient, Config{.keep_alive = false});
  auto st = session_->Open(Context::Background());
  ASSERT_TRUE(st);
  Frame syn = next();
  EXPECT_EQ(syn.flags, kSyn);
  EXPECT_EQ(syn.id, 1u);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(74));
  EXPECT_FALSE(session_->Done().Done());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
}

TEST_F(RawPeer, AStreamClosedForWritingIsResetWhenThePeerNeverCloses) {
  start(Session::Role::kClient, Config{.keep_alive = false});
  auto st = session_->Open(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(next().flags, kSyn);
  send(header(1, kAck, 1, 0) + header(0, 0, 1, 5) + "hello");
  std::vector<char> buf(16);
  ASSERT_TRUE((*st)->Read(Context::Background(), buf));
  ASSERT_TRUE((*st)->CloseWrite());
  EXPECT_EQ(next().flags, kFin);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(29));
  send(header(0, 0, 1, 3) + "abc");
  auto more = (*st)->Read(Context::Background(), buf);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 3u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(next().flags, kRst);
  EXPECT_TRUE(Is((*st)->Read(Context::Background(), buf).error(), kErrStreamReset));
  EXPECT_FALSE(session_->Done().Done());
}

TEST_F(RawPeer, AnUnansweredPingEndsTheSession) {
  start(Session::Role::kServer);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(30));
  Frame ping = next();
  EXPECT_EQ(ping.type, 2);
  EXPECT_EQ(ping.flags, kSyn);
  // An answered ping keeps it up.
  send(header(2, kAck, 0, ping.length));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Pending() == 1 && clock_.NextIn() > seconds(10); }));
  clock_.Advance(seconds(30));
  EXPECT_EQ(next().type, 2);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(10));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
  EXPECT_TRUE(Is(session_->Err().error(), kErrKeepAliveTimeout));
}

TEST_F(RawPeer, StreamsBeyondTheBacklogAreReset) {
  start(Session::Role::kServer, Config{.accept_backlog = 2, .keep_alive = false});
  send(header(1, kSyn, 1, 0) + header(1, kSyn, 3, 0) + header(1, kSyn, 5, 0));
  Frame f = next();
  EXPECT_EQ(f.id, 5u);
  EXPECT_EQ(f.flags, kRst);
  std::vector<std::unique_ptr<Stream>> taken;
  for (uint32_t id : {1u, 3u}) {
    auto st = session_->Accept(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), id);
    EXPECT_EQ(next().flags, kAck);
    taken.push_back(std::move(*st));
  }
  // Pings are answered, and a frame of another version ends the session.
  send(header(2, kSyn, 0, 7));
  Frame pong = next();
  EXPECT_EQ(pong.flags, kAck);
  EXPECT_EQ(pong.length, 7u);
  std::string bad = header(2, kSyn, 0, 1);
  bad[0] = 1;
  send(bad);
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
}

// Two of our sessions over loopback TCP (the raw peer's end made a session
// too). Writes and reads of sizes prime to the window make the pieces land
// across the end of the stream's ring, and the stream still reads what was
// written, in order.
TEST_F(RawPeer, BytesComeThroughWholeWhereverThePiecesFallInTheRing) {
  start(Session::Role::kClient);
  std::shared_ptr<Session> client = session_;
  auto server = Session::Start(std::make_unique<ConnTransport>(std::move(raw_)), Session::Role::kServer);
  ASSERT_TRUE(server);
  auto out = client->Open(Context::Background());
  ASSERT_TRUE(out);
  auto in = (*server)->Accept(Context::Background());
  ASSERT_TRUE(in);

  const size_t total = 6 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>((i * 2654435761u) >> 13); };
  std::thread writer([&] {
    std::string chunk;
    size_t sizes[] = {1, 7919, 65537, 300007, 12, 131071};
    for (size_t at = 0, k = 0; at < total; ++k) {
      size_t n = std::min(sizes[k % std::size(sizes)], total - at);
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) chunk[i] = byteAt(at + i);
      ASSERT_TRUE((*out)->Write(Context::Background(), chunk));
      at += n;
    }
    ASSERT_TRUE((*out)->CloseWrite());
  });
  std::vector<char> buf(100003);
  size_t sizes[] = {3, 100003, 4099, 65536, 99991};
  size_t got = 0, bad = 0;
  for (size_t k = 0;; ++k) {
    auto n = (*in)->Read(Context::Background(), std::span<char>(buf.data(), sizes[k % std::size(sizes)]));
    if (!n) {
      EXPECT_TRUE(Is(n.error(), kErrEOF)) << n.error().message();
      break;
    }
    for (size_t i = 0; i < *n; ++i) bad += buf[i] != byteAt(got + i);
    got += *n;
  }
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(bad, 0u);
}

// A data frame whose rest is slow to come: a reader already waiting is
// handed what arrived once 64 KiB of it are in, not held until the frame's
// end.
TEST_F(RawPeer, AFrameStillArrivingReachesItsReaderOnce64KiBAreIn) {
  start(Session::Role::kServer);
  send(header(kWindowUpdate, kSyn, 1, 0));
  auto st = session_->Accept(Context::Background());
  ASSERT_TRUE(st);
  const size_t frame = 200 << 10, first = 64 << 10;
  std::string payload(frame, '\0');
  for (size_t i = 0; i < frame; ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  // A deadline, so a reader left waiting fails the test instead of hanging.
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(20)));
  std::vector<char> buf(frame);
  size_t got = 0;
  auto readUpTo = [&](size_t want) {
    while (got < want) {
      auto n = (*st)->Read(ctx, std::span<char>(buf.data() + got, frame - got));
      ASSERT_TRUE(n) << n.error().message();
      got += *n;
    }
  };
  // The reader waits before the first byte is sent.
  std::thread reader([&] { readUpTo(first); });
  send(header(kData, 0, 1, frame) + payload.substr(0, first));
  reader.join();
  EXPECT_EQ(got, first);
  send(payload.substr(first));
  readUpTo(frame);
  EXPECT_EQ(std::string_view(buf.data(), got), payload);
}

// A window beyond the protocol's 256 KiB: the peer is granted the rest with
// the open and with the acknowledgement, and may send it all at once; our
// side sends no more than 256 KiB until the peer grants more.
TEST_F(RawPeer, AWindowBeyondTheFirstIsGrantedWithTheOpenAndTheAcknowledgement) {
  const uint32_t window = 1 << 20, initial = 256 << 10;
  start(Session::Role::kClient, Config{.keep_alive = false, .window = window});
  send(header(kWindowUpdate, kSyn, 2, 0));
  auto accepted = session_->Accept(Context::Background());
  ASSERT_TRUE(accepted);
  Frame ack = next();
  EXPECT_EQ(ack.flags, kAck);
  EXPECT_EQ(ack.id, 2u);
  EXPECT_EQ(ack.length, window - initial);

  auto st = session_->Open(Context::Background());
  ASSERT_TRUE(st);
  Frame syn = next();
  EXPECT_EQ(syn.flags, kSyn);
  EXPECT_EQ(syn.id, 1u);
  EXPECT_EQ(syn.length, window - initial);
  send(header(kWindowUpdate, kAck, 1, 0) + header(kData, 0, 1, window) + std::string(window, 'x'));
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  while (got < window) {
    auto n = (*st)->Read(Context::Background(), buf);
    ASSERT_TRUE(n) << n.error().message();
    got += *n;
  }
  EXPECT_FALSE(session_->Closed());

  std::thread writer(
      [&] { EXPECT_TRUE((*st)->Write(Context::Background(), std::string(initial + 1000, 'y'))); });
  size_t sent = 0;
  while (sent < initial) {
    Frame f = next();
    ASSERT_NE(f.type, 255);
    if (f.type == kData) sent += f.length;
  }
  EXPECT_EQ(sent, initial);
  send(header(kWindowUpdate, 0, 1, 1000));
  for (;;) {
    Frame f = next();
    ASSERT_NE(f.type, 255);
    if (f.type != kData) continue;
    EXPECT_EQ(f.length, 1000u);
    break;
  }
  writer.join();
}

// Streams writing at once, over two of our sessions: a stream that finds
// nothing being sent writes its frame itself, the others queue theirs
// behind it. Each stream's bytes still arrive whole and in order, none past
// its window (the peer would end the session), also for a stream whose
// reader starts late.
TEST_F(RawPeer, StreamsWritingAtOnceKeepTheirOrderAndTheirWindows) {
  start(Session::Role::kClient);
  std::shared_ptr<Session> client = session_;
  auto server = Session::Start(std::make_unique<ConnTransport>(std::move(raw_)), Session::Role::kServer);
  ASSERT_TRUE(server);
  struct Case {
    size_t total;
    size_t piece;  // what one Write carries
    bool late;     // its reader starts once the others are done
  };
  const Case cases[] = {
      {8 << 20, 8 << 20, false}, {3 << 20, 4099, false}, {2 << 20, 65537, true}, {1, 1, false}};
  auto byteAt = [](size_t stream, size_t i) { return static_cast<char>(((i + stream) * 2654435761u) >> 13); };
  std::vector<std::unique_ptr<Stream>> outs, ins;
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto out = client->Open(Context::Background());
    ASSERT_TRUE(out);
    auto in = (*server)->Accept(Context::Background());
    ASSERT_TRUE(in);
    outs.push_back(std::move(*out));
    ins.push_back(std::move(*in));
  }
  std::vector<std::thread> writers;
  for (size_t k = 0; k < std::size(cases); ++k)
    writers.emplace_back([&, k] {
      std::string chunk;
      for (size_t at = 0; at < cases[k].total;) {
        size_t n = std::min(cases[k].piece, cases[k].total - at);
        chunk.resize(n);
        for (size_t i = 0; i < n; ++i) chunk[i] = byteAt(k, at + i);
        ASSERT_TRUE(outs[k]->Write(Context::Background(), chunk));
        at += n;
      }
      ASSERT_TRUE(outs[k]->CloseWrite());
    });
  std::vector<size_t> got(std::size(cases)), bad(std::size(cases));
  auto readAll = [&](size_t k) {
    std::vector<char> buf(70001);
    for (;;) {
      auto n = ins[k]->Read(Context::Background(), buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), kErrEOF)) << n.error().message();
        return;
      }
      for (size_t i = 0; i < *n; ++i) bad[k] += buf[i] != byteAt(k, got[k] + i);
      got[k] += *n;
    }
  };
  std::vector<std::thread> readers;
  for (size_t k = 0; k < std::size(cases); ++k)
    if (!cases[k].late) readers.emplace_back(readAll, k);
  for (auto& t : readers) t.join();
  for (size_t k = 0; k < std::size(cases); ++k)
    if (cases[k].late) readAll(k);
  for (auto& t : writers) t.join();
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(got[k], cases[k].total) << "stream " << k;
    EXPECT_EQ(bad[k], 0u) << "stream " << k;
  }
  EXPECT_FALSE(client->Closed());
  EXPECT_FALSE((*server)->Closed());
}

// The multiplexer against a raw peer that breaks the rules or never reads
// what it is sent: what the session owes it stays bounded, and the session
// ends with a GoAway instead of growing.

// The pipe as the raw peer holds it: what the test feeds is read by the
// session; what the session writes waits, unread, until the peer starts
// reading (Drain).
class PeerPipe : public Transport {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string in;        // for the session to read
    std::string out;       // what the session wrote, once the peer reads
    bool reading = false;  // the peer takes what is written
    bool closed = false;
    size_t writes_waiting = 0;
  };
  explicit PeerPipe(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || !s_->in.empty(); });
    if (s_->in.empty()) return Fail(kErrEOF);
    size_t n = std::min(buf.size(), s_->in.size());
    std::memcpy(buf.data(), s_->in.data(), n);
    s_->in.erase(0, n);
    s_->cv.notify_all();
    return n;
  }
  Status Write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    ++s_->writes_waiting;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->closed || s_->reading; });
    --s_->writes_waiting;
    if (s_->closed) return Fail(kErrNetClosed);
    s_->out.append(data);
    return OkStatus();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

class NonReadingPeer : public ::testing::Test {
 protected:
  void start(Session::Role role, Config cfg) {
    cfg.keep_alive = false;
    auto s = Session::Start(std::make_unique<PeerPipe>(pipe_), role, cfg);
    ASSERT_TRUE(s);
    session_ = std::move(*s);
  }
  // Feeds bytes and waits until the session has read them all.
  void feed(const std::string& bytes) {
    std::unique_lock lock(pipe_->mu);
    pipe_->in += bytes;
    pipe_->cv.notify_all();
    EXPECT_TRUE(pipe_->cv.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return pipe_->in.empty() || pipe_->closed; }));
  }
  // Waits until the session's writer is stuck on the unread pipe.
  bool writerStuck() {
    std::unique_lock lock(pipe_->mu);
    return pipe_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return pipe_->writes_waiting > 0; });
  }
  // Starts reading; the frames the session wrote, once `until` holds.
  std::vector<Frame> drain(const std::function<bool(const std::vector<Frame>&)>& until) {
    {
      std::lock_guard lock(pipe_->mu);
      pipe_->reading = true;
      pipe_->cv.notify_all();
    }
    std::vector<Frame> got;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          got = frames();
          return until(got);
        },
        seconds(60)));
    return got;
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(pipe_->mu);
    std::vector<Frame> got;
    const std::string& o = pipe_->out;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(o[at + i]);
      return v;
    };
    for (size_t at = 0; at + 12 <= o.size();) {
      Frame f{static_cast<uint8_t>(o[at + 1]),
              static_cast<uint16_t>(static_cast<unsigned char>(o[at + 2]) << 8 |
                                    static_cast<unsigned char>(o[at + 3])),
              u32(at + 4), u32(at + 8)};
      at += 12 + (f.type == kData ? f.length : 0);
      got.push_back(f);
    }
    return got;
  }

  std::shared_ptr<PeerPipe::Shared> pipe_ = std::make_shared<PeerPipe::Shared>();
  std::shared_ptr<Session> session_;
};

size_t count(const std::vector<Frame>& fs, uint8_t type, uint16_t flags) {
  size_t n = 0;
  for (const Frame& f : fs) n += f.type == type && f.flags == flags;
  return n;
}

TEST_F(NonReadingPeer, OwesOnePingAnswerHoweverManyPingsItSends) {
  start(Session::Role::kServer, Config{});
  feed(header(kPing, kSyn, 0, 1));
  ASSERT_TRUE(writerStuck());  // the first answer is on its way, unread
  std::string pings;
  for (uint32_t i = 2; i <= 200000; ++i) pings += header(kPing, kSyn, 0, i);
  // A stream last: once it can be accepted, every ping before it was read.
  feed(pings + header(kWindowUpdate, kSyn, 1, 0));
  ASSERT_TRUE(session_->Accept(Context::Background()));
  std::vector<Frame> got = drain([](const std::vector<Frame>& fs) {
    for (const Frame& f : fs)
      if (f.type == kPing && f.flags == kAck && f.length == 200000) return true;
    return false;
  });
  // The answer written before the peer stopped reading, and the latest.
  EXPECT_EQ(count(got, kPing, kAck), 2u);
  EXPECT_FALSE(session_->Closed());
}

TEST_F(NonReadingPeer, RefusedStreamsPastTheBoundEndTheSessionWithAGoAway) {
  FakeClock clock;
  start(Session::Role::kServer, Config{.accept_backlog = 1, .clock = &clock});
  // The first stream waits for Accept; every later one is refused.
  feed(header(kWindowUpdate, kSyn, 1, 0) + header(kWindowUpdate, kSyn, 3, 0));
  ASSERT_TRUE(writerStuck());
  std::string flood;
  for (uint32_t id = 5; id < 5 + 2 * 100000; id += 2)
    flood += header(kWindowUpdate, kSyn, id, 0) + header(kWindowUpdate, kRst, id, 0);
  {
    std::lock_guard lock(pipe_->mu);
    pipe_->in += flood;
    pipe_->cv.notify_all();
  }
  // The session stops reading at the bound (the rest of the flood stays
  // unread) and waits, up to the write time-out, to say why.
  ASSERT_TRUE(clock.WaitForPending(1));
  std::vector<Frame> got =
      drain([](const std::vector<Frame>& fs) { return !fs.empty() && fs.back().type == kGoAway; });
  EXPECT_TRUE(session_->Done().WaitFor(seconds(60)));
  EXPECT_TRUE(Is(session_->Err().error(), kErrProtocol)) << session_->Err().error().message();
  EXPECT_LE(count(got, kWindowUpdate, kRst), 1024u + 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, kGoAway);
  EXPECT_EQ(got.back().length, 1u);  // protocol error
}

// Frames no peer may send, each as a case: the session ends with a GoAway
// carrying the protocol-error code, or (for a window past 32 bits) the
// stream is reset and the session goes on.
TEST(YamuxRules, StreamIdsOfTheWrongSideAndWindowsPast32Bits) {
  struct Case {
    const char* name;
    Session::Role role;
    std::string frames;
    bool session_ends;
  };
  const Case cases[] = {
      {"SYN on stream 0", Session::Role::kServer, header(kWindowUpdate, kSyn, 0, 0), true},
      {"client opens an even id", Session::Role::kServer, header(kWindowUpdate, kSyn, 2, 0), true},
      {"server opens an odd id", Session::Role::kClient, header(kData, kSyn, 3, 0), true},
      {"window past 32 bits", Session::Role::kServer,
       header(kWindowUpdate, kSyn, 1, 0) + header(kWindowUpdate, 0, 1, 0xFFFFFFFFu), false},
  };
  for (const Case& c : cases) {
    auto pipe = std::make_shared<PeerPipe::Shared>();
    pipe->reading = true;
    auto s = Session::Start(std::make_unique<PeerPipe>(pipe), c.role, Config{.keep_alive = false});
    ASSERT_TRUE(s);
    std::shared_ptr<Session> session = *s;
    {
      std::lock_guard lock(pipe->mu);
      pipe->in = c.frames;
      pipe->cv.notify_all();
    }
    auto saw = [&](uint8_t type, uint16_t flags) {
      return testing::WaitUntil([&] {
        std::lock_guard lock(pipe->mu);
        for (size_t at = 0; at + 12 <= pipe->out.size(); at += 12)
          if (pipe->out[at + 1] == static_cast<char>(type) &&
              (static_cast<unsigned char>(pipe->out[at + 3]) & flags) == flags)
            return true;
        return false;
      });
    };
    if (c.session_ends) {
      EXPECT_TRUE(session->Done().WaitFor(seconds(30))) << c.name;
      EXPECT_TRUE(Is(session->Err().error(), kErrProtocol)) << c.name;
      EXPECT_TRUE(saw(kGoAway, 0)) << c.name;
    } else {
      auto st = session->Accept(Context::Background());
      ASSERT_TRUE(st) << c.name;
      EXPECT_TRUE(saw(kWindowUpdate, kRst)) << c.name;
      EXPECT_TRUE(Is((*st)->Write(Context::Background(), "x").error(), kErrStreamReset)) << c.name;
      EXPECT_FALSE(session->Closed()) << c.name;
    }
    session->Close();
  }
}

}  // namespace
}  // namespace varnel::net::yamux
