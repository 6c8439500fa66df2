// The core's end of the shell link: a loopback TCP port published with a
// fresh secret in core.json, a first line that proves the secret, then one
// JSON message per line both ways. One shell is served at a time; a shell
// that connects replaces the one before it. The same file lets a second
// core find out that this one serves the folder (Running).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/shelllink/records.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"

namespace varnel::net {
class Listener;
}

namespace varnel::desktop::shelllink {

// What Send, Call and the other shell operations answer without a shell.
extern const Error kErrNoWindow;  // "shelllink: Varnel's window is not running"

// Lines after the first may be this long, the line feed included.
inline constexpr size_t kMaxLine = 64u << 20;
// The first line must fit in this many bytes and come within kFirstLineTime.
inline constexpr size_t kMaxFirstLine = 4096;
inline constexpr Duration kFirstLineTime = seconds(5);
// Every write to a shell has this long.
inline constexpr Duration kWriteTime = seconds(5);
// A show that failed is sent to a shell that attaches within this long.
inline constexpr Duration kShowKeep = seconds(50);
// The handler queue of one shell.
inline constexpr size_t kHandlerQueue = 64;

// At most this many accepted connections wait for their first line at
// once, so silent connections cannot use up the process's descriptors or
// threads. When one more comes, the oldest of them that is already reading
// gives way to it (the newcomer waits, before it has a worker, while none
// is reading yet): silent connections, however many and however often
// reopened, cannot keep the shell out, and an attached shell is never
// among them.
inline constexpr size_t kMaxWaitingFirstLine = 16;

// What the server asks of its owner (the app): the welcome, the status
// flags and the shell's messages. Every method may be called from the
// link's workers at any time until Join returns; none is called with a lock
// of the server held.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // The `shell` member of the welcome, asked afresh at every attach; empty
  // for none.
  virtual RawJson Welcome() { return {}; }
  // The three status flags.
  virtual bool NotifyOn() { return false; }
  virtual bool AwakeOn() { return false; }
  virtual bool PortsOn() { return false; }
  // A newly attached shell pushed out the one before it.
  virtual void OnReplace() {}
  // Answers every message from the shell that is not an answer to a core
  // request; an empty RawJson answers without data.
  virtual Result<RawJson> Handle(const Message& m);
  // Called by the reader at once for every "stop", before it is queued.
  virtual void OnStop(const Message& m);
  // A shell was attached; the attached shell went away while the server
  // still serves (after its handler has ended).
  virtual void OnAttach() {}
  virtual void OnDetach() {}
};

struct Options {
  std::string dir;      // the profile folder, where core.json lives
  std::string version;  // the core's version
  // Outlives the server's workers (Join); the defaults of Delegate when
  // empty.
  Delegate* delegate = nullptr;
  std::shared_ptr<Logger> log;  // the default logger when empty

  // Internal, for tests: the clock of the pending show, the first line and
  // the writes, and how long a connection has for its first line.
  const Clock* clock = nullptr;
  Duration first_line_time = kFirstLineTime;
};

class Server {
 public:
  explicit Server(Options o);
  // Join.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:0, makes the secret, writes core.json and starts
  // accepting. When the file cannot be written nothing listens.
  Status Start();
  // Stops serving: no new shell is attached, the listener closes, a shell
  // that goes away no longer reaches on_detach, and core.json is removed
  // when it still describes this server. Acts once.
  void Leave();
  // Leave, then closes every connection.
  void Close();
  // Close, then waits until the server's workers have ended, so that no
  // option is called any more.
  void Join();

  bool Attached() const;
  // The State this server wrote (empty before Start).
  State state() const;

  // One message without an id; data is left out when empty.
  Status Send(std::string_view kind, const RawJson& data = {});
  // A request to the shell that waits for its answer, the connection's end
  // or ctx's end. An answer's error comes back with exactly its text.
  Result<RawJson> CallRaw(const Context& ctx, std::string_view kind, const RawJson& args = {});
  // The same, decoding the answer's data (when there is any) into *out.
  template <typename T>
  Status Call(const Context& ctx, std::string_view kind, const RawJson& args, T* out) {
    RawJson data = TRY(CallRaw(ctx, kind, args));
    if (out == nullptr || data.empty()) return OkStatus();
    *out = TRY(DecodeJson<T>(data.text));
    return OkStatus();
  }

