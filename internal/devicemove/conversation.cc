/*
 * Finds an agent's conversation files on the device that sends a session, and puts them in place
 * on the one that receives it. Both halves rely on agentHome, which settles the agent's folder
 * from the login, the environment or the home folder. conversationFiles lists names relative to
 * that folder; placeConversation runs each received name through conversationTarget, rewrites the
 * transcripts in memory and then writes. Refusals come back as reason strings, and a file that
 * already exists is not overwritten.
 */
#include "internal/devicemove/conversation.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/agent/claude/transcript.h"
#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/reason.h"

namespace varnel::devicemove {
namespace {

// Reasons, word for word as the hub shows them.
constexpr std::string_view kNoStart = "the agent had not started a conversation yet";
constexpr std::string_view kNotFound = "the conversation was not found on this device";
constexpr std::string_view kNotCarried = "the conversation was not carried";
constexpr std::string_view kOtherAgent = "this device runs the session with another agent";
constexpr std::string_view kNotThisSession = "the conversation that came is not this session's";
constexpr std::string_view kStrangeFiles =
    "files came that are not this session's conversation, so none were placed";
constexpr std::string_view kMissing = "the conversation's files did not all come";
constexpr std::string_view kUnsafe =
    "the conversation could not be rewritten for this device's folders safely";
constexpr std::string_view kOutside = "the conversation names a place outside the agent's folder";
constexpr std::string_view kNotOne = "not exactly one transcript of this session came";
// Ends in a colon and a space because the first line of the error is appended to it.
constexpr std::string_view kNotWritten = "the conversation could not be written here: ";
constexpr std::string_view kTaken = "the conversation's place here is taken, so it was not placed";

// An id has 8 to 80 characters, letters, digits and hyphens, and does not start with a hyphen.
// With no dot or slash possible, it can stand in a file name without leaving its folder.
const RE2& sessionPattern() {
  static const RE2 re("^[0-9A-Za-z][0-9A-Za-z-]{7,79}$");
  return re;
}

bool carried(std::string_view provider) { return provider == "claude" || provider == "codex"; }

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The value of the last (or first) entry of `name` that has one.
std::string envValue(const std::vector<std::string>& env, std::string_view name, bool last) {
  std::string found;
  for (const auto& e : env) {
    // An entry with an empty value counts as not set: "CLAUDE_CONFIG_DIR=" has 18 characters, the
    // name's 17 plus one, and is skipped, so an earlier or later entry with a value still wins.
    if (EnvName(e) != name || e.size() <= name.size() + 1) continue;
    found = e.substr(name.size() + 1);
    if (!last) break;
  }
  return found;
}

// The names in a folder in lexical order; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The order readdir gives is not defined; sorting keeps the file list the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks `dir` in lexical order, calling `take` for every regular file;
// links and other special files are passed over.
void walkFiles(const std::string& dir, const std::string& rel,
               const std::function<void(const std::string&, const std::string&)>& take) {
  for (const auto& n : namesIn(dir)) {
    const std::string abs = dir + "/" + n, r = rel + "/" + n;
    // lstat describes a link itself and not its target, so a linked folder is never entered and
    // the walk cannot leave the tree or run in a circle.
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkFiles(abs, r, take);
    } else if (S_ISREG(st.st_mode)) {
      take(r, abs);
    }
  }
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty part.
// conversationTarget depends on this to refuse doubled, leading and trailing slashes.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t slash = s.find('/', at);
    // After the last slash the length is far too large, and substr cuts it to the end of the
    // string.
    out.push_back(s.substr(at, slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates `path` (which must not exist), tells `created`, and writes `data`
// into it.
Status writeNew(const std::string& path, std::string_view data, bool* taken,
                const std::function<void()>& created) {
  // O_EXCL makes the check for an existing file and the creation one step, so nothing that is
  // already there, a link included, is opened or cut short. The mode lets only the owner read the
  // conversation.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *taken = errno == EEXIST;
    return Fail(sysError("open", path, errno));
  }
  // Told before the first byte is written, so a file left half-written by a later error is already
  // on record for removal.
  created();
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("write", path, errno));
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on closing, so the result counts as part of the
  // write.
  if (const int err = fd.Close(); err != 0) return Fail(sysError("close", path, err));
  return OkStatus();
}

}  // namespace

std::string displayName(std::string_view provider) {
  if (provider == "claude") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "gemini") return "Gemini";
  if (provider == "antigravity") return "Antigravity";
  return std::string(provider);
}

bool usableSessionID(std::string_view id) { return RE2::FullMatch(id, sessionPattern()); }

// The order of choice is the program's own folder, then the environment, then .claude in the home
// folder. An error in the program ends the search at once, and no_config_dir skips the
// environment.
Result<std::string> configDir(const ConversationHost& host, const std::string& provider,
                              const std::string& account) {
  const AgentProgram p = host.program(provider, account);
  if (!p.error.empty()) return Fail(Error(p.error));
  if (!p.config_dir.empty()) return p.config_dir;
  if (!p.no_config_dir) {
    const std::string v = envValue(host.environment(), "CLAUDE_CONFIG_DIR", true);
    // A value that starts with "(none" is treated as no value, and the home folder is used.
    if (!v.empty() && !v.starts_with("(none")) return v;
  }
  return TRY(host.home()) + "/.claude";
}

