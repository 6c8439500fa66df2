// The runner's built-in small Claude runs: naming a session, writing a
// commit message and answering a side question, each one print-mode run of
// Claude Code on the login of the session's account.
#include "internal/helperruns/claude_runs.h"

#include "internal/agent/claude/oneoff.h"
#include "internal/helperruns/helpers.h"

namespace varnel::runner {

NamerFunc haikuName(std::shared_ptr<const HelperPrograms> helpers) {
  return [helpers = std::move(helpers)](const Context& ctx, const std::string& account,
                                        const std::string& text, const std::string& branch_rules,
                                        const std::string& title_rules) -> Result<Naming> {
    HelperPrograms::Run run = TRY(helpers->claude(ctx, account));
    Result<agent::claude::Naming> named =
        agent::claude::NameWith(ctx, run.binary, run.config_dir, run.env, run.extra, text,
                                {.Branch = branch_rules, .Title = title_rules});
    if (!named) return Fail(run.masked(named.error()));
    return Naming{.title = std::move(named->Title), .branch = std::move(named->Branch)};
  };
}

CommitWriterFunc haikuCommit(std::shared_ptr<const HelperPrograms> helpers) {
  return [helpers = std::move(helpers)](const Context& ctx, const std::string& account,
                                        const std::string& changes) -> Result<std::string> {
    HelperPrograms::Run run = TRY(helpers->claude(ctx, account));
    Result<std::string> message =
        agent::claude::CommitMessage(ctx, run.binary, run.config_dir, run.env, run.extra, changes);
    if (!message) return Fail(run.masked(message.error()));
    return message;
  };
}

SideAskerFunc forkSide(std::shared_ptr<const HelperPrograms> helpers) {
  return
      [helpers = std::move(helpers)](const Context& ctx, const std::string& account,
                                     const std::string& folder, const SideAsk& side) -> Result<SideAnswer> {
        // The fork resumes the conversation, so it runs on the login that
        // holds it.
        HelperPrograms::Run run = TRY(helpers->claude(ctx, account, side.session_id));
        std::vector<std::string> models = {side.model};
        if (!side.fallback.empty() && side.fallback != side.model) models.push_back(side.fallback);
        Error last;
        for (const std::string& model : models) {
          auto answer = agent::claude::SideChat(ctx, run.binary, run.config_dir, run.env, run.extra,
                                                {.dir = folder,
                                                 .session_id = side.session_id,
                                                 .resume_at = side.resume_at,
                                                 .model = model,
                                                 .question = side.prompt});
          if (answer) return SideAnswer{.text = std::move(*answer), .model = model};
          last = run.masked(answer.error());
          if (ctx.Done()) break;  // a second model cannot answer in time either
        }
        return Fail(std::move(last));
      };
}

}  // namespace varnel::runner
