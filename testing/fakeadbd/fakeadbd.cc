// A stand-in Android device for Debian's real adb: it listens on loopback
// and speaks the device side of the adb transport protocol, so that
// `adb connect 127.0.0.1:<port>` attaches it as a wireless phone.
//
//   fakeadbd <bin folder>
//
// It prints "port <n>" on standard output once it listens and exits when
// its standard input ends. It answers CNXN at once (no AUTH) offering the
// shell protocol, runs "shell,v2,…:<command>" and "shell:<command>" with
// /bin/sh -c and "exec:<command>" as a raw stream, each with the bin
// folder first on PATH (where a test puts its stand-in device commands).
// "sync:" takes pushed files into files/<path> of VARNEL_ADB_STUB, and
// "localabstract:<name>" streams to the loopback port that the file
// "forward" there names, as a device's socket would. Every other service
// is refused by closing the stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kCnxn = 0x4e584e43;
constexpr uint32_t kOpen = 0x4e45504f;
constexpr uint32_t kOkay = 0x59414b4f;
constexpr uint32_t kClse = 0x45534c43;
constexpr uint32_t kWrte = 0x45545257;
constexpr uint32_t kVersion = 0x01000001;
constexpr uint32_t kMaxData = 256 * 1024;

// The shell protocol's packet kinds.
constexpr char kStdout = 1;
constexpr char kStderr = 2;
constexpr char kExit = 3;

constexpr const char* kBanner =
    "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2";

std::string binDir;

