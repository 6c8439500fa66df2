/*
 * Finds a scrcpy server file whose SHA-256 matches the pinned digest, or downloads one, then runs
 * it on a device through adb and presents it as a live screen. startScrcpy does the push, the
 * forward and the launch, and connect opens the video socket first and the control socket second.
 * A reader thread turns video packets into hub messages, while touches and keys go out through
 * control. Whichever side fails first, the threads and callers all end in close, which runs its
 * steps once. Picture size, codec config and touch state are shared under mu_, the control socket
 * under cmu_.
 */
#include "internal/devices/androidsdk/scrcpy.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/devices/errors.h"
#include "internal/net/http.h"
#include "internal/net/tcp.h"

namespace varnel::devices::androidsdk {
namespace {

// Caps both what sumOf hashes and what download keeps, so a file gets the same digest whether it
// is found on disk or fetched.
constexpr size_t kMostFile = 8 << 20;
constexpr Duration kFetchWithin = seconds(60);
constexpr int kMostRedirects = 10;

uint32_t be32(const char* p) {
  // Bytes are read as unsigned so that one of 0x80 or more does not sign-extend into the higher
  // bits. The caller provides four readable bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void put32(std::string& out, uint32_t v) {
  // Highest byte first, the order be32 reads: 1080 goes out as 00 00 04 38.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Reads a stream to its end and drops what it says.
void drain(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Where a redirect points, from the address it came from.
std::string resolve(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme = from.find("://");
  if (scheme == std::string::npos) return location;
  const size_t path = from.find('/', scheme + 3);
  // Without a path the position is npos and substr keeps the whole address as the origin.
  const std::string origin = from.substr(0, path);
  if (location.starts_with("/")) return origin + location;
  const size_t last = from.rfind('/');
  return (last > scheme + 2 ? from.substr(0, last + 1) : origin + "/") + location;
}

}  // namespace

std::string builtInDigest() { return VARNEL_SCRCPY_SERVER_SHA256; }

std::string sumOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data;
  char buf[64 * 1024];
  // The size is trimmed near the cap so that exactly the first 8 MiB are hashed, whatever sizes
  // the reads come in.
  while (data.size() < kMostFile) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMostFile - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty but readable file still gets a real digest, so only a failure gives the empty string.
  return Sha256Hex(data);
}

std::vector<std::string> scrcpyNextTo(const std::string& program) {
  std::error_code ec;
  // Links are followed first, because the server lies beside the real program and not beside a
  // link to it. If that fails, the path is used as given.
  std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec) real = program;
  const std::string dir = real.parent_path().string();
  std::vector<std::string> out = {dir + "/scrcpy-server", dir + "/../share/scrcpy/scrcpy-server"};
  // The program may be a wrapper script that names its install directory, so its text is searched
  // as well.
  auto text = ReadFile(real.string(), 65535);
  if (!text) return out;
  size_t start = 0;
  while (start <= text->size()) {
    size_t nl = text->find('\n', start);
    // On a last line without a newline nl is npos, and substr clamps the huge length to the end of
    // the text.
    std::string_view line = TrimSpace(std::string_view(*text).substr(start, nl - start));
    if (line.starts_with("SCRCPY_HOME")) {
      std::string_view rest = TrimSpace(line.substr(11));
      // Spaces around the sign and quotes around the value are dropped: SCRCPY_HOME = "/opt/s"
      // yields /opt/s/scrcpy-server. A longer name such as SCRCPY_HOMES fails this test, as an S
      // follows and not the sign.
      if (rest.starts_with("=")) {
        std::string_view value = Trim(TrimSpace(rest.substr(1)), "\"'");
        out.push_back(std::string(value) + "/scrcpy-server");
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Status download(const Context& ctx, const std::string& url, const std::string& dest,
                const std::string& want) {
  // One 60 s limit covers the redirects and the body together, not each request.
  auto [fetch, cancel] = WithTimeout(ctx, kFetchWithin);
  net::HttpClient client;
  std::string at = url;
  std::unique_ptr<net::HttpStream> answer;
  // The release host answers with redirects; where they lead does not
  // matter, the digest decides.
  for (int hop = 0;; ++hop) {
    auto opened = client.Open(fetch, {.method = "GET", .url = at, .headers = {}, .body = {}});
    if (!opened) {
      cancel();
      return Fail(opened.error());
    }
    answer = std::move(*opened);
    const int status = answer->status();
    const std::string location = net::HeaderValue(answer->headers(), "Location");
    // Hops 0 to 9 may redirect, so ten are followed. An eleventh redirect falls through to the
    // status check and is reported as an error.
    if (status >= 300 && status < 400 && !location.empty() && hop < kMostRedirects) {
      answer->Close();
      at = resolve(at, location);
      continue;
    }
    if (status != 200) {
      answer->Close();
      cancel();
      return Failf("{} answered {} {}", at, status, net::ReasonPhrase(status));
    }
    break;
  }
  std::string body;
  while (body.size() < kMostFile) {
    auto piece = answer->Read();
    if (!piece) {
      answer->Close();
      cancel();
      return Fail(piece.error());
    }
    if (piece->empty()) break;
    // The last piece is cut at the cap, so the body never grows beyond 8 MiB.
    body.append(*piece, 0, std::min(piece->size(), kMostFile - body.size()));
  }
  answer->Close();
  cancel();
  TRY(MakeDirs(std::filesystem::path(dest).parent_path().string(), 0700));
  // The file is written under a neighbouring name and renamed only once complete and checked. A
  // reader of dest sees the old file or the whole new one, since a rename within one directory is
  // atomic.
  const std::string part = dest + ".new";
  {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failf("open {}: {}", part, std::strerror(errno));
    size_t done = 0;
    while (done < body.size()) {
      const ssize_t w = ::write(fd, body.data() + done, body.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // errno is saved before close and unlink, which may overwrite it.
        const int e = errno;
        ::close(fd);
        ::unlink(part.c_str());
        return Failf("write {}: {}", part, std::strerror(e));
      }
      done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
      ::unlink(part.c_str());
      return Failf("close {}: {}", part, std::strerror(errno));
    }
  }
  // The digest is taken from the bytes in memory. On a mismatch the new file is removed and
  // whatever stood at dest stays.
  if (Sha256Hex(body) != want) {
    ::unlink(part.c_str());
    return Failf("the file is not the expected one");
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return Failf("rename {}: {}", part, std::strerror(e));
  }
  return OkStatus();
}

Result<std::string> scrcpyServer(const Context& ctx, const Options& o, const scrcpyPins& pins) {
  const auto getenv = getenvOf(o);
  const std::string home = o.Home.empty() ? HomeDir() : o.Home;
  std::vector<std::string> candidates;
  // Order matters: the first candidate with the right digest wins, so a file named by the
  // environment comes before installed ones, and the copy from an earlier download comes last.
  if (std::string named = getenv("VARNEL_SCRCPY_SERVER"); !named.empty()) candidates.push_back(named);
  if (std::string program = onPath(o, "scrcpy"); !program.empty()) {
    for (std::string& c : scrcpyNextTo(program)) candidates.push_back(std::move(c));
  }
  for (const char* c : {"/opt/homebrew/share/scrcpy/scrcpy-server", "/usr/local/share/scrcpy/scrcpy-server",
                        "/usr/share/scrcpy/scrcpy-server"}) {
    candidates.emplace_back(c);
  }
  glob_t g{};
  // No match makes glob return nonzero and adds no candidates; the zeroed g can still be freed.
  if (::glob((home + "/.local/opt/scrcpy-*/scrcpy-server").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) candidates.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  const std::string own = o.Dir + "/" + std::string(kServerFile);
  candidates.push_back(own);
  // Without a digest nothing is accepted or fetched: the sum of a candidate
  // that cannot be read is empty too.
  if (pins.digest.empty()) {
    return Fail(
        Error("devices: scrcpy's server could not be fetched: the 4.0 server's digest is not built in"));
  }
  for (const std::string& c : candidates) {
    if (sumOf(c) == pins.digest) return c;
  }
  // The download goes to the last candidate's path, so the next search finds it there without
  // fetching again.
  if (Status st = download(ctx, pins.url, own, pins.digest); !st) {
    return Fail(Wrap(st.error(), "devices: scrcpy's server could not be fetched"));
  }
  return own;
}

android::serverFinder scrcpyFinder(const Options& o, scrcpyPins pins) {
  // Both are captured by value, because the finder is called after the caller's references may
  // have ended.
  return [o, pins](const Context& ctx) { return scrcpyServer(ctx, o, pins); };
}

std::vector<std::string> scrcpyOptions(bool phone, const std::string& link) {
  // tunnel_forward makes the server listen and wait for connections, as the adb forward needs.
  // With audio off there are just two sockets, which is why connect can take the second one as
  // control.
  std::vector<std::string> out = {"log_level=info", "audio=false", "tunnel_forward=true",
                                  "video_codec_options=i-frame-interval=10", "clipboard_autosync=false"};
  if (!phone) {
    out.push_back("max_fps=60");
  } else if (link == "wifi") {
    out.insert(out.end(), {"max_fps=60", "max_size=1600", "video_bit_rate=6000000"});
  } else {
    out.push_back("video_bit_rate=12000000");
  }
  return out;
}

std::string keyMessage(int action, int code) {
  // The message is 14 bytes: type 0, the action (0 down, 1 up), the key code, then a repeat count
  // and modifier state, both zero.
  std::string m;
  m.push_back(0);
  m.push_back(static_cast<char>(action));
  put32(m, static_cast<uint32_t>(code));
  put32(m, 0);
  put32(m, 0);
  return m;
}

std::string textMessage(std::string_view text) {
  std::string m;
  m.push_back(1);
  // The length counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
  put32(m, static_cast<uint32_t>(text.size()));
  m.append(text);
  return m;
}

std::string touchMessage(int action, int w, int h, double x, double y) {
  std::string m;
  m.push_back(2);
  m.push_back(static_cast<char>(action));
  // The pointer id is the same zero in each message, so down, move and up belong to one finger.
  m.append(8, '\0');
  // Fractions map onto pixels 0 to w - 1, rounded to the nearest: with w = 1080, x = 0.5 gives 540
  // and x = 1 gives 1079, still inside the picture.
  put32(m, static_cast<uint32_t>(static_cast<int32_t>((w - 1) * x + 0.5)));
  put32(m, static_cast<uint32_t>(static_cast<int32_t>((h - 1) * y + 0.5)));
  put16(m, static_cast<uint16_t>(w));
  put16(m, static_cast<uint16_t>(h));
  // Pressure is a 16-bit fraction, full while the finger is down and zero on up. The last field,
  // the buttons held, follows the same rule.
  put16(m, action == 1 ? 0 : 65535);
  put32(m, 1);
  put32(m, action == 1 ? 0 : 1);
  return m;
}

packetReader::packetReader(net::Conn& c) : c_(c), buf_(new char[kBuffer]) {}

Status packetReader::full(const Context& ctx, char* to, size_t n) {
  while (n > 0) {
    if (at_ == end_) {
      // Once the buffer is empty, a large remainder is read straight into place to save a copy.
      // With 4,000 bytes buffered and 100,000 wanted, the first 4,000 are copied and the other
      // 96,000 start with a direct read; below 64 KiB the buffer is used again. A failure midway
      // loses the bytes already taken, so the stream cannot be resumed after an error.
      if (n >= kBuffer) {
        const size_t got = TRY(c_.ReadSome(ctx, std::span<char>(to, n)));
        to += got;
        n -= got;
        continue;
      }
      end_ = TRY(c_.ReadSome(ctx, std::span<char>(buf_.get(), kBuffer)));
      at_ = 0;
    }
    const size_t take = std::min(n, end_ - at_);
    std::memcpy(to, buf_.get() + at_, take);
    at_ += take;
    to += take;
    n -= take;
  }
  return OkStatus();
}

Result<packetReader::packet> packetReader::next(const Context& ctx) {
  char head[12];
  TRY(full(ctx, head, sizeof head));
  const auto top = static_cast<unsigned char>(head[0]);
  packet p;
  // A session head carries width and height in place of a timestamp and size, and no data follows
  // it.
  if (top & 0x80) {
    p.k = kind::session;
    p.width = be32(head + 4);
    p.height = be32(head + 8);
    return p;
  }
  p.k = (top & 0x40) ? kind::config : (top & 0x20) ? kind::key : kind::media;
  const uint32_t size = be32(head + 8);
  // The size is checked before the resize, so a stream out of step cannot ask for a huge
  // allocation. Exactly 16 MiB still passes.
  if (size == 0 || size > scrcpyScreen::kMostPacket) return Failf("devices: a picture of {} bytes", size);
  p.data.resize(size);
  TRY(full(ctx, p.data.data(), size));
  return p;
}

scrcpyScreen::scrcpyScreen(const token&, android* a, std::string serial, std::string port,
                           std::shared_ptr<Proc> proc, bool phone)
    : a_(a), serial_(std::move(serial)), port_(std::move(port)), proc_(std::move(proc)), phone_(phone) {}

scrcpyScreen::~scrcpyScreen() {
  // Closing comes first because it ends the reads and waits the threads are blocked in; joining
  // before it could hang. The joins then keep the members alive until the threads that use them
  // are done.
  close();
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void scrcpyScreen::removeForward() {
  (void)a_->run(Context::Background(), {"-s", serial_, "forward", "--remove", "tcp:" + port_});
}

Result<std::shared_ptr<scrcpyScreen>> startScrcpy(const Context& ctx, android* a, const std::string& serial,
                                                  const std::string& server, bool phone,
                                                  const std::string& link) {
  const Clock& clock = a->clock();
  auto [start, cancel] = WithTimeout(ctx, scrcpyScreen::kStartWithin, clock);
  // Cancels the start's context on every way out of the function, early returns included.
  struct ender {
    CancelFunc f;
    ~ender() { f(); }
  } end{cancel};

  CmdOutput pushed = a->run(start, {"-s", serial, "push", server, std::string(kServerOnDevice)});
  if (!pushed.status)
    return Fail(Wrap(pushed.status.error(), "devices: scrcpy's server could not be put on the emulator"));
  const std::string rnd = RandomBytes(4);
  // scrcpy takes this id as a 31-bit number, so the top bit is cleared: deadbeef becomes 5eadbeef.
  // The eight padded digits must match the socket name the server makes from the same id.
  const std::string scid = fmt::format("{:08x}", be32(rnd.data()) & 0x7fffffffu);
  // Port 0 lets adb choose a free local port, which it prints.
  CmdOutput fwd = a->run(start, {"-s", serial, "forward", "tcp:0", "localabstract:scrcpy_" + scid});
  if (!fwd.status) return Fail(Wrap(fwd.status.error(), "devices: no way to scrcpy's server"));
  const std::string port(TrimSpace(fwd.out));
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Failf("devices: adb forward said {}", Quote(fwd.out));
  }
  // The server compares the version argument with its own and refuses to run on a difference, so
  // it has to change together with the server file.
  std::vector<std::string> args = {"-s",
                                   serial,
                                   "shell",
                                   "CLASSPATH=" + std::string(kServerOnDevice),
                                   "app_process",
                                   "/",
                                   "com.genymobile.scrcpy.Server",
                                   std::string(kScrcpyVersion),
                                   "scid=" + scid};
  for (std::string& opt : scrcpyOptions(phone, link)) args.push_back(std::move(opt));
  auto proc = a->execs().Start(a->adbPath(), args);
  if (!proc) {
    (void)a->run(Context::Background(), {"-s", serial, "forward", "--remove", "tcp:" + port});
    return Fail(proc.error());
  }
  auto s = std::make_shared<scrcpyScreen>(scrcpyScreen::token{}, a, serial, port, *proc, phone);
  try {
    const int out = (*proc)->Out(), err = (*proc)->Err();
    // Each pipe gets its own thread, since a read blocks, and a pipe nobody empties would fill up
    // and stall the process.
    s->tasks_.emplace_back([out] { drain(out); });
    s->tasks_.emplace_back([err] { drain(err); });
  } catch (const std::system_error& e) {
    s->close();
    return Failf("devices: could not start scrcpy's readers: {}", e.what());
  }
  // connect starts the screen's readers; a thread that cannot be made ends
  // this start, and the readers already started end with the close.
  Status st;
  try {
    st = s->connect(start);
  } catch (const std::system_error& e) {
    st = Failf("devices: could not start scrcpy's readers: {}", e.what());
  }
  if (!st) {
    s->close();
    return Fail(st.error());
  }
  return s;
}

Status scrcpyScreen::connect(const Context& start) {
  const Clock& clock = a_->clock();
  const std::string addr = "127.0.0.1:" + port_;
  // adb accepts the local connection even before the server listens on the device, so a successful
  // dial proves nothing. The server sends one byte on its first socket, and only that byte ends
  // the loop.
  for (;;) {
    auto c = net::Conn::Dial(start, addr, kStartWithin);
    if (c) {
      auto [first, stop] = WithTimeout(start, kFirstByte, clock);
      char b = 0;
      auto got = (*c)->ReadSome(first, std::span<char>(&b, 1));
      stop();
      if (got && *got == 1) {
        video_ = std::move(*c);
        break;
      }
      (*c)->Close();
    }
    // The pause ends early when the process dies, so a crashed server is reported at once and not
    // after the whole start limit.
    auto [pause, stopPause] = WithTimeout(start, kRetry, clock);
    (void)WaitAny(pause, {const_cast<Latch*>(&proc_->Closed())});
    stopPause();
    if (proc_->Closed().Closed()) return Fail(Error("devices: scrcpy's server stopped on the emulator"));
    if (start.Done()) return Fail(Error("devices: scrcpy's server did not start on the emulator"));
  }
  auto ctrl = net::Conn::Dial(start, addr, kStartWithin);
  if (!ctrl) return Fail(ctrl.error());
  // The reader thread uses this plain pointer so that its blocking read does not hold cmu_ and
  // stop control. The connection stays owned by ctrl_ until the destructor has joined the thread.
  net::Conn* ctrlConn = ctrl->get();
  {
    MutexLock lock(cmu_);
    ctrl_ = std::move(*ctrl);
  }
  tasks_.emplace_back([ctrlConn] {
    char buf[4096];
    while (ctrlConn->ReadSome(Context::Background(), std::span<char>(buf, sizeof buf))) {
    }
  });

  // The same reader must serve the opening and the stream: its buffer may already hold packets
  // that arrived behind the 80 opening bytes.
  auto reader = std::make_shared<packetReader>(*video_);
  char opening[80];
  auto [first, stop] = WithTimeout(start, kOpening, clock);
  Status st = reader->full(first, opening, sizeof opening);
  stop();
  if (!st) return Fail(Wrap(st.error(), "devices: scrcpy's server said nothing"));
  if (std::string_view(opening + 64, 4) != "h264") {
    return Failf("devices: scrcpy's server sends {:08x}, not H.264", be32(opening + 64));
  }
  {
    MutexLock lock(mu_);
    // After the 64-byte device name and the codec at 64, bytes 68 to 79 are laid out like a
    // session head, hence width at 72 and height at 76.
    w_ = static_cast<int>(be32(opening + 72));
    h_ = static_cast<int>(be32(opening + 76));
  }
  // The stream keeps the command line's settings: wishes for size and rate
  // change nothing.
  std::weak_ptr<scrcpyScreen> self = weak_from_this();
  // The hub gets a weak pointer, as the screen owns the hub and a strong one would keep both alive
  // for good. It must be made before the reader thread starts, which uses hub_ without a lock.
  hub_ = videoHub::make([](bool, videoWant) {},
                        [self] {
                          if (auto s = self.lock()) s->resetVideo();
                        });
  tasks_.emplace_back([this, reader] {
    for (;;) {
      auto p = reader->next(Context::Background());
      if (!p) break;
      if (p->k == packetReader::kind::session) {
        MutexLock lock(mu_);
        w_ = static_cast<int>(p->width);
        h_ = static_cast<int>(p->height);
        continue;
      }
      if (p->k == packetReader::kind::config) {
        MutexLock lock(mu_);
        // Config is not published on its own but kept for the key pictures.
        config_ = std::move(p->data);
        continue;
      }
      int w = 0, h = 0;
      const bool key = p->k == packetReader::kind::key;
      std::string wire = hub_->buffer();
      wire.push_back(key ? 'K' : 'D');
      {
        MutexLock lock(mu_);
        w = w_;
        h = h_;
        // Every key picture carries the config in front, so a viewer who joins late can start
        // decoding at any of them. It is copied, not moved, because the next key picture needs it
        // again.
        if (key) wire += config_;
      }
      wire += p->data;
      // Published after mu_ is released, because the hub's lock comes before mu_ in the lock
      // order.
      hub_->publishWire(std::move(wire), w, h);
    }
    close();
  });
  tasks_.emplace_back([this] {
    (void)WaitAny(Context::Background(), {const_cast<Latch*>(&proc_->Closed()), &done_});
    close();
  });
  return OkStatus();
}

void scrcpyScreen::close() {
  // Runs on the reader and watcher threads too, so it must not join them; the destructor does
  // that. A second caller waits until the first has finished.
  std::call_once(stop_, [this] {
    // `done` is raised last, so whoever saw the screen end finds the
    // process gone and the forward removed.
    {
      MutexLock lock(cmu_);
      if (ctrl_) ctrl_->Close();
    }
    // Null when connect failed before the first byte arrived.
    if (video_) video_->Close();
    proc_->Kill();
    std::shared_ptr<pollScreen> still;
    {
      MutexLock lock(mu_);
      // Taken out under the lock but closed outside it, so size and touch need not wait for the
      // poller to end.
      still = std::move(still_);
    }
    if (still) still->close();
    removeForward();
    if (phone_) a_->giveBack(serial_);
    done_.Close();
  });
}

Status scrcpyScreen::control(std::string_view message) {
  // Held through the write, so messages from several threads do not mix on the socket. The 2 s
  // limit bounds how long other senders, and close, wait here.
  MutexLock lock(cmu_);
  if (!ctrl_ || ctrl_->Closed()) return Fail(sentence(kErrScreenGone));
  auto [limit, cancel] = WithTimeout(Context::Background(), kWriteWithin);
  Status st = ctrl_->Write(limit, message);
  cancel();
  if (!st) return Fail(sentence(kErrScreenGone));
  return OkStatus();
}

Status scrcpyScreen::pressKey(int code) {
  // If the press cannot be sent, the release is not tried.
  TRY(control(keyMessage(0, code)));
  return control(keyMessage(1, code));
}

std::pair<int, int> scrcpyScreen::size() const {
  MutexLock lock(mu_);
  return {w_, h_};
}

Status scrcpyScreen::touch(std::string_view phase, double x, double y) {
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return Fail(sentence(kErrOutside));
  int action = 0, w = 0, h = 0;
  {
    MutexLock lock(mu_);
    if (phase == "down") {
      down_ = true;
      action = 0;
    } else if (phase == "up") {
      down_ = false;
      action = 1;
    } else if (down_) {
      action = 2;
    } else {
      return OkStatus();
    }
    w = w_;
    h = h_;
  }
  if (w == 0 || h == 0) return Fail(sentence(kErrNoTouches));
  return control(touchMessage(action, w, h, x, y));
}

// hub_ is set in connect, and startScrcpy hands out a screen only after that has succeeded.
std::shared_ptr<videoSub> scrcpyScreen::watchVideo(const videoWant& want) { return hub_->subscribe(want); }

Result<Frame> scrcpyScreen::next(const Context& ctx, uint64_t after) {
  std::shared_ptr<pollScreen> still;
  {
    MutexLock lock(mu_);
    // The screenshot poller is made on the first call, so a screen watched only as video takes no
    // screenshots.
    if (!still_ && !done_.Closed()) {
      android* a = a_;
      const std::string serial = serial_;
      still_ = newPollScreen(
          [a, serial](const Context& c) -> Result<std::string> {
            auto [limit, cancel] = WithTimeout(c, android::kCommandLimit, a->clock());
            CmdOutput r = a->run(limit, {"-s", serial, "exec-out", "screencap", "-p"});
            cancel();
            if (!r.status) return Fail(Wrap(r.status.error(), "devices: no screenshot"));
            return std::move(r.out);
          },
          {}, a_->clock());
    }
    still = still_;
  }
  if (!still) return Fail(sentence(kErrScreenGone));
  // Waits outside mu_ on its own shared pointer, so close can take still_ away and end the poller
  // meanwhile.
  return still->next(ctx, after);
}

}  // namespace varnel::devices::androidsdk
