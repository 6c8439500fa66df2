/*
 * Starts Antigravity sessions over ACP and reports whether a device can run them. Start finds an
 * install or downloads the pinned release, builds the program's arguments and environment, and
 * hands them in an acp::Spec to acp::Start. Two kinds of install pass through it: the command-line
 * program, run as `agy acp`, and the server with its harness, which gets a profile folder of its
 * own and signs in through a link. Probe shares the search and the environment filter with Start,
 * but neither downloads nor opens a session.
 */
#include "internal/agent/antigravity/antigravity.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace varnel::agent::antigravity {
namespace fs = std::filesystem;
namespace {

// Some of these are names Start sets itself for the server, such as GEMINI_HOME. Dropping the
// inherited ones first leaves a single value for each.
const std::vector<std::string> kNeverPassed = {"GEMINI_API_KEY",
                                               "GOOGLE_API_KEY",
                                               "GOOGLE_APPLICATION_CREDENTIALS",
                                               "GOOGLE_CLOUD_PROJECT",
                                               "GOOGLE_CLOUD_LOCATION",
                                               "GOOGLE_CLOUD_QUOTA_PROJECT",
                                               "GOOGLE_GENAI_USE_VERTEXAI",
                                               "GCLOUD_PROJECT",
                                               "CLOUDSDK_CORE_PROJECT",
                                               "AGY_ACP_CCPA_PROJECT",
                                               "AGY_ACP_ENABLE_OAUTH",
                                               "GEMINI_HOME",
                                               "AGY_ACP_FORCE_FILE_STORAGE",
                                               "ANTIGRAVITY_HARNESS_PATH",
                                               "BROWSER",
                                               "PYTHONUNBUFFERED",
                                               "ELECTRON_RUN_AS_NODE"};

// The limit for one run. Probe makes up to two, for the version and for the models, so together
// they may take 40 seconds.
constexpr Duration kProbeRun = seconds(20);

bool offers(const std::vector<std::string>& offered, const std::string& id) {
  return std::find(offered.begin(), offered.end(), id) != offered.end();
}

// The first candidate that is offered; with nothing offered at all, the
// first candidate unchecked.
std::optional<std::string> firstOffered(const std::vector<std::string>& offered,
                                        const std::vector<std::string>& candidates) {
  // front() needs at least one candidate; each branch of modeFor that gets here has filled the
  // list.
  if (offered.empty()) return candidates.front();
  for (const auto& c : candidates) {
    if (offers(offered, c)) return c;
  }
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a link to nowhere counts as existing. A path that can't be
  // looked at counts as missing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Picks the first fitting mode that is offered. For example, full with "default" and "auto_edit"
// offered finds no "yolo", skips "auto" and gives "auto_edit" with allow_all set. Ask is "default"
// without a look at the list.
Result<acp::ModeChoice> modeFor(const Mode& mode, const std::vector<std::string>& offered) {
  if (mode == kModeAsk) return acp::ModeChoice{"default", false};
  std::vector<std::string> candidates;
  bool all = false;
  if (mode == kModeAuto) {
    candidates = {"auto", "auto_edit"};
  } else if (mode == kModeFull) {
    if (offers(offered, "yolo")) return acp::ModeChoice{"yolo", false};
    candidates = {"auto", "auto_edit"};
    // Without "yolo" the full mode is a narrower mode plus the allow-all flag.
    all = true;
  } else if (mode == kModePlan) {
    candidates = {"plan"};
  } else if (mode == kModeAcceptEdits) {
    candidates = {"accept-edits", "auto_edit"};
  } else {
    return Failf("antigravity: unknown mode {}", Quote(mode));
  }
  // If the agent offers modes but none of the candidates, the session runs in "default"; the flag
  // keeps its value.
  return acp::ModeChoice{firstOffered(offered, candidates).value_or("default"), all};
}

EnvList withoutBrowser(EnvList env) {
  // Filtering comes before the new BROWSER is added, since the filter removes that name as well.
  env = withoutVars(std::move(env), kNeverPassed);
  env.push_back("BROWSER=/usr/bin/true");
  return env;
}

bool writesWorkflowSkill(const std::string& version) {
  int a = 0, b = 0, c = 0;
  char tail = 0;
  // The %c catches whatever follows the third number: "1.4.2x" fills four fields and "1.4" only
  // two, so neither gives the 3 that is asked for.
  if (std::sscanf(version.c_str(), "%d.%d.%d%c", &a, &b, &c, &tail) != 3) return false;
  return a == 1 && b == 4 && c >= 2 && c <= 5;
}

logins::Presence Runner::keychain() const {
  // A function set on the Runner replaces the keychain read altogether.
  if (Keychain) return Keychain();
  return logins::KeychainHas(Logins.get(), Context::Background(), nullptr, "", "gemini", "antigravity");
}

Result<std::unique_ptr<Session>> Runner::Start(const Context& ctx, const StartOptions& o) {
  EnvList env = o.env ? *o.env : Environ();
  // Calls need no test for a missing callback. o.progress itself is looked at again below, where
  // it decides whether a sign-in link can be shown.
  auto progress = o.progress ? o.progress : [](const std::string&) {};
  auto found = Find(o.binary, env);
  auto rel = release();
  const bool pinned = rel && !rel->URL.empty();
  Install in;
  // Only "not installed" leads to a download. Any other error of Find, such as a server without
  // its harness, goes back to the caller.
  if (!found && found.error().Is(kErrNotInstalled)) {
    if (!pinned) {
      return Failf(
          "Antigravity is not installed on this device. Install the Antigravity CLI (`agy`) from {}, or let Varnel "
          "download it: start a session with Antigravity on a device Varnel can download it for.",
          kVendorSite);
    }
    auto [got, st] = Download(ctx, progress);
    // On a first download a failed status ends the start, even if an install came with it. On the
    // replacing path below, the same failure keeps the install that was found.
    if (!st) return Fail(st.error());
    in = *got;
  } else if (!found) {
    return Fail(found.error());
  } else {
    in = *found;
    // Only Varnel's own download is replaced, not a program the person installed. The versions are
    // compared for being different, not for which is later, so a pin moved back to 1.4.4 replaces
    // a 1.4.5.
    if (in.Source == "varnel" && pinned && in.Version != rel->Version) {
      // A newer pinned release replaces the old download; the old one
      // serves when that fails.
      auto [got, st] = Download(ctx, progress);
      if (st && got) in = *got;
    }
  }
  auto mcp = acp::MCPServers(o.mcp_config);
  if (!mcp) return Fail(Wrap(mcp.error(), "antigravity"));
  // This has to come before the server's variables are added below, because it removes several of
  // the same names.
  env = withoutBrowser(std::move(env));
  boost::json::object meta;
  if (!o.append_system_prompt.empty())
    meta["systemPrompt"] = boost::json::object{{"append", o.append_system_prompt}};
  acp::Spec s{.Name = "antigravity", .Agent = "Antigravity"};
  s.Mode = modeFor;
  s.Resume = "session/resume";
  s.NotSignedIn =
      "Antigravity is not signed in on this device. Run `agy` in a terminal once and sign in with your Google "
      "account, then send the message again.";
  s.Efforts = true;
  s.MCPSecret = mcp->secret;
  s.MCPServers = std::move(mcp->servers);
  std::vector<std::string> args;
  if (!in.CLI()) {
    const std::string p = profile();
    const std::string acpDir = p + "/antigravity-acp";
    std::error_code ec;
    // The folders go from the outermost inwards. One that exists is no error, so its mode is set
    // again at every start.
    for (const auto& d : {p, acpDir, acpDir + "/tmp"}) {
      fs::create_directories(d, ec);
      if (ec) return Failf("antigravity: its folder: {}", ec.message());
      ::chmod(d.c_str(), 0700);
    }
    // Written anew at each server start, so whatever was changed in the file goes back to
    // kSettings.
    TRY(WriteFileAtomic(acpDir + "/settings.json", kSettings, {.mode = 0600}));
    env.insert(env.end(), {"GEMINI_HOME=" + p, "AGY_ACP_FORCE_FILE_STORAGE=1",
                           "ANTIGRAVITY_HARNESS_PATH=" + in.Harness, "PYTHONUNBUFFERED=1"});
    // The inherited TMPDIR is taken out first so that the list doesn't hold two.
    env = withoutVars(std::move(env), {"TMPDIR"});
    env.push_back("TMPDIR=" + acpDir + "/tmp");
    // Set for the server only: a session with the command-line program sends no authenticate
    // request.
    s.AuthMethod = "oauth-personal";
    // Ten minutes, because a person has to open the link and sign in while the request waits.
    s.AuthTimeout = seconds(600);
    s.NotSignedIn =
        "Antigravity needs you to sign in with your Google account on the computer this session runs on. Send the "
        "message again and open the link Varnel shows in a browser on that computer.";
    if (o.progress) {
      // The callback is copied into the function, which may be called after `o` is gone.
      s.SignIn = [progress = o.progress](const std::string& link) {
        progress(
            "Sign in to Antigravity with your Google account: open this link in a browser on the computer this "
            "session runs on. The session starts once you have signed in. " +
            link);
      };
    }
    if (writesWorkflowSkill(in.Version)) meta["disabledTools"] = boost::json::array{"run_workflow"};
  } else {
    args.push_back("acp");
  }
  // Checked before the arguments are joined, so a session can't repeat or override what the
  // adapter sets. "--uid=7" is caught as well as "--uid".
  if (auto st = CheckLaunchArgs(o.extra_args, {"acp", "--uid"}); !st)
    return Fail(Wrap(st.error(), "antigravity"));
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  s.Cmd.argv = {in.Path};
  s.Cmd.argv.insert(s.Cmd.argv.end(), args.begin(), args.end());
  // The session's own variables go in last, so its TMPDIR wins over the one set above.
  s.Cmd.env = WithExtraEnv(std::move(env), o.extra_env);
  if (!o.add_dirs.empty()) {
    boost::json::array dirs;
    for (const auto& d : o.add_dirs) dirs.push_back(boost::json::value(d));
    s.Params["additionalDirectories"] = dirs;
  }
  // The field is left out when there is nothing to say, instead of being sent empty.
  if (!meta.empty()) s.Params["_meta"] = boost::json::object{{"antigravity", meta}};
  s.clock = clock;
  s.CallLimit = CallLimit;
  return acp::Start(ctx, std::move(s), o);
}

link::Agent Runner::Probe(const Context& ctx, const std::string& program, const EnvList& env) const {
  link::Agent a{.provider = "antigravity"};
  auto found = Find(program, env);
  // Every failure of Find is reported as not installed. Probe returns no error of its own.
  if (!found) {
    auto rel = release();
    if (rel && !rel->URL.empty()) a.prepare = "download";
    return a;
  }
  a.installed = true;
  if (!found->CLI()) {
    a.version = found->Version;
    // The server's sign-in is judged by its token file being there; the content isn't read.
    a.signed_in = exists(profile() + "/antigravity-acp/acp_token.json");
    if (!a.signed_in) a.prepare = "sign_in";
    return a;
  }
  // Gives the output of one short run. A program that doesn't start, runs out of time or ends with
  // a failure gives nothing.
  auto run = [&](const std::string& arg) -> std::optional<std::string> {
    ProcessOptions p;
    p.argv = {found->Path, arg};
    p.env = withoutBrowser(env);
    ScopedContext limited(WithTimeout(ctx, kProbeRun));
    auto r = Run(limited, p);
    if (!r || !r->status.Ok()) return std::nullopt;
    return r->out;
  };
  if (auto v = run("--version")) a.version = std::string(TrimUnicodeSpace(*v));
  // With the gate closed neither the keychain nor the model list is asked. The agent counts as
  // signed in but is marked unchecked.
  if (auto st = logins::Check(Logins.get(), &env, ""); !st) {
    a.signed_in = true;
    a.unchecked = true;
    return a;
  }
  logins::Presence k = keychain();
  // A keychain that surely holds no login ends the probe. An unknown answer goes on, and the model
  // list below may still prove the sign-in.
  if (k.known && !k.present) return a;
  a.signed_in = k.known && k.present;
  auto out = run("models");
  if (!out) return a;
  std::vector<acp::Model> models;
  size_t at = 0;
  // `<=` together with `nl + 1` takes in a last line without a newline and still ends: after it
  // `at` is one past the size. The empty piece after a final newline has no tab and is skipped.
  while (at <= out->size()) {
    size_t nl = out->find('\n', at);
    if (nl == std::string::npos) nl = out->size();
    std::string line(TrimUnicodeSpace(std::string_view(*out).substr(at, nl - at)));
    at = nl + 1;
    size_t tab = line.find('\t');
    // "gem-pro", a tab and "Gemini Pro" give an id and its label. A line without a tab is skipped,
    // and so is an id with a blank in it, which is more likely a sentence than a model.
    if (tab == std::string::npos || tab == 0) continue;
    std::string id = line.substr(0, tab);
    if (id.find(' ') != std::string::npos) continue;
    models.push_back({id, line.substr(tab + 1), ""});
  }
  // A listed model proves the sign-in even if the keychain gave no clear answer. An empty list
  // leaves signed_in as the keychain had it.
  if (!models.empty()) {
    a.signed_in = true;
    a.models.push_back(link::ModelOption{.label = "Default", .description = "Antigravity's own default"});
    // Offer folds the variants of a model into one entry with efforts, so the result can be
    // shorter than the list that was read.
    for (auto& m : acp::Offer(models, "", true).models) a.models.push_back(std::move(m));
  }
  return a;
}

}  // namespace varnel::agent::antigravity
