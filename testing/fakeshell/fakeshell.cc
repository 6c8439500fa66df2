/*
 * Speaks the core's line protocol over one TCP connection, with one JSON object per line. The
 * address and secret come from core.json; the secret's line has to go out before any message.
 * Reads take lines off the connection in order and keep none, so a message passed over by one call
 * is gone for the next.
 */
#include "testing/fakeshell/fakeshell.h"

#include "internal/base/file.h"
#include "internal/net/tcp.h"
#include "testing/support.h"

namespace varnel::testing {

namespace {
constexpr size_t kLineLimit = 80u << 20;  // more than the core ever sends
}

Result<CoreFile> ReadCoreFile(const std::string& profile_dir) {
  std::string text = TRY(varnel::ReadFile(profile_dir + "/core.json"));
  return DecodeJson<CoreFile>(text);
}

FakeShell::FakeShell(std::unique_ptr<net::Conn> c) : conn_(std::move(c)) {}
FakeShell::~FakeShell() { Close(); }

Result<std::unique_ptr<FakeShell>> FakeShell::Connect(const std::string& addr) {
  auto c = TRY(net::Conn::Dial(Context::Background(), addr, seconds(5)));
  return std::unique_ptr<FakeShell>(new FakeShell(std::move(c)));
}

Result<std::unique_ptr<FakeShell>> FakeShell::Attach(const std::string& profile_dir) {
  CoreFile f = TRY(ReadCoreFile(profile_dir));
  auto shell = TRY(Connect(f.addr));
  TRY(shell->SendFirst(f.secret));
  return shell;
}

Result<std::unique_ptr<FakeShell>> FakeShell::AttachWelcomed(const std::string& profile_dir,
                                                             const std::function<bool()>& attached) {
  auto shell = TRY(Attach(profile_dir));
  ShellMessage first = TRY(shell->Next());
  // Reading the welcome here uses it up, so the caller's first Next returns whatever follows it.
  if (first.kind != "welcome") return Failf("fakeshell: the first message was {:?}", first.kind);
  if (attached && !WaitUntil(attached)) return Failf("fakeshell: the core never took the shell");
  return shell;
}

Status FakeShell::Write(std::string_view text) {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
  return conn_->Write(ctx, text);
}

Status FakeShell::SendFirst(const std::string& secret, bool probe) {
  // Built by hand around the escaped secret: abc with probe set gives
  // {"secret":"abc","probe":true} and a line feed, which ends the line for the reader.
  std::string line = "{\"secret\":";
  json_detail::AppendString(line, secret);
  if (probe) line += ",\"probe\":true";
  line += "}\n";
  return Write(line);
}

Status FakeShell::Send(const ShellMessage& m) { return Write(EncodeJson(m) + "\n"); }

Result<ShellMessage> FakeShell::Next(Duration limit) {
  ScopedContext ctx(WithTimeout(Context::Background(), limit));
  std::string line = TRY(conn_->ReadLine(ctx, kLineLimit));
  return DecodeJson<ShellMessage>(line);
}

Result<ShellMessage> FakeShell::WaitFor(std::string_view kind, std::string_view id, Duration limit) {
  MonoTime end = RealClock().Now() + limit;
  for (;;) {
    // The limit covers the whole wait, not each message: with 30 seconds and an unrelated message
    // after 12, the next read gets 18. Messages that do not match are dropped.
    Duration left = end - RealClock().Now();
    if (left <= Duration::zero()) return Failf("fakeshell: no {} message in time", kind);
    ShellMessage m = TRY(Next(left));
    if (m.kind == kind && (id.empty() || m.id == id)) return m;
  }
}

bool FakeShell::WaitClosed(Duration limit, int* sent) {
  ScopedContext ctx(WithTimeout(Context::Background(), limit));
  int n = 0;
  for (;;) {
    auto line = conn_->ReadLine(ctx, kLineLimit);
    if (!line) {
      if (sent) *sent = n;
      // One context spans all the reads, so a core that keeps sending cannot stretch the limit. A
      // read that fails while time is left counts as closed; one that fails because time ran out
      // does not.
      return !ctx.ctx().Done();
    }
    ++n;
  }
}

size_t FakeShell::Unread() const { return conn_ ? conn_->Unread() : 0; }

void FakeShell::Close() {
  if (conn_) conn_->Close();
}

}  // namespace varnel::testing
