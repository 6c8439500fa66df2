/*
 * Turns the options of a session into the launch of a `gemini --acp` child and hands it to the
 * shared ACP client, which runs the session. Runner::Start asks spec for the arguments,
 * environment and hooks, adds its own clock and call limit, then calls acp::Start. Bad options
 * fail inside spec, before acp::Start is reached. SignedIn stands apart from that path: it judges
 * an environment by variables and files alone, without running the CLI.
 */
#include "internal/agent/gemini/gemini.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace varnel::agent::gemini {
namespace {

// Flags a caller may not pass as extra arguments, in their long and short spellings. An alias left
// out of this list would get past the check in spec.
const std::vector<std::string> kReserved = {"--acp",
                                            "--experimental-acp",
                                            "--include-directories",
                                            "--model",
                                            "-m",
                                            "--yolo",
                                            "-y",
                                            "--approval-mode",
                                            "--resume"};

constexpr std::string_view kResumeNeedsSignIn =
    "Gemini CLI could not resume this session: it needs a sign-in chosen in its settings. Run `gemini` once on this "
    "device, choose how to sign in, then send the message again";

std::string lower(std::string s) {
  // Taking the character as unsigned char matters: std::tolower is undefined for negative values,
  // which plain char can give for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;  // a link counts, even a broken one
}

}  // namespace

// Two session modes share autoEdit. A mode without a case here is an error rather than a fallback
// to some default, so it cannot run with permissions nobody chose.
Result<std::string> modeFor(const Mode& mode) {
  if (mode == kModeAsk) return std::string("default");
  if (mode == kModeAuto || mode == kModeAcceptEdits) return std::string("autoEdit");
  if (mode == kModeFull) return std::string("yolo");
  if (mode == kModePlan) return std::string("plan");
  return Failf("gemini: unknown mode {}", Quote(mode));
}

// Old entries are removed before the new ones are appended, so no variable ends up listed twice.
// With home "/home/g", an inherited GEMINI_CLI_HOME=/old is replaced; with an empty home it is
// neither dropped nor added.
EnvList Env(EnvList env, const std::string& home) {
  std::vector<std::string> drop = {"GEMINI_CLI_TRUST_WORKSPACE"};
  if (!home.empty()) drop.push_back("GEMINI_CLI_HOME");
  env = withoutVars(std::move(env), drop);
  if (!home.empty()) env.push_back("GEMINI_CLI_HOME=" + home);
  env.push_back("GEMINI_CLI_TRUST_WORKSPACE=true");
  return env;
}

// Looks for signs of credentials and does not test them: a credentials file counts by being there,
// whatever it holds. The two switches must be exactly "true".
bool SignedIn(const EnvList& env) {
  if (!envValue(env, "GEMINI_API_KEY").empty()) return true;
  if (envValue(env, "GOOGLE_GENAI_USE_VERTEXAI") == "true") return true;
  if (envValue(env, "GOOGLE_GENAI_USE_GCA") == "true") return true;
  std::string home = envValue(env, "GEMINI_CLI_HOME");
  if (home.empty()) home = envValue(env, "HOME");
  if (home.empty()) home = HomeDir();
  if (home.empty()) return false;
  const std::string dir = home + "/.gemini/";
  return exists(dir + "oauth_creds.json") || exists(dir + "gemini-credentials.json");
}

Result<acp::Spec> spec(const StartOptions& o) {
  auto mcp = acp::MCPServers(o.mcp_config);
  if (!mcp) return Fail(Wrap(mcp.error(), "gemini"));
  const std::string program = o.binary.empty() ? "gemini" : o.binary;
  // A given environment replaces this process's own entirely; the two are not merged.
  EnvList env = o.env ? *o.env : Environ();
  std::vector<std::string> args = {"--acp"};
  if (!o.add_dirs.empty()) {
    std::string joined;
    for (const auto& d : o.add_dirs) joined += (joined.empty() ? "" : ",") + d;
    args.insert(args.end(), {"--include-directories", joined});
  }
  // Checks only the caller's arguments, since args already holds the reserved --acp.
  if (auto st = CheckLaunchArgs(o.extra_args, kReserved); !st) return Fail(Wrap(st.error(), "gemini"));
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  if (auto st = CheckCommandLine("darwin", program, args); !st) return Fail(Wrap(st.error(), "gemini"));

  acp::Spec s{.Name = "gemini", .Agent = "Gemini"};
  s.Cmd.argv = {program};
  s.Cmd.argv.insert(s.Cmd.argv.end(), args.begin(), args.end());
  s.Cmd.env = WithExtraEnv(Env(std::move(env), o.config_dir), o.extra_env);
  // The modes the agent offers are ignored: the choice rests on modeFor alone, whose error TRY
  // passes on.
  s.Mode = [](const Mode& m, const std::vector<std::string>&) -> Result<acp::ModeChoice> {
    return acp::ModeChoice{TRY(modeFor(m)), false};
  };
  s.Resume = "session/load";
  // A returned error takes the place of the agent's own. Matching in lower case lets
  // "Authentication required" count.
  s.StartFailed = [](bool resume, const Error& err) -> std::optional<Error> {
    if (resume && lower(err.message()).find("authentication") != std::string::npos)
      return Error(std::string(kResumeNeedsSignIn));
    // Anything else, a new session's refusal included, keeps the agent's
    // own message.
    return std::nullopt;
  };
  s.MCPSecret = mcp->secret;
  s.MCPServers = std::move(mcp->servers);
  return s;
}

Result<std::unique_ptr<Session>> Runner::Start(const Context& ctx, const StartOptions& o) {
  acp::Spec s = TRY(spec(o));
  s.clock = clock;
  s.CallLimit = CallLimit;
  return acp::Start(ctx, std::move(s), o);
}

}  // namespace varnel::agent::gemini
