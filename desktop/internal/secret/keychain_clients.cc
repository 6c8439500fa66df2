#include "desktop/internal/secret/keychain_clients.h"

#include <stdlib.h>
#include <unistd.h>

#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace varnel::desktop::secret {

namespace {

constexpr std::string_view kEncoded = "varnel-base64:";
// security reads interactive command lines into a fixed buffer; stay well
// inside it.
constexpr size_t kMaxCommandLine = 4000;
// security's exit status for a missing item.
constexpr int kSecurityNotFound = 44;
// Keychain tools answer in a line or two; more is not an answer of ours.
constexpr size_t kOutLimit = 1 << 20;

bool plainText(std::string_view v) {
  if (v.empty() || v.starts_with(kEncoded) || v.front() == ' ' || v.back() == ' ') return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string hexOf(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A name for one word of an interactive command line: single-quoted, so it
// must hold no quote and no control character that would end the line.
Result<std::string> quotedName(std::string_view what, const std::string& name) {
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) {
      return Failf("keychain: the {} name holds a character the keychain tool cannot take", what);
    }
  }
  return "'" + name + "'";
}

struct ToolRun {
  ExitStatus status;
  std::string out;
  std::string err;  // trimmed
};

// Runs a keychain tool within ctx. Its end (deadline or cancel) is an error
// of its own, so callers never mistake a killed tool for an answer.
Result<ToolRun> runTool(const Context& ctx, std::vector<std::string> argv, std::string_view input = {}) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.pipe_stdin = true;
  opts.error_tail = 4096;
  Result<RunOutput> run = Run(ctx, std::move(opts), input, kOutLimit);
  if (!run) return Fail(ctx.Done() ? KeychainEnded(ctx) : Wrap(run.error(), "keychain"));
  return ToolRun{run->status, std::move(run->out), std::string(TrimSpace(run->err))};
}

Error toolError(const std::string& op, const ToolRun& r) {
  if (r.err.empty()) return Errorf("keychain: {}: {}", op, r.status.String());
  return Errorf("keychain: {}: {}: {}", op, r.status.String(), r.err);
}

std::string withoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string EncodeKeychainValue(std::string_view value) {
  if (plainText(value)) return std::string(value);
  return std::string(kEncoded) + Base64Encode(value);
}

Result<std::string> DecodeKeychainValue(std::string_view stored) {
  if (!stored.starts_with(kEncoded)) return std::string(stored);
  Result<std::string> raw = Base64Decode(stored.substr(kEncoded.size()));
  if (!raw) return Failf("keychain: the item's value is damaged");
  return raw;
}

// ---- security ----

Result<std::string> SecurityKeychain::Get(const Context& ctx, const std::string& service,
                                          const std::string& account) {
  ToolRun r = TRY(runTool(ctx, {program_, "find-generic-password", "-s", service, "-a", account, "-w"}));
  if (r.status.code == kSecurityNotFound) return Fail(kErrNoItem);
  if (!r.status.Ok()) return Fail(toolError("find-generic-password", r));
  return DecodeKeychainValue(withoutLineEnd(std::move(r.out)));
}

Status SecurityKeychain::Delete(const Context& ctx, const std::string& service, const std::string& account) {
  ToolRun r = TRY(runTool(ctx, {program_, "delete-generic-password", "-s", service, "-a", account}));
  if (r.status.code == kSecurityNotFound) return Fail(kErrNoItem);
  if (!r.status.Ok()) return Fail(toolError("delete-generic-password", r));
  return OkStatus();
}

Status SecurityKeychain::Set(const Context& ctx, const std::string& service, const std::string& account,
                             std::string_view value) {
  std::string s = TRY(quotedName("service", service));
  std::string a = TRY(quotedName("account", account));
  std::string line =
      fmt::format("add-generic-password -U -s {} -a {} -X {}\n", s, a, hexOf(EncodeKeychainValue(value)));
  if (line.size() > kMaxCommandLine) return Failf("keychain: the value is too long for the keychain");
  ToolRun r = TRY(runTool(ctx, {program_, "-i"}, line));
  // In interactive mode a failing command only prints its error: anything
  // on standard error is a failure.
  if (!r.status.Ok() || !r.err.empty()) return Fail(toolError("add-generic-password", r));
  return OkStatus();
}

// ---- secret-tool ----

bool SecretServiceKeychain::Usable(const std::string& program) {
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0' && ::access(program.c_str(), X_OK) == 0;
}

Result<std::string> SecretServiceKeychain::Get(const Context& ctx, const std::string& service,
                                               const std::string& account) {
  ToolRun r = TRY(runTool(ctx, {program_, "lookup", "service", service, "account", account}));
  // A missing item is a silent exit with status 1.
  if ((r.status.code == 1 && r.err.empty()) || (r.status.Ok() && r.out.empty())) return Fail(kErrNoItem);
  if (!r.status.Ok()) return Fail(toolError("lookup", r));
  return DecodeKeychainValue(withoutLineEnd(std::move(r.out)));
}

Status SecretServiceKeychain::Delete(const Context& ctx, const std::string& service,
                                     const std::string& account) {
  ToolRun r = TRY(runTool(ctx, {program_, "clear", "service", service, "account", account}));
  if (!r.status.Ok()) return Fail(toolError("clear", r));
  return OkStatus();
}

Status SecretServiceKeychain::Set(const Context& ctx, const std::string& service, const std::string& account,
                                  std::string_view value) {
  std::string label = fmt::format("{} ({})", service, account);
  ToolRun r = TRY(runTool(ctx, {program_, "store", "--label", label, "service", service, "account", account},
                          EncodeKeychainValue(value)));
  if (!r.status.Ok()) return Fail(toolError("store", r));
  return OkStatus();
}

}  // namespace varnel::desktop::secret