Result<std::string> agentHome(const ConversationHost& host, const std::string& provider,
                              const std::string& account) {
  if (provider == "claude") return configDir(host, provider, account);
  if (provider != "codex") return Failf("{} keeps no conversation Varnel can carry", provider);
  const AgentProgram p = host.program(provider, account);
  if (!p.error.empty()) return Fail(Error(p.error));
  if (!p.config_dir.empty()) return p.config_dir;
  if (!p.no_config_dir) {
    // The first entry with a value counts here, while configDir takes the last one.
    const std::string v = envValue(host.environment(), "CODEX_HOME", false);
    if (!v.empty()) return v;
  }
  return TRY(host.home()) + "/.codex";
}

bool isTranscript(std::string_view name, std::string_view session_id) {
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is the base
  // name.
  const std::string_view base = name.substr(name.rfind('/') + 1);
  const std::string jsonl = std::string(session_id) + ".jsonl";
  return base == jsonl || (base.starts_with("rollout-") && base.ends_with("-" + jsonl));
}

ConversationFiles conversationFiles(const ConversationHost& host, const std::string& provider,
                                    const std::string& account, const std::string& session_id) {
  ConversationFiles out;
  if (!carried(provider)) {
    out.reason = displayName(provider) + " cannot continue a conversation on another device";
    return out;
  }
  if (!usableSessionID(session_id)) {
    out.reason = kNoStart;
    return out;
  }
  auto home = agentHome(host, provider, account);
  if (!home) {
    out.reason = home.error().message();
    return out;
  }
  out.home = *home;
  const auto add = [&](const std::string& rel, const std::string& abs) {
    // Names are taken relative to the agent home, so one that starts with ".." would point outside
    // it and is left out.
    if (!rel.starts_with("..")) out.files.push_back({rel, abs});
  };
  if (provider == "claude") {
    std::vector<std::string> found;
    for (const auto& folder : namesIn(out.home + "/projects")) {
      std::string path = out.home + "/projects/" + folder + "/" + session_id + ".jsonl";
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) found.push_back(std::move(path));
    }
    if (found.empty()) {
      out.reason = kNotFound;
      return out;
    }
    // The same session id can have a transcript in more than one project folder. Only the newest
    // is carried, with the side folder that lies next to it.
    const std::string transcript = agent::claude::newest(found);
    const std::string rel = transcript.substr(out.home.size() + 1);
    add(rel, transcript);
    // The side folder is the transcript's name without its ending: "projects/-b/ID.jsonl" leads to
    // "projects/-b/ID". If there is no such folder the walk finds nothing, and the transcript
    // travels alone.
    const std::string side = rel.substr(0, rel.size() - std::string_view(".jsonl").size());
    walkFiles(out.home + "/" + side, side, add);
  } else {
    walkFiles(out.home + "/sessions", "sessions", [&](const std::string& rel, const std::string& abs) {
      if (isTranscript(rel, session_id)) add(rel, abs);
    });
    if (out.files.empty()) out.reason = kNotFound;
  }
  return out;
}

// Works on paths of either kind, since both separators count, and drops trailing ones before each
// cut. "/a/b/c/" with count 1 gives "/a/b"; "C:\a\b" with count 2 goes through "C:\a" to "C:". A
// cut at the very first character gives an empty string, so the root is never returned.
std::string parentOf(std::string_view path, int count) {
  for (int i = 0; i < count; ++i) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos || cut == 0) return "";
    path = path.substr(0, cut);
  }
  return std::string(path);
}

std::string codexRollout(std::string_view session_id) {
  return "^sessions/[0-9]{4}/[0-9]{2}/[0-9]{2}/rollout-[0-9A-Za-z-]{1,80}-" + RE2::QuoteMeta(session_id) +
         "\\.jsonl$";
}

