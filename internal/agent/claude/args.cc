// The launch of a session's `claude`: its arguments, the files some of them
// travel in, and its environment.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json/object.hpp>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/agent/launch.h"
#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {
namespace {

// Flags a provider's own launch arguments may not carry: the adapter sets
// them for every session.
const std::vector<std::string> kReserved = {"-p",
                                            "--print",
                                            "--input-format",
                                            "--output-format",
                                            "--include-partial-messages",
                                            "--session-id",
                                            "--resume",
                                            "-r",
                                            "--continue",
                                            "-c",
                                            "--fork-session",
                                            "--resume-session-at",
                                            "--model",
                                            "--effort",
                                            "--fallback-model",
                                            "--append-system-prompt",
                                            "--system-prompt",
                                            "--mcp-config",
                                            "--settings"};

// Sign-in and provider variables: they reach a child only through the
// session's own extra variables.
const std::vector<std::string> kStripped = {"ANTHROPIC_API_KEY",
                                            "ANTHROPIC_AUTH_TOKEN",
                                            "CLAUDE_CODE_OAUTH_TOKEN",
                                            "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
                                            "ANTHROPIC_BASE_URL",
                                            "CLAUDE_CODE_USE_BEDROCK",
                                            "CLAUDE_CODE_USE_VERTEX",
                                            "CLAUDE_CODE_USE_FOUNDRY",
                                            "CLAUDE_CODE_USE_MANTLE",
                                            "CLAUDE_CODE_USE_ANTHROPIC_AWS",
                                            "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
                                            "ANTHROPIC_PROFILE",
                                            "ANTHROPIC_FEDERATION_RULE_ID"};

// One flag whose value may travel in a file. `flag` is what ArgFiles looks for, `passed` is what
// it puts in its place, and `file` is the name it creates inside the folder. With `always` any
// value moves; without it a value moves only when it starts with "{" after trimming, so a path to
// an existing file stays as it is.
struct ArgFile {
  std::string_view flag, passed, file;
  bool always;
};
constexpr ArgFile kArgFiles[] = {
    {"--append-system-prompt", "--append-system-prompt-file", "system-prompt.md", true},
    {"--mcp-config", "--mcp-config", "mcp.json", false},
    {"--settings", "--settings", "settings.json", false},
};

// Creates the file exclusively with mode 0600 and writes all of `data`.
Status writeNew(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing name an error, so a second launch into the same folder can't
  // overwrite the first one's files. The mode is given at creation, which leaves no moment when
  // other users could open the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Failf("open {}: {}", path, std::strerror(errno));
  // A write may take only part of the data, so the loop drops what was taken and goes on with the
  // rest. An interrupted call is tried again with nothing dropped. Empty data leaves an empty
  // file.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write {}: {}", path, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because some write errors show up only here, and the caller has to learn of
  // them before the path is handed to the child.
  if (int err = fd.Close(); err != 0) return Failf("close {}: {}", path, std::strerror(err));
  return OkStatus();
}

// The settings object of a session, or nullopt when it has none.
Result<std::optional<boost::json::object>> sessionSettings(const StartOptions& o) {
  // Stays empty when no branch below applies, and Args then passes no --settings at all. A mode
  // other than "at" or "off" adds no compaction keys.
  std::optional<boost::json::object> s;
  if (o.auto_compact.mode == "at") {
    s.emplace();
    (*s)["autoCompactEnabled"] = true;
    // {"at", 200000} gives both keys; {"at", 0} switches compaction on and names no window.
    if (o.auto_compact.tokens > 0) (*s)["autoCompactWindow"] = o.auto_compact.tokens;
  } else if (o.auto_compact.mode == "off") {
    s.emplace();
    (*s)["autoCompactEnabled"] = false;
  }
  // A guest session returns here, so `read_only` has no effect on its settings. The compaction
  // keys set above are handed on as the base.
  if (o.guest) return std::optional<boost::json::object>(TRY(withGuestSettings(std::move(s), o)));
  if (o.read_only) {
    // The compaction branch may have made the object already; its keys are kept and the read-only
    // ones join them.
    if (!s) s.emplace();
    (*s)["permissions"] = boost::json::object{{"blockReadsOutsideWorkingDirectories", true}};
    (*s)["autoMemoryEnabled"] = false;
    (*s)["claudeMdExcludes"] = boost::json::array{"**"};
  }
  return s;
}

}  // namespace

// A mode outside these five is an error, not a fall back to "default", so a misspelt mode stops
// the launch.
Result<std::string> modeFlag(std::string_view mode) {
  if (mode == kModeAsk) return std::string("default");
  if (mode == kModeAuto) return std::string("auto");
  if (mode == kModeFull) return std::string("bypassPermissions");
  if (mode == kModePlan) return std::string("plan");
  if (mode == kModeAcceptEdits) return std::string("acceptEdits");
  return Failf("claude: unknown mode {}", Quote(mode));
}

