// The real Claude Code from npm, run offline to see whether it finds a
// conversation, for the tests that place or move transcripts.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

// The installed Claude Code program, or "" when its npm peer is missing.
inline std::string ClaudeCodeProgram() {
  std::string program = NodeModules() + "/@anthropic-ai/claude-code/bin/claude.exe";
  return ::access(program.c_str(), X_OK) == 0 ? program : "";
}

// Resumes conversation `id` with login folder `config` in `work`, offline
// and with no retries: the run ends at once, after it looked for the
// conversation. Returns what it printed, or the run's error.
inline std::string ResumeOffline(const std::string& program, const std::string& config,
                                 const std::string& work, const std::string& id) {
  ProcessOptions o;
  o.argv = {program, "-p", "--resume", id, "--output-format", "json", "hi"};
  o.env = EnvWith(Environ(), {"CLAUDE_CONFIG_DIR=" + config, "DISABLE_AUTOUPDATER=1",
                              "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "ANTHROPIC_API_KEY=offline",
                              "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "CLAUDE_CODE_MAX_RETRIES=0"});
  o.dir = work;
  o.pipe_stdout = true;
  ScopedContext ctx(WithTimeout(Context::Background(), std::chrono::seconds(60)));
  auto r = varnel::Run(ctx, std::move(o));
  return r ? r->out + r->err : r.error().message();
}

}  // namespace varnel::testing
