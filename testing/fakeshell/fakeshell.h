// A fake shell for tests: connects to a core's shell link over loopback
// TCP, sends its first line and messages, and reads what the core sends.
// It checks nothing itself, so tests can also send what a real shell never
// would (a wrong secret, a late or overlong line).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::net {
class Conn;
}

namespace varnel::testing {

// One message as it crosses the link.
struct ShellMessage {
  std::string id;
  std::string kind;
  RawJson data;
  std::string error;
};
VARNEL_RECORD(ShellMessage, FIELD_OMIT(id), FIELD(kind), FIELD_OMIT(data), FIELD_OMIT(error));

// What core.json says.
struct CoreFile {
  std::string addr;
  std::string secret;
  int64_t pid = 0;
  std::string version;
};
VARNEL_RECORD(CoreFile, FIELD(addr), FIELD(secret), FIELD(pid), FIELD(version));

Result<CoreFile> ReadCoreFile(const std::string& profile_dir);

class FakeShell {
 public:
  // Connects without sending anything.
  static Result<std::unique_ptr<FakeShell>> Connect(const std::string& addr);
  // Reads <dir>/core.json, connects and sends the first line with its secret.
  static Result<std::unique_ptr<FakeShell>> Attach(const std::string& profile_dir);
  // Attach, then waits for the core's welcome (the first message of every
  // attached shell) and, when `attached` is given, until it holds: the
  // core's own side of the attach (such as its link's Attached) is done.
  static Result<std::unique_ptr<FakeShell>> AttachWelcomed(const std::string& profile_dir,
                                                           const std::function<bool()>& attached = {});
  ~FakeShell();

  // Writes `text` as it is (no line feed added).
  Status Write(std::string_view text);
  Status SendFirst(const std::string& secret, bool probe = false);
  Status Send(const ShellMessage& m);

  // The next message, waiting up to `limit`.
  Result<ShellMessage> Next(Duration limit = seconds(30));
  // Skips messages until one of `kind` (with `id`, when given) arrives.
  Result<ShellMessage> WaitFor(std::string_view kind, std::string_view id = {}, Duration limit = seconds(30));
  // True when the core closes the connection within `limit`, whatever it
  // sends first; `sent` counts the messages it sent meanwhile.
  bool WaitClosed(Duration limit = seconds(30), int* sent = nullptr);
  void Close();
  // Bytes the core sent that have not been read yet.
  size_t Unread() const;

 private:
  explicit FakeShell(std::unique_ptr<net::Conn> c);
  std::unique_ptr<net::Conn> conn_;
};

}  // namespace varnel::testing
