/*
 * Holds the test process's private folder and gives tests fresh folders under it, polling,
 * whole-file access, process checks and a loopback address that refuses connections. The test
 * entry sets the root before it runs the tests; g_root has no lock, so it must not change once
 * threads read it. ProcessGone and LiveInGroup both go through readStat, which reads /proc anew on
 * each call, so their answers are snapshots.
 */
#include "testing/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnel::testing {

namespace {
std::string g_root;
std::atomic<int> g_counter{0};
}  // namespace

void SetTestRoot(const std::string& root) { g_root = root; }

const std::string& TestRoot() { return g_root; }

std::string MakeTempDir(const std::string& stem) {
  // The shared atomic counter keeps names apart across threads and stems: "t" then "db" give t-0
  // and db-1.
  std::string dir = g_root + "/" + stem + "-" + std::to_string(g_counter++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string NodeModules() {
  const char* given = std::getenv("VARNEL_NODE_MODULES");
  return given != nullptr && *given != '\0' ? given : VARNEL_NODE_MODULES;
}
std::string SourceDir() { return VARNEL_SOURCE_DIR; }
std::string BinaryDir() { return VARNEL_BINARY_DIR; }

bool HaveNodeModule(const std::string& name) {
  return std::filesystem::exists(NodeModules() + "/" + name + "/package.json");
}

// The deadline is checked only after pred fails, so pred runs at least once even with a zero
// limit, and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string AtTheDescriptorLimit() {
  const char* given = std::getenv("UBSAN_OPTIONS");
  std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
  // The entry goes last because a later option overrides an earlier one; what the environment
  // already sets is otherwise kept.
  return "UBSAN_OPTIONS=" + options + "halt_on_error=0";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// The process's state letter and process group from /proc/<pid>/stat; the
// state is 0 when the process is not there.
struct ProcStat {
  char state = 0;
  long pgrp = 0;
};

ProcStat readStat(const std::string& path) {
  ProcStat out;
  std::string stat;
  // A process that ends while its stat file is read fails the read with
  // ESRCH, which the stream reports by throwing: that process is gone.
  try {
    std::ifstream in(path);
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return out;
  }
  // The program name sits in parentheses and may itself hold spaces or ')', so the last one ends
  // it. In "12 (a) b) S 1 12" close is 8, and parsing from 10 gives state S, parent 1, group 12.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return out;
  std::istringstream rest(stat.substr(close + 2));
  long ppid = 0;
  rest >> out.state >> ppid >> out.pgrp;
  return out;
}

}  // namespace

bool ProcessGone(pid_t pid) {
  char state = readStat("/proc/" + std::to_string(pid) + "/stat").state;
  // State 0 is readStat's answer for a process it could not read.
  return state == 0 || state == 'Z' || state == 'X';
}

int LiveInGroup(pid_t pgid) {
  int n = 0;
  // Processes come and go while the folder is read: nothing here throws.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    ProcStat st = readStat((entry.path() / "stat").string());
    if (st.state != 0 && st.pgrp == pgid && st.state != 'Z' && st.state != 'X') ++n;
  }
  return n;
}

RefusedAddr::RefusedAddr() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("a socket for a refused address could not be made");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into a.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    // A throwing constructor never reaches the destructor, so the descriptor is closed first.
    throw std::runtime_error("a port for a refused address could not be bound");
  }
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

RefusedAddr::~RefusedAddr() { ::close(fd_); }

}  // namespace varnel::testing
