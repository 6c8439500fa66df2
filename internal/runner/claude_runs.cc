// The runner's built-in small Claude runs: naming a session, writing a
// commit message and answering a side question, each one print-mode run of
// Claude Code. They use Claude Code's default login until the accounts'
// helper programs reach them.
#include "internal/runner/runner.h"

namespace varnel::runner {

NamerFunc haikuName(EnvList env) {
  return [env = std::move(env)](const Context& ctx, const std::string&, const std::string& text,
                                const std::string& branch_rules,
                                const std::string& title_rules) -> Result<Naming> {
    agent::claude::Naming named = TRY(
        agent::claude::NameWith(ctx, "", "", env, {}, text, {.Branch = branch_rules, .Title = title_rules}));
    return Naming{.title = std::move(named.Title), .branch = std::move(named.Branch)};
  };
}

CommitWriterFunc haikuCommit(EnvList env) {
  return [env = std::move(env)](const Context& ctx, const std::string&, const std::string& changes) {
    return agent::claude::CommitMessage(ctx, "", "", env, {}, changes);
  };
}

SideAskerFunc forkSide(EnvList env) {
  return [env = std::move(env)](const Context& ctx, const std::string&, const std::string& folder,
                                const SideAsk& side) -> Result<SideAnswer> {
    std::vector<std::string> models = {side.model};
    if (!side.fallback.empty() && side.fallback != side.model) models.push_back(side.fallback);
    Error last;
    for (const std::string& model : models) {
      auto answer = agent::claude::SideChat(ctx, "", "", env, {},
                                            {.dir = folder,
                                             .session_id = side.session_id,
                                             .resume_at = side.resume_at,
                                             .model = model,
                                             .question = side.prompt});
      if (answer) return SideAnswer{.text = std::move(*answer), .model = model};
      last = answer.error();
      if (ctx.Done()) break;  // a second model cannot answer in time either
    }
    return Fail(std::move(last));
  };
}

}  // namespace varnel::runner
