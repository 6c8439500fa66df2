#include "internal/machine/machine_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/git/run.h"
#include "internal/helperruns/helpers.h"
#include "internal/link/terminal.h"
#include "internal/skill/requests.h"
#include "internal/tools/files.h"
#include "internal/tools/images.h"
#include "internal/tools/shots.h"

namespace varnel::runner {
namespace {

// The runner as the terminals see it.
class TerminalHost : public terminal::Host {
 public:
  explicit TerminalHost(MachineTools& tools) : tools_(tools) {}
  void sendNow(const link::Frame& frame) override { tools_.host().sendFrameNow(frame); }
  void emit(const link::Frame& frame) override { tools_.host().sendQueued(frame); }
  EnvList env() override { return tools_.parts().env; }
  link::Secrets secrets(const std::string& thread_id) override { return tools_.secrets(thread_id); }
  std::optional<std::string> allowed(const std::string& folder) override {
    return tools_.host().allowed(folder);
  }
  void progress(const std::string& thread_id, const std::string& text) override {
    if (tools_.parts().progress) tools_.parts().progress(thread_id, text);
  }
  std::optional<std::map<std::string, std::string>> repos(const std::string& thread_id) override {
    if (!tools_.parts().repos) return std::nullopt;
    return tools_.parts().repos(thread_id);
  }

 private:
  MachineTools& tools_;
};

class TermsSeam : public Terminals {
 public:
  explicit TermsSeam(std::shared_ptr<terminal::Terminals> t) : t_(std::move(t)) {}
  void input(const std::string& key, const TerminalInput& in) override { t_->input(key, in); }
  void closeWhere(const std::function<bool(const std::string&, const std::string&)>& drop) override {
    t_->closeWhere(drop);
  }
  void closeAll() override { t_->closeAll(); }
  void closeThread(const std::string& thread_id) override { t_->closeThread(thread_id); }
  Result<link::TerminalOpened> open(const std::string& key, const std::string& folder, int cols,
                                    int rows) override {
    return t_->open(key, folder, cols, rows);
  }
  std::string running(const std::string& key) override { return t_->running(key); }
  bool openFor(const std::string& thread_id) override { return t_->openFor(thread_id); }

 private:
  std::shared_ptr<terminal::Terminals> t_;
};

class SetupSeam : public SetupActions {
 public:
  explicit SetupSeam(std::shared_ptr<terminal::Actions> a) : a_(std::move(a)) {}
  void onCreate(const Context& ctx, const std::string& thread_id, const std::string& dir) override {
    // An ended start stops waiting; the actions go on in terminal 1.
    (void)a_->setup(thread_id, dir, {})->Wait(ctx);
  }
  // A hub project's start brings the project's actions beside the
  // repositories' own.
  void setup(const Context& ctx, const std::string& thread_id, const std::string& dir,
             const RawJson& actions) override {
    std::vector<link::Action> project;
    if (!actions.empty()) {
      Result<std::vector<link::Action>> got = DecodeJson<std::vector<link::Action>>(actions.text);
      if (got) project = std::move(*got);
    }
    (void)a_->setup(thread_id, dir, project)->Wait(ctx);
  }

 private:
  std::shared_ptr<terminal::Actions> a_;
};

// The "raw" sub-record of a raw read; only its ticket is used here.
struct RawAsk {
  std::string ticket;
};
VARNEL_RECORD(RawAsk, FIELD_OMIT(ticket));

// The Claude Code configuration folders of the logins in the home: the
// default ".claude", then each ".claude-<name>" folder, by name. Read from
// the folder alone, so a picture never waits for a sign-in check.
std::vector<std::string> claudeConfigDirs(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out = {home + "/.claude"};
  std::vector<std::string> named;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".claude-") && it->is_directory(ec)) named.push_back(it->path().string());
  }
  std::sort(named.begin(), named.end());
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

template <typename T>
Response answerOr(const Result<T>& r) {
  if (!r) return link::Refuse(r.error().message());
  return Answer(*r);
}

}  // namespace

FileTools MachineTools::files() {
  return FileTools{
      .savePlan = [](const std::string& folder, const RawJson& plan) -> Result<std::string> {
        Result<std::optional<tools::SavePlan>> p = link::DecodeSub<tools::SavePlan>(plan);
        return tools::SavePlanFile(folder, p && *p ? &**p : nullptr);
      },
      .saveFile = [](const std::string& folder,
                     const RawJson& write) -> std::expected<link::Saved, Response> {
        Result<std::optional<tools::WriteFile>> w = link::DecodeSub<tools::WriteFile>(write);
        tools::SaveAnswer a = tools::SaveFile(folder, w && *w ? &**w : nullptr);
        if (!a.error.empty()) return std::unexpected(link::Refuse(a.error, a.not_found));
        return a.saved;
      },
  };
}

