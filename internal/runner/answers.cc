// The answers the dispatch gives itself, the runner's own module, which
// Runner::New registers after the others; and the stand-in's refusal, the
// answer of a kind of the table that no module registered.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/git/files.h"
#include "internal/git/review.h"
#include "internal/helperruns/helpers.h"
#include "internal/host/requests.h"
#include "internal/link/terminal.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kSteerUnreadable = "The message could not be read.";

constexpr std::string_view kNothingInBackground =
    "The agent is not running, so nothing of it runs in the background.";

constexpr std::string_view kNothingToName = "There is nothing to name the session from.";
constexpr std::string_view kNamingOff = "Naming sessions is off on {}.";
constexpr std::string_view kNotNamed =
    "Claude could not name the session on {}. Check that Claude Code is signed in there.";
constexpr std::string_view kSideOff = "Side questions are off on {}.";
constexpr std::string_view kSideEmpty = "The side question is empty.";
constexpr std::string_view kSideFailed =
    "Claude could not answer on {}. Check that Claude Code is signed in there and that the session has had "
    "its first answer.";
constexpr Duration kNamingTime = seconds(20);

}  // namespace

Response Runner::notYet() const { return link::Refuse(fmt::format(fmt::runtime(kNotYet), o_.Name)); }

// The runner's own module: the kinds whose answers need the runner itself
// (its options, sessions, terminals and helpers) and no module of their own.
class Runner::OwnAnswers : public Module {
 public:
  explicit OwnAnswers(Runner& r) : r_(r), o_(r.o_) {}
  std::string_view name() const override { return kOwnAnswers; }
  Handlers handlers() override;

 private:
  Response notYet() const { return r_.notYet(); }

  // The runner, which keeps this module for its life.
  Runner& r_;
  const Options& o_;
};

std::shared_ptr<Module> Runner::ownAnswers() { return std::make_shared<OwnAnswers>(*this); }

