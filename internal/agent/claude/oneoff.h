// One-off runs of Claude Code in print mode: a commit message for a set of
// changes, a title and branch name for a new session, and an answer to a
// side question about a running session. Each reads its prompt on standard
// input and exits; none keeps a session. Outside text reaches the prompts
// only between fences it cannot close.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace varnel::agent::claude {

using ExtraEnv = std::map<std::string, std::string>;

inline constexpr size_t kMaxChanges = 24000;  // bytes of changes a commit prompt carries
inline constexpr std::string_view kChangesLeftOut = "\n[… the rest of the changes is left out]";

struct Naming {
  std::string Title;
  std::string Branch;
};

// A project's naming rules; either may be empty.
struct Rules {
  std::string Branch;
  std::string Title;
};

Result<std::string> CommitMessage(const Context& ctx, const std::string& program,
                                  const std::string& config_dir, const std::optional<EnvList>& env,
                                  const ExtraEnv& extra, const std::string& changes);
Result<std::string> ParseCommitMessage(std::string_view output);
// The commit prompt for the changes (already cut).
std::string commitPrompt(std::string_view changes);
// The changes cut to kMaxChanges bytes on a character boundary, marked.
std::string cutChanges(std::string_view changes);

Result<Naming> NameWith(const Context& ctx, const std::string& program, const std::string& config_dir,
                        const std::optional<EnvList>& env, const ExtraEnv& extra, const std::string& request,
                        const Rules& rules);
Result<Naming> ParseNaming(std::string_view output);
std::string namingPrompt(std::string_view request, const Rules& rules);
// A rules text made safe and short for a prompt.
std::string cut(std::string_view rules);

struct SideQuestion {
  std::string dir;         // the session's working folder
  std::string session_id;  // "" runs without the conversation
  std::string resume_at;   // used only with a session id
  std::string model;
  std::string question;
};
Result<std::string> SideChat(const Context& ctx, const std::string& program, const std::string& config_dir,
                             const std::optional<EnvList>& env, const ExtraEnv& extra, const SideQuestion& q);
Result<std::string> ParseSideAnswer(std::string_view output);
// The arguments of a side chat.
std::vector<std::string> sideArgs(const SideQuestion& q);
// The working folder of runs that need none of their own: TMPDIR of this
// process, or "/tmp".
std::string tmpDir();

// The last line of the trimmed text.
std::string lastLine(std::string_view text);

}  // namespace varnel::agent::claude