Handlers MachineTools::handlers() {
  Handlers h;
  if (made()) {
    h["shell"] = [this](const Context&, const Ask& a) {
      return answerOr(terms_->shellRequest(a.frame.thread_id, a.req.work_dir, a.req.cols, a.req.rows));
    };
    h["actions"] = [this](const Context&, const Ask& a) {
      return Answer(actions_->list(a.frame.thread_id, a.folder, a.req.actions));
    };
    h["run_action"] = [this](const Context&, const Ask& a) {
      return answerOr(actions_->run(a.frame.thread_id, a.folder, a.req.action_id, a.req.actions));
    };
  }
  h["tool_image"] = [this](const Context& ctx, const Ask& a) {
    Result<std::optional<RawAsk>> raw = link::DecodeSub<RawAsk>(a.req.raw);
    if (!raw || !*raw || !tools::ValidTicket((*raw)->ticket))
      return link::Refuse(std::string(tools::kPictureUnsent));
    std::vector<std::string> sessions = {a.folder, a.req.work_dir};
    if (std::optional<std::string> real = git::realPath(a.folder)) sessions.push_back(*real);
    std::vector<std::string> configs = claudeConfigDirs(p_.home.empty() ? HomeDir() : p_.home);
    Result<tools::Picture> pic = tools::OpenToolImage(
        a.req.path, {a.folder}, tools::ToolResultDirs(configs, sessions, a.req.sessions));
    if (!pic) return link::Refuse(pic.error().message());
    if (!p_.send_raw_open) return link::Refuse(std::string(tools::kPictureUnsent));
    // A picture is always sent whole: only the ticket goes on.
    Result<std::string> whole = TryEncodeJson(RawAsk{.ticket = (*raw)->ticket});
    return p_.send_raw_open(ctx, a, pic->name, std::move(pic->file), tools::kMaxPicture,
                            RawJson{whole ? *whole : ""});
  };
  h["frame_shot"] = [this](const Context& ctx, const Ask& a) {
    Result<std::optional<tools::FrameShot>> shot = link::DecodeSub<tools::FrameShot>(a.req.shot);
    tools::PickFrameFunc pick = [this]() -> std::optional<tools::FramePick> {
      const std::string engine = p_.renderer();
      if (engine == "none" || !p_.draw_frame) return std::nullopt;
      return tools::FramePick{
          .engine = engine,
          .draw = [this, engine](const Context& c, const std::string& html, int width, int height,
                                 bool dark) { return p_.draw_frame(c, engine, html, width, height, dark); }};
    };
    return answerOr(tools::TakeFrameShot(ctx, a.folder, shot && *shot ? &**shot : nullptr, pick));
  };
  h["next_prompts"] = [this](const Context& ctx, const Ask& a) {
    Result<std::optional<tools::NextPromptsAsk>> next = link::DecodeSub<tools::NextPromptsAsk>(a.req.next);
    // The run serves the frame's thread, so that thread's Claude Code
    // runtime applies when it runs on the same login.
    Context run_ctx = a.frame.thread_id.empty() ? ctx : WithHelperThread(ctx, a.frame.thread_id);
    tools::SmallRunFunc run = [this](const Context& c, const tools::SmallAsk& s) {
      return runSmall(SmallRunParts{.programs = p_.program_record,
                                    .env = p_.env,
                                    .machine = p_.name,
                                    .log = &host_.log(),
                                    .clock = p_.clock},
                      c, s, runtimes_);
    };
    Result<tools::NextPrompts> got =
        tools::SuggestNext(run_ctx, next && *next ? &**next : nullptr, run, host_.clock());
    if (!got && next && *next && !TrimSpace((*next)->prompt).empty())
      host_.log().Info("runner: next prompts failed", {{"thread", a.frame.thread_id}, {"err", got.error()}});
    return answerOr(got);
  };
  auto skills = [this](const Context& ctx, const Ask& a) {
    skill::SkillsAsk ask{.kind = a.req.kind, .account = a.req.account, .name = a.req.name};
    Result<std::optional<skill::SkillInstall>> in = link::DecodeSub<skill::SkillInstall>(a.req.skill);
    if (in && *in) ask.skill = **in;
    skill::SkillsPlaces places{.machine = p_.name, .dir = [this](const std::string& account) -> std::string {
                                 const std::string home = p_.home.empty() ? HomeDir() : p_.home;
                                 if (account.empty()) {
                                   // The folder of the machine's own Claude program comes before
                                   // the environment's.
                                   const auto claude = p_.programs.find("claude");
                                   const std::string config = claude == p_.programs.end()
                                                                  ? std::string()
                                                                  : claude->second.config_dir;
                                   return skill::DeviceSkillsDir(
                                       p_.skills_dir, config, p_.env.empty() ? Environ() : p_.env, HomeDir());
                                 }
                                 if (!p_.program_record) return "";
                                 Program prog = p_.program_record->program("claude", account);
                                 if (!prog.error.empty()) return "";
                                 if (!prog.config_dir.empty()) return prog.config_dir + "/skills";
                                 return home.empty() ? "" : home + "/.claude/skills";
                               }};
    skill::SkillsAnswer got = skill::SkillsRequest(ctx, ask, places);
    if (!got.error.empty()) return link::Refuse(got.error, got.not_found);
    return Answer(got.skills);
  };
  h["skills_list"] = skills;
  h["skills_install"] = skills;
  h["skills_remove"] = skills;
  return h;
}

void MachineTools::make() {
  terms_ = std::make_shared<terminal::Terminals>(terminal::TerminalsOptions{
      .host = std::make_shared<TerminalHost>(*this), .clock = p_.clock, .home = p_.home});
  actions_ = std::make_shared<terminal::Actions>(terms_);
}

void MachineTools::end() {
  if (!terms_) return;
  terms_->shutdown();
  actions_->end();
  terms_->end();
}

std::shared_ptr<Terminals> MachineTools::seam() { return std::make_shared<TermsSeam>(terms_); }
std::shared_ptr<SetupActions> MachineTools::setupSeam() { return std::make_shared<SetupSeam>(actions_); }

}  // namespace varnel::runner