Handlers Runner::OwnAnswers::handlers() {
  Handlers h;

  // Thread requests.
  h["steer"] = [](const Context&, const Ask&) { return link::Refuse(std::string(kNoTurnToSteer)); };
  h["steer_now"] = [this](const Context& ctx, const Ask& a) {
    Result<std::optional<link::SteerNow>> s = link::DecodeSub<link::SteerNow>(a.req.steer_now);
    if (!s || !*s || (*s)->id.empty()) return link::Refuse(std::string(kSteerUnreadable));
    if (!o_.Sessions) return link::Refuse(std::string(kSteerRead));
    return o_.Sessions->steerNow(ctx, a.frame.thread_id, (*s)->id);
  };
  h["stop_task"] = [this](const Context& ctx, const Ask& a) {
    if (!o_.Sessions) return link::Refuse(std::string(kNothingInBackground));
    return o_.Sessions->stopTask(ctx, a.frame.thread_id, a.req.task_id);
  };
  h["terminal_busy"] = [this](const Context&, const Ask& a) {
    std::string key = link::TerminalKey(a.frame.thread_id, a.req.terminal);
    return Answer(link::TerminalBusy{o_.Terms ? o_.Terms->running(key) : ""});
  };

  // Machine requests answered here.
  h["name"] = [this](const Context& ctx, const Ask& a) { return r_.nameRequest(ctx, a); };
  h["shell_busy"] = [this](const Context&, const Ask& a) {
    return Answer(link::TerminalBusy{o_.Terms ? o_.Terms->running("shell:" + a.frame.thread_id) : ""});
  };
  h["remote_status"] = [this](const Context&, const Ask&) {
    link::RemoteStatus st{.shell = true, .home = o_.Home.empty() ? HomeDir() : o_.Home};
    if (o_.Screen) st.desktop = o_.Screen->Status();
    return Answer(st);
  };

  // Session requests answered here from the machine-tool operations.
  h["files"] = [](const Context&, const Ask& a) {
    std::expected<git::Files, git::Refusal> r = git::readFiles(a.folder, a.req.path);
    if (!r) return link::Refuse(r.error().error, r.error().not_found);
    return Answer(*r);
  };
  h["servers"] = [this](const Context& ctx, const Ask& a) {
    std::vector<std::string> folders{a.folder};
    if (o_.Sessions && o_.Sessions->isAlive(a.frame.thread_id)) {
      for (const auto& [name, dir] : o_.Sessions->repoDirs(a.frame.thread_id)) {
        if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
      }
    }
    if (!o_.ListServers) return Answer(link::Servers{});
    return Answer(o_.ListServers(ctx, folders));
  };
  h["terminal"] = [this](const Context&, const Ask& a) {
    std::string key = link::TerminalKey(a.frame.thread_id, a.req.terminal);
    Result<link::TerminalOpened> t = o_.Terms ? o_.Terms->open(key, a.folder, a.req.cols, a.req.rows)
                                              : Failf("this build of Varnel has no terminals");
    if (!t) return link::Refuse(terminalError(t.error()));
    return Answer(*t);
  };
  h["save_plan"] = [this](const Context&, const Ask& a) {
    if (!o_.Files.savePlan) return notYet();
    Result<std::string> path = o_.Files.savePlan(a.folder, a.req.plan);
    if (!path) return link::Refuse(path.error().message());
    return Answer(link::SavedPlan{std::move(*path)});
  };
  h["write_file"] = [this](const Context&, const Ask& a) {
    if (!o_.Files.saveFile) return notYet();
    std::expected<link::Saved, Response> saved = o_.Files.saveFile(a.folder, a.req.write);
    if (!saved) return saved.error();
    return Answer(*saved);
  };
  h["side_chat"] = [this](const Context& ctx, const Ask& a) { return r_.answerSide(ctx, a); };
  h["secret"] = [this](const Context&, const Ask& a) {
    if (!o_.Sessions) return notYet();
    return o_.Sessions->putSecret(a.frame);
  };
  return h;
}

Response Runner::nameRequest(const Context& ctx, const Ask& a) {
  if (TrimSpace(a.req.message).empty()) return link::Refuse(std::string(kNothingToName));
  if (!o_.Namer) return link::Refuse(fmt::format(fmt::runtime(kNamingOff), o_.Name));
  ScopedContext limit(WithTimeout(ctx, kNamingTime, clock()));
  Context run = a.frame.thread_id.empty() ? limit.ctx() : WithHelperThread(limit, a.frame.thread_id);
  Result<Naming> named = o_.Namer(run, a.req.account, a.req.message, "", a.req.title_rules);
  if (!named || TrimSpace(named->title).empty()) {
    log().Info(
        "runner: naming the session again failed",
        {{"thread", a.frame.thread_id}, {"err", named ? Error("the title was empty") : named.error()}});
    return link::Refuse(fmt::format(fmt::runtime(kNotNamed), o_.Name));
  }
  return Answer(link::Naming{named->title});
}

Response Runner::answerSide(const Context& ctx, const Ask& a) {
  if (!o_.SideAsker) return link::Refuse(fmt::format(fmt::runtime(kSideOff), o_.Name));
  Result<std::optional<SideAsk>> side = link::DecodeSub<SideAsk>(a.req.side);
  if (!side || !*side || (*side)->prompt.empty()) return link::Refuse(std::string(kSideEmpty));
  Context run = a.frame.thread_id.empty() ? ctx : WithHelperThread(ctx, a.frame.thread_id);
  Result<SideAnswer> answer = o_.SideAsker(run, a.req.account, a.folder, **side);
  if (!answer) {
    log().Info("runner: a side question failed", {{"thread", a.frame.thread_id}, {"err", answer.error()}});
    return link::Refuse(fmt::format(fmt::runtime(kSideFailed), o_.Name));
  }
  return Answer(*answer);
}

}  // namespace varnel::runner