bool readFull(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct stream {
  uint32_t local = 0;
  uint32_t remote = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool acked = true;
  bool closed = false;
  pid_t pid = -1;
  // What the host wrote, for the services that read it.
  std::deque<std::string> inbox;
};

std::string stubDir() {
  const char* d = std::getenv("VARNEL_ADB_STUB");
  return d ? d : ".";
}

class connection : public std::enable_shared_from_this<connection> {
 public:
  explicit connection(int fd) : fd_(fd) {}
  ~connection() { ::close(fd_); }

  void serve() {
    for (;;) {
      unsigned char head[24];
      if (!readFull(fd_, head, sizeof head)) break;
      const uint32_t cmd = le32(head), a0 = le32(head + 4), a1 = le32(head + 8), len = le32(head + 12);
      if (len > 16 * 1024 * 1024) break;
      std::string data(len, '\0');
      if (len > 0 && !readFull(fd_, data.data(), len)) break;
      switch (cmd) {
        case kCnxn:
          max_ = std::min<uint32_t>(a1 == 0 ? 4096 : a1, kMaxData);
          send(kCnxn, kVersion, kMaxData, std::string(kBanner));
          break;
        case kOpen:
          open(a0, data);
          break;
        case kOkay:
          if (auto s = find(a1)) {
            std::lock_guard lock(s->mu);
            s->acked = true;
            s->cv.notify_all();
          }
          break;
        case kWrte:
          // A shell's standard input is not passed on: the commands read
          // none.
          if (auto s = find(a1)) {
            std::lock_guard lock(s->mu);
            s->inbox.push_back(std::move(data));
            s->cv.notify_all();
          }
          send(kOkay, a1, a0, "");
          break;
        case kClse:
          if (auto s = find(a1)) close(s, false);
          break;
        default:
          break;
      }
    }
    std::map<uint32_t, std::shared_ptr<stream>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(streams_);
    }
    for (auto& [id, s] : left) close(s, false);
  }

 private:
  void send(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    std::string out;
    putLE32(out, cmd);
    putLE32(out, a0);
    putLE32(out, a1);
    putLE32(out, static_cast<uint32_t>(data.size()));
    putLE32(out, sum);
    putLE32(out, cmd ^ 0xffffffffu);
    out += data;
    std::lock_guard lock(wmu_);
    (void)writeFull(fd_, out.data(), out.size());
  }

  std::shared_ptr<stream> find(uint32_t local) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(local);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Ends a stream once; `tell` sends the host its CLSE.
  void close(const std::shared_ptr<stream>& s, bool tell) {
    bool first = false;
    {
      std::lock_guard lock(s->mu);
      first = !s->closed;
      s->closed = true;
      s->cv.notify_all();
      if (s->pid > 0) ::kill(-s->pid, SIGKILL);
    }
    {
      std::lock_guard lock(mu_);
      streams_.erase(s->local);
    }
    if (first && tell) send(kClse, s->local, s->remote, "");
  }

  // Sends bytes on a stream, one unacknowledged WRTE at a time.
  bool write(const std::shared_ptr<stream>& s, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, max_);
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->acked || s->closed; });
        if (s->closed) return false;
        s->acked = false;
      }
      send(kWrte, s->local, s->remote, bytes.substr(at, n));
      at += n;
    }
    return true;
  }

  void open(uint32_t remote, std::string service) {
    while (!service.empty() && service.back() == '\0') service.pop_back();
    const size_t colon = service.find(':');
    const std::string kind = service.substr(0, colon);
    const std::string command = colon == std::string::npos ? "" : service.substr(colon + 1);
    const bool shell = kind == "shell" || kind.rfind("shell,", 0) == 0;
    const bool known = shell || kind == "exec" || kind == "sync" || kind == "localabstract";
    if (!known || colon == std::string::npos) {
      send(kClse, 0, remote, "");
      return;
    }
    int sock = -1;
    if (kind == "localabstract") {
      sock = dialForward();
      if (sock < 0) {
        send(kClse, 0, remote, "");
        return;
      }
    }
    const bool v2 = shell && (kind + ",").find(",v2,") != std::string::npos;
    auto s = std::make_shared<stream>();
    s->remote = remote;
    {
      std::lock_guard lock(mu_);
      s->local = next_++;
      streams_[s->local] = s;
    }
    send(kOkay, s->local, remote, "");
    auto self = shared_from_this();
    if (kind == "sync") {
      std::thread([self, s] { self->sync(s); }).detach();
    } else if (sock >= 0) {
      std::thread([self, s, sock] { self->relayOut(s, sock); }).detach();
      std::thread([self, s, sock] { self->relayIn(s, sock); }).detach();
    } else {
      std::thread([self, s, command, v2, merge = shell && !v2] {
        self->run(s, command, v2, merge);
      }).detach();
    }
  }

  // The loopback port that the forward file names.
  static int dialForward() {
    std::ifstream in(stubDir() + "/forward");
    int port = 0;
    if (!(in >> port) || port <= 0) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  // The next piece the host wrote; false once the stream is closed.
  static bool take(const std::shared_ptr<stream>& s, std::string& into) {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return !s->inbox.empty() || s->closed; });
    if (s->inbox.empty()) return false;
    into += s->inbox.front();
    s->inbox.pop_front();
    return true;
  }

  // The device socket's bytes to the host.
  void relayOut(const std::shared_ptr<stream>& s, int sock) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t got = ::read(sock, buf, sizeof buf);
      if (got <= 0 || !write(s, std::string(buf, static_cast<size_t>(got)))) break;
    }
    // relayIn closes the socket once the stream is closed: it is not
    // touched after that.
    ::shutdown(sock, SHUT_RDWR);
    close(s, true);
  }
  // The host's bytes to the device socket, which is closed here last.
  void relayIn(const std::shared_ptr<stream>& s, int sock) {
    for (std::string piece; take(s, piece); piece.clear()) {
      if (!writeFull(sock, piece.data(), piece.size())) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->closed; });
    }
    ::close(sock);
  }

  // The file sync service, as far as a push needs it: STAT, SEND with its
  // DATA and DONE, and QUIT.
  void sync(const std::shared_ptr<stream>& s) {
    std::string buf;
    auto need = [&](size_t n) {
      while (buf.size() < n) {
        if (!take(s, buf)) return false;
      }
      return true;
    };
    auto word = [&](size_t at) { return le32(reinterpret_cast<const unsigned char*>(buf.data() + at)); };
    for (;;) {
      if (!need(8)) break;
      const std::string id = buf.substr(0, 4);
      const uint32_t len = word(4);
      if (id == "QUIT" || len > 4096 || !need(8 + len)) break;
      const std::string arg = buf.substr(8, len);
      buf.erase(0, 8 + len);
      if (id == "STAT") {
        // Nothing is there yet: mode, size and time are 0.
        std::string reply = "STAT";
        for (int i = 0; i < 3; ++i) putLE32(reply, 0);
        if (!write(s, reply)) break;
        continue;
      }
      if (id != "SEND") break;
      const std::string path = arg.substr(0, arg.rfind(','));
      std::string content;
      bool done = false;
      while (!done) {
        if (!need(8)) break;
        const std::string part = buf.substr(0, 4);
        const uint32_t n = word(4);
        if (part == "DONE") {
          buf.erase(0, 8);
          done = true;
          break;
        }
        if (part != "DATA" || !need(8 + n)) break;
        content += buf.substr(8, n);
        buf.erase(0, 8 + n);
      }
      if (!done) break;
      const std::filesystem::path to = stubDir() + "/files" + path;
      std::error_code ec;
      std::filesystem::create_directories(to.parent_path(), ec);
      std::ofstream(to, std::ios::binary) << content;
      std::string okay = "OKAY";
      putLE32(okay, 0);
      if (!write(s, okay)) break;
    }
    close(s, true);
  }

  static std::string packet(char id, const std::string& data) {
    std::string out(1, id);
    putLE32(out, static_cast<uint32_t>(data.size()));
    return out + data;
  }

  void run(const std::shared_ptr<stream>& s, const std::string& command, bool v2, bool merge) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      close(s, true);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "PATH=", 5) == 0) continue;
      env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + binDir + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dashC = "-c", line = command;
    char* argv[] = {sh.data(), dashC.data(), line.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, merge ? out[1] : err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      close(s, true);
      return;
    }
    {
      std::lock_guard lock(s->mu);
      s->pid = pid;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool ok = true;
    char buf[64 * 1024];
    while (open > 0 && ok) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && ok; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::string bytes(buf, static_cast<size_t>(got));
        if (v2) {
          ok = write(s, packet(i == 0 ? kStdout : kStderr, bytes));
        } else if (i == 0) {
          ok = write(s, bytes);
        } else {
          // A raw stream carries standard output alone.
          (void)::write(2, bytes.data(), bytes.size());
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(s->mu);
      s->pid = -1;
    }
    if (ok && v2) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ok = write(s, packet(kExit, std::string(1, static_cast<char>(code))));
    }
    if (ok) {
      // The last WRTE is acknowledged before the stream ends.
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->acked || s->closed; });
    }
    close(s, true);
  }

  const int fd_;
  std::mutex wmu_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<stream>> streams_;
  uint32_t next_ = 1;
  uint32_t max_ = 4096;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fakeadbd <bin folder>\n");
    return 2;
  }
  binDir = argv[1];
  std::signal(SIGPIPE, SIG_IGN);
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("fakeadbd: listen");
    return 1;
  }
  std::printf("port %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  // Ends with its standard input, so it never outlives the test.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ::usleep(10000);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c = std::make_shared<connection>(fd)] { c->serve(); }).detach();
  }
}