Result<std::vector<std::string>> Args(const StartOptions& o) {
  // The mode is looked up for every session, so a bad one fails a read-only
  // start too.
  std::string mode = TRY(modeFlag(o.mode));
  // The session's own mode has only been validated at this point; a read-only start with "plan"
  // still runs as "dontAsk".
  if (o.read_only) mode = "dontAsk";
  std::vector<std::string> a = {"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--permission-prompts",
                                "host",
                                "--permission-prompt-tool",
                                "stdio",
                                "--permission-mode",
                                mode};
  // Passed whatever the mode is, "ask" included; only guest and read-only sessions go without it.
  if (!o.guest && !o.read_only) a.push_back("--allow-dangerously-skip-permissions");
  // A source conversation wins over `resume`. With resume_from "old" and session_id "s1", the
  // child resumes "old" but forks it under the id "s1". `resume_at` counts only in this branch.
  if (!o.resume_from.empty()) {
    a.insert(a.end(), {"--resume", o.resume_from, "--fork-session", "--session-id", o.session_id});
    if (!o.resume_at.empty()) a.insert(a.end(), {"--resume-session-at", o.resume_at});
  } else if (o.resume) {
    // Going on with the same conversation names its id once; a --session-id belongs to a new or
    // forked one.
    a.insert(a.end(), {"--resume", o.session_id});
  } else {
    a.insert(a.end(), {"--session-id", o.session_id});
  }
  if (!o.model.empty()) a.insert(a.end(), {"--model", o.model});
  if (!o.effort.empty()) a.insert(a.end(), {"--effort", o.effort});
  // "  sonnet " is passed as "sonnet". A blank fallback, or one equal to the main model, is left
  // out.
  const std::string fallback(TrimUnicodeSpace(o.fallback_model));
  if (!fallback.empty() && fallback != o.model) a.insert(a.end(), {"--fallback-model", fallback});
  // A guest's extra folders are dropped. A read-only session gets them here and again in
  // ReadOnlyArgs, which makes its rules from them.
  if (!o.guest) {
    for (const auto& d : o.add_dirs) a.insert(a.end(), {"--add-dir", d});
  }
  if (!o.append_system_prompt.empty()) a.insert(a.end(), {"--append-system-prompt", o.append_system_prompt});
  if (!o.mcp_config.empty()) a.insert(a.end(), {"--mcp-config", o.mcp_config});
  // The settings go in as inline JSON text. That text starts with "{", which is what makes
  // ArgFiles move it into settings.json.
  if (auto s = TRY(sessionSettings(o))) {
    std::string text = WriteJson(*s);
    a.insert(a.end(), {"--settings", text});
  }
  if (o.guest) {
    a.insert(a.end(),
             {"--strict-mcp-config", "--setting-sources", "", "--tools", "Read", "--disable-slash-commands"});
  } else if (o.read_only) {
    // `extra_args` is neither checked nor passed for read-only and guest sessions, so a reserved
    // flag there causes no error.
    std::vector<std::string> tail = TRY(ReadOnlyArgs(o.config_dir, o.add_dirs));
    a.insert(a.end(), tail.begin(), tail.end());
  } else {
    // The check comes before the append, so a refused argument fails the whole launch. Accepted
    // ones go last, after everything the adapter sets.
    TRY(CheckLaunchArgs(o.extra_args, kReserved));
    a.insert(a.end(), o.extra_args.begin(), o.extra_args.end());
  }
  return a;
}

Result<std::vector<std::string>> ArgFiles(std::vector<std::string> args, const std::string& folder) {
  // Stops one short of the end because a flag needs a value after it; a listed flag in last place
  // is left untouched.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (const ArgFile& f : kArgFiles) {
      if (args[i] != f.flag) continue;
      std::string& value = args[i + 1];
      // Trimming serves only this test. The value is written as it came, leading spaces included.
      if (f.always || TrimUnicodeSpace(value).starts_with("{")) {
        std::string path = folder + "/" + std::string(f.file);
        // A flag that comes twice with inline values fails on the second, since both rows lead to
        // the same file name. Files created before a failure stay in the folder.
        TRY(writeNew(path, value));
        args[i] = std::string(f.passed);
        value = path;
      }
      // Steps over the value, so a system prompt that reads "--settings" isn't taken for a flag.
      ++i;
      break;
    }
  }
  return args;
}

EnvList Env(EnvList env, const std::string& config_dir) {
  std::vector<std::string> drop = kStripped;
  // The inherited folder is dropped only when there is one to replace it; with an empty
  // `config_dir` the child keeps what it inherited.
  if (!config_dir.empty()) drop.push_back("CLAUDE_CONFIG_DIR");
  env = withoutVars(std::move(env), drop);
  if (!config_dir.empty()) env.push_back("CLAUDE_CONFIG_DIR=" + config_dir);
  bool todo = false;
  // An entry with any value counts, so an inherited "=0" keeps the tools off.
  for (const auto& e : env) todo = todo || e.starts_with("CLAUDE_CODE_ENABLE_TODO_TOOLS=");
  if (!todo) env.push_back("CLAUDE_CODE_ENABLE_TODO_TOOLS=1");
  return env;
}

EnvList commandEnv(EnvList env, const StartOptions& o) {
  // Stripping has to come first. The other way round, Env would also remove a sign-in variable
  // that the session itself gives in `extra_env`.
  env = WithExtraEnv(Env(std::move(env), o.config_dir), o.extra_env);
  if (o.guest) {
    env = WithExtraEnv(std::move(env),
                       {{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"}, {"CLAUDE_CODE_DISABLE_CLAUDE_MDS", "1"}});
  }
  return env;
}

}  // namespace varnel::agent::claude
