// Claude Code resumes a conversation only from the transcript in the
// project folder of the folder it runs in, under its config folder. That
// copy can be missing or stale when the session last ran under another
// login, in another folder, or on another device (a handoff moves the local
// copy aside as "<file>.handed-off-<move id>"). These put the newest copy
// found on this machine where Claude Code will read it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/log.h"

namespace varnel::chiefpkg {

// The config folder Claude Code runs with, from its environment (the
// runner's, with the program's and Claude Code's own rules applied): the
// last CLAUDE_CONFIG_DIR with a value not beginning with "(", else
// <home>/.claude; "" when neither is known.
std::string resumeConfigDir(const EnvList& env, const std::string& home);

// The copies of the session's transcript on this machine: in `config_dir`,
// then in each other login folder of `logins` (the machine's Claude Code
// logins, in their order); in each, the plain transcripts first, then the
// handed-off ones.
std::vector<std::string> transcriptCopies(const std::string& config_dir, const std::string& session_id,
                                          const std::vector<std::string>& logins);

// Whether the transcript Claude Code resumes for a session in `work_dir` is
// in place, after copying the newest non-empty copy there when a strictly
// newer one exists elsewhere.
bool ensureTranscript(const std::string& config_dir, const std::string& work_dir,
                      const std::string& session_id, const std::vector<std::string>& logins, Logger& log);

}  // namespace varnel::chiefpkg