  // The core's view of the shell.
  void Show(const std::string& url);
  Result<std::string> PickFolder();
  Status Notify(const Notification& n);
  void Changed(const CoreStatus& status);
  bool Focused() const;
  std::string Clipboard();
  Status OpenAtLogin(bool on);
  bool OpensAtLogin() const;

  void SetFocused(bool on);
  void SetOpensAtLogin(bool on);

  struct Conn;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  void attach(const std::shared_ptr<Conn>& c);
  void readLoop(const std::shared_ptr<Conn>& c);
  void handleLoop(const std::shared_ptr<Conn>& c);
  void detach(const std::shared_ptr<Conn>& c);
  void closeAll() VARNEL_EXCLUDES(conns_mu_);
  // Writes one whole line with its own 5 s; the wait for the connection's
  // turn also ends with `caller`.
  Status write(const std::shared_ptr<Conn>& c, const Message& m,
               const Context& caller = Context::Background());
  std::shared_ptr<Conn> attached() const;
  Status sendStatus(const std::shared_ptr<Conn>& c, const ShellStatus& st);
  // Joins the workers that have ended and forgets connections that went.
  void reapWorkers() VARNEL_EXCLUDES(conns_mu_);
  // Makes room for one more connection waiting for its first line: false
  // when the waiting ones are at the bound and none of them can give way
  // yet (all were accepted so recently that none is reading); `room_` is
  // notified when that may have changed.
  bool makeRoom() VARNEL_EXCLUDES(conns_mu_);
  // Logs a failing accept once for each new error text; "" when accepting
  // works again.
  void noteAcceptError(const std::string& text);

  // Constant after construction.
  const Options o_;
  Delegate& delegate_;
  const Clock& clock_;
  std::shared_ptr<Logger> log_;

  // Set by Start before the accept worker begins; constant afterwards.
  std::unique_ptr<net::Listener> ln_;
  State state_;
  ScopedContext serving_;  // ends when the server leaves

  // Never held while writing to a connection or calling the delegate.
  mutable Mutex mu_;
  std::shared_ptr<Conn> shell_ VARNEL_GUARDED_BY(mu_);
  bool focused_ VARNEL_GUARDED_BY(mu_) = false;
  bool login_ VARNEL_GUARDED_BY(mu_) = false;
  std::optional<ShellStatus> status_ VARNEL_GUARDED_BY(mu_);
  std::string show_ VARNEL_GUARDED_BY(mu_);
  MonoTime show_at_ VARNEL_GUARDED_BY(mu_){};
  uint64_t next_id_ VARNEL_GUARDED_BY(mu_) = 0;
  bool stopped_ VARNEL_GUARDED_BY(mu_) = false;
  bool listening_ VARNEL_GUARDED_BY(mu_) = false;

  // The accept worker's own: the last accept error logged.
  std::string accept_error_;

  // Workers: the accept worker and one per connection, joined by Join.
  // A connection's worker alone owns it, so its socket and wake-up pipes
  // go when the worker ends; conns_ sees it only to close it. conns_mu_ is
  // taken after mu_ if ever both.
  Mutex conns_mu_;
  std::list<std::weak_ptr<Conn>> conns_ VARNEL_GUARDED_BY(conns_mu_);
  // Notified when a connection's worker begins to read its first line or
  // is done with it.
  Signal room_;
  Workers workers_;
  std::jthread accept_;
};

// Reads and decodes <dir>/core.json.
Result<State> ReadState(const std::string& dir);

// True when a core answers a probe at the address core.json names: 1 s to
// connect and 2 s for the whole exchange.
bool Running(const std::string& dir);

}  // namespace varnel::desktop::shelllink
