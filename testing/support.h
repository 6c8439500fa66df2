// Helpers every test binary has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace varnel::testing {

// The private folder of this test process; HOME, XDG_* and TMPDIR point
// inside it (set up by the test entry).
const std::string& TestRoot();
// A fresh empty folder under TestRoot().
std::string MakeTempDir(const std::string& stem = "t");

// Where the npm test peers are installed (node_modules; VARNEL_NODE_MODULES
// in the environment points the tests at another folder), and the source
// and build folders.
std::string NodeModules();
std::string SourceDir();
std::string BinaryDir();
// True when Node's module `name` is installed for the tests.
bool HaveNodeModule(const std::string& name);

// Polls `pred` until it holds or `limit` passes; true when it held.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when the process is gone or only a zombie waiting for its reaper
// (orphans are reaped slowly here).
bool ProcessGone(pid_t pid);
// Live (not zombie) processes whose process group is `pgid`.
int LiveInGroup(pid_t pgid);

// The environment entry a program gets when a test runs it out of open
// files: the sanitizers' type check reports any object as of the wrong type
// when it cannot make the pipe it checks through, so there it reports and
// goes on instead of ending the program (the builds' default).
std::string AtTheDescriptorLimit();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A loopback address that refuses connections for as long as it lives: its
// port is bound and never listened on, so nothing else takes it meanwhile,
// as a port whose listener was closed for the purpose may be taken by
// another test's server.
class RefusedAddr {
 public:
  RefusedAddr();
  ~RefusedAddr();
  RefusedAddr(const RefusedAddr&) = delete;
  RefusedAddr& operator=(const RefusedAddr&) = delete;
  // "127.0.0.1:port".
  const std::string& Addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

}  // namespace varnel::testing
