// Linked calls from another of the person's machines: one command, one
// file read or one file write, and the stop of a command under way.
#include "internal/crossmachine/crossmachine.h"

#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/host/requests.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kCallMissing = "The call is missing.";

// The answer of remote_cancel.
struct Stopped {
  bool stopped = false;
};
VARNEL_RECORD(Stopped, FIELD(stopped));

}  // namespace

Handlers LinkedCalls::handlers() {
  auto call = [this](const Context& ctx, const Ask& a) { return remoteRequest(ctx, a); };
  Handlers h;
  h["remote_exec"] = call;
  h["remote_read"] = call;
  h["remote_write"] = call;
  h["remote_cancel"] = call;
  return h;
}

Response LinkedCalls::remoteRequest(const Context& ctx, const Ask& a) {
  Result<std::optional<link::RemoteCall>> call = link::DecodeSub<link::RemoteCall>(a.req.exec);
  if (!call) return link::Refuse(std::string(kRequestUnreadable));
  if (!*call) return link::Refuse(std::string(kCallMissing));
  if (a.req.kind == "remote_cancel") return Answer(Stopped{calls_.cancel((*call)->call)});
  if (!calls_.take()) return link::Refuse(std::string(linkedcall::kTooMany));
  ScopeGuard give([this] { calls_.give(); });
  const std::string home = p_.home.empty() ? HomeDir() : p_.home;
  const EnvList env = p_.env.empty() ? Environ() : p_.env;
  const std::vector<std::string> own =
      linkedcall::ownDirs(EnvLookup(env, "VARNEL_AGENT_DIR").value_or(""), UserConfigDir());
  if (a.req.kind == "remote_read") return AnswerOr(linkedcall::remoteRead(**call, home, own));
  if (a.req.kind == "remote_write") return AnswerOr(linkedcall::remoteWrite(**call, home));
  return AnswerOr(linkedcall::remoteExec(
      ctx, **call,
      linkedcall::Machine{
          .home = home, .core_env = env, .own = own, .calls = &calls_, .clock = &host_.clock()}));
}

}  // namespace varnel::runner