std::string conversationTarget(std::string_view provider, std::string_view session_id, std::string_view name,
                               std::string_view work_dir) {
  // The first character may not be a dot, so "..", "." and hidden names all fail, as does an empty
  // part.
  static const RE2 component("^[A-Za-z0-9_][A-Za-z0-9._-]{0,200}$");
  // Claude's project folders may start with a hyphen, as "-Users-old-p" does, which the component
  // pattern refuses. This looser pattern therefore applies to the part right after "projects" and
  // nowhere else.
  static const RE2 project("^[A-Za-z0-9-]{1,255}$");
  if (!usableSessionID(session_id)) return "";
  const auto parts = split(name);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool ok = RE2::FullMatch(parts[i], component) ||
                    (i == 1 && parts[0] == "projects" && RE2::FullMatch(parts[1], project));
    if (!ok) return "";
  }
  if (provider == "codex") {
    const RE2 rollout(codexRollout(session_id));
    // Codex files are stored by date, not by work folder, so an accepted name is kept as it came.
    return RE2::FullMatch(name, rollout) ? std::string(name) : "";
  }
  if (provider != "claude" || parts.size() < 3 || parts[0] != "projects") return "";
  // The sender's project folder is dropped and replaced by the one that belongs to the work folder
  // here; otherwise the agent would look for the session elsewhere.
  const std::string folder = "projects/" + agent::claude::ProjectFolder(work_dir) + "/";
  if (parts.size() == 3 && parts[2] == std::string(session_id) + ".jsonl")
    return folder + std::string(parts[2]);
  if (parts.size() > 3 && parts[2] == session_id) {
    // Skips the first two parts and their slashes: for "projects/x/ID/a.txt" that is 8 + 1 + 2 =
    // 11, which leaves "ID/a.txt".
    const size_t rest = parts[0].size() + parts[1].size() + 2;
    return folder + std::string(name.substr(rest));
  }
  return "";
}

std::string placeConversation(const ConversationHost& host, const ConversationMove& move,
                              std::vector<Pair> pairs, const std::string& work_dir,
                              const std::string& unpacked, const std::set<std::string>& received,
                              const std::function<void(const std::string&)>& made,
                              const ConversationManifest& manifest) {
  const std::string provider = move.to_provider.empty() ? move.provider : move.to_provider;
  if (manifest.conversation.empty()) return manifest.why.empty() ? std::string(kNotCarried) : manifest.why;
  if (manifest.provider != provider) return std::string(kOtherAgent);
  if (manifest.session_id != move.session_id || !usableSessionID(move.session_id)) {
    return std::string(kNotThisSession);
  }
  if (!host.hasAgent(provider) || !carried(provider)) return displayName(provider) + " is not on this device";
  auto agent_home = agentHome(host, provider, move.to_account);
  if (!agent_home) return agent_home.error().message();
  const std::string& root = *agent_home;

  // Added after the caller's pairs, so paths under the old home but outside the repositories are
  // mapped too. If the home folder is unknown the pair is simply left out.
  if (auto home = host.home()) pairs.push_back({manifest.from_home, *home});
  const Rewriter rewriter = NewRewriter(manifest.from_os, host.osName(), std::move(pairs));

  // Every check and every rewrite before the first write: a refusal leaves
  // nothing behind.
  struct Placed {
    std::string dest;
    std::string content;
  };
  std::vector<Placed> files;
  int transcripts = 0;
  for (const auto& name : manifest.conversation) {
    const std::string target = conversationTarget(provider, move.session_id, name, work_dir);
    if (target.empty()) return std::string(kStrangeFiles);
    const std::string source = unpacked + "/conversation/" + name;
    // The name must be on the list of received files and also be a regular file on disk; a link in
    // its place counts as missing.
    if (!received.contains("conversation/" + name) || !isRegular(source)) return std::string(kMissing);
    auto content = ReadFile(source);
    if (!content) return std::string(kMissing);
    // Other files, such as tool results, are placed byte for byte.
    if (name.ends_with(".jsonl")) {
      auto rewritten = rewriter.Lines(std::move(*content));
      if (!rewritten) return std::string(kUnsafe);
      content = std::move(rewritten);
    }
    const std::string dest = root + "/" + target;
    if (target.starts_with("/") || target == ".." || target.starts_with("../") ||
        target.find("/../") != std::string::npos) {
      return std::string(kOutside);
    }
    if (isTranscript(name, move.session_id)) ++transcripts;
    files.push_back({dest, std::move(*content)});
  }
  // A second transcript would leave open which one to resume. For Codex every accepted name is
  // itself a transcript, so exactly one transcript also means exactly one file, and made is called
  // at most once for either agent.
  if (transcripts != 1) return std::string(kNotOne);

  const auto notWritten = [](const Error& e) { return std::string(kNotWritten) + firstLine(e.message()); };
  if (provider == "claude") {
    if (auto st = MakeDirs(root + "/projects", 0700); !st) return notWritten(st.error());
    const std::string folder = root + "/projects/" + agent::claude::ProjectFolder(work_dir);
    // Plain mkdir, not MakeDirs, because a folder that already exists must be noticed: it may hold
    // conversations of its own. Since the folder is new, telling made about it covers every file
    // placed under it.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) return std::string(kTaken);
      return notWritten(sysError("mkdir", folder, errno));
    }
    made(folder);
  }
  for (const auto& f : files) {
    if (auto st = MakeDirs(f.dest.substr(0, f.dest.rfind('/')), 0700); !st) return notWritten(st.error());
    bool taken = false;
    const auto created = [&] {
      // The dated folders can be shared with other sessions, so only the file itself is told and a
      // later removal does not touch its neighbours.
      if (provider == "codex") made(f.dest);
    };
    if (auto st = writeNew(f.dest, f.content, &taken, created); !st) {
      if (taken) return std::string(kTaken);
      return notWritten(st.error());
    }
  }
  return "";
}

}  // namespace varnel::devicemove
