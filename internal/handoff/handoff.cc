#include "internal/handoff/handoff.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/devicemove/arrival.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/host/requests.h"

namespace varnel::handoff {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSubject = "Say which session to hand off.";
constexpr std::string_view kUnknownKind = "This request is not one Varnel knows.";
constexpr std::string_view kLockPrefix = "handoff-session:";
constexpr std::string_view kHandedOff = ".handed-off-";
constexpr std::string_view kDarwin = "darwin";

}  // namespace

Handoff::Handoff(runner::Host& host, HandoffParts parts) : host_(host), p_(std::move(parts)) {}

runner::Handlers Handoff::handlers() {
  runner::Handlers h;
  // Every kind of the "device_move_" family.
  h[std::string(runner::kDeviceMovePrefix)] = [this](const Context& ctx, const runner::Ask& a) {
    return request(ctx, a);
  };
  h["move_worktree"] = [this](const Context& ctx, const runner::Ask& a) { return moveRequest(ctx, a); };
  h["file_raw"] = [this](const Context& ctx, const runner::Ask& a) { return fileRawRequest(ctx, a); };
  h["switch"] = [this](const Context& ctx, const runner::Ask& a) { return switchRequest(ctx, a); };
  return h;
}

runner::Response Handoff::request(const Context& ctx, const runner::Ask& a) {
  const std::string& thread = a.frame.thread_id;
  Result<std::optional<DeviceMove>> move = link::DecodeSub<DeviceMove>(a.req.device_move);
  if (!move) return link::Refuse(std::string(runner::kRequestUnreadable));
  if (!*move || thread.empty()) return link::Refuse(std::string(kNoSubject));
  const DeviceMove& m = **move;
  const std::string& kind = a.req.kind;
  auto answer = [](const auto& result) {
    if (!result) return link::Refuse(result.error().message());
    return runner::Answer(*result);
  };
  if (kind == "device_move_check") return runner::Answer(deviceCheck(ctx, thread, a.req.work_dir, m));
  if (kind == "device_move_probe") return answer(deviceProbe(ctx, thread, m, false));
  if (kind == "device_move_ready") return answer(deviceProbe(ctx, thread, m, true));
  if (kind == "device_move_left") {
    deviceLeft(ctx, thread, a.req.work_dir, m);
    return runner::Done();
  }
  if (kind == "device_move_drop") {
    deviceDrop(ctx, thread, m.move_id);
    return runner::Done();
  }
  if (kind == "device_move_pack") return answer(devicePack(ctx, thread, a.req.work_dir, m));
  if (kind == "device_move_unpack") return answer(deviceUnpack(ctx, thread, m));
  return link::Refuse(std::string(kUnknownKind));
}

git::Release Handoff::handoffLock(const std::string& thread_id) {
  if (!p_.locks) return [] {};
  Result<git::Release> r = p_.locks->lockKey(Context::Background(), std::string(kLockPrefix) + thread_id);
  if (!r) return [] {};
  return *r;
}

void Handoff::deviceLeft(const Context& ctx, const std::string& thread_id, const std::string& work_dir,
                         const DeviceMove& move) {
  ScopeGuard release(handoffLock(thread_id));
  const std::string dir = p_.state ? p_.state->dirOf(thread_id) : "";
  if (!dir.empty() && !work_dir.empty() && dir != work_dir) return;
  Result<moveShape> shape = moveShapeOf(ctx, thread_id, work_dir);
  if (p_.threads && p_.threads->isAlive(thread_id)) (void)p_.threads->stopWithin(thread_id, Duration::zero());
  if (p_.terms) p_.terms->closeThread(thread_id);
  if (shape && shape->worktree) {
    for (const moveRepo& r : shape->repos) {
      git::Output head = git::gitRun(ctx, r.Top, {"rev-parse", "--verify", "HEAD"});
      if (!head.ok()) continue;
      (void)git::gitRun(ctx, r.Top, {"update-ref", "--no-deref", "HEAD", git::trimSpace(head.out)});
    }
  }
  if (p_.state) p_.state->forgetThread(thread_id);
  devicemove::ConversationFiles conv =
      devicemove::conversationFiles(*this, move.provider, move.account, move.session_id);
  for (const devicemove::convFile& f : conv.files) {
    if (!devicemove::isTranscript(fs::path(f.abs).filename().string(), move.session_id)) continue;
    const std::string to = f.abs + std::string(kHandedOff) + git::safeName(move.move_id);
    (void)std::rename(f.abs.c_str(), to.c_str());
  }
  host_.log().Info("runner: a session was handed off to another device; its folders stay here",
                   {{"thread", thread_id}, {"to", move.to_name}});
}

void Handoff::deviceDrop(const Context& ctx, const std::string& thread_id, const std::string& move_id) {
  ScopeGuard release(handoffLock(thread_id));
  std::optional<devicemove::arrival> a = tables_.drop(move_id);
  if (!a || a->thread != thread_id) return;
  devicemove::undoArrival(ctx, *a, [this](const devicemove::arrival& made) { forgetArrival(made); });
}

void Handoff::disarmMoves(const std::string& thread_id) { tables_.disarm(thread_id); }

std::string Handoff::homeDir() const {
  Result<std::string> h = home();
  return h ? *h : "";
}

devicemove::AgentProgram Handoff::program(const std::string& provider, const std::string& account) const {
  if (!p_.programs) return devicemove::AgentProgram{.no_config_dir = true};
  runner::Program prog = p_.programs->program(provider, account);
  return devicemove::AgentProgram{
      .config_dir = prog.config_dir, .no_config_dir = prog.no_config_dir, .error = prog.error};
}

Result<std::string> Handoff::home() const {
  if (p_.home) return p_.home();
  std::string h = HomeDir();
  if (h.empty()) return Failf("runner: no home folder");
  return git::realPath(h).value_or(h);
}

std::vector<std::string> Handoff::environment() const { return p_.env.empty() ? Environ() : p_.env; }

bool Handoff::hasAgent(const std::string& provider) const { return p_.agents.contains(provider); }

std::string Handoff::osName() const { return p_.os.empty() ? std::string(kDarwin) : p_.os; }

}  // namespace varnel::handoff
