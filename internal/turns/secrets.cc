/*
 * Keeps each thread's secrets in a private folder and settles which context, model keys and MCP
 * servers its agent is given. keepContext either stores what a command brings or fills an empty
 * command from what was stored, writing secret files to disk and replacing them with their paths
 * in env. mcpVars then reads the stored env to fill references in the servers that mcpConfig
 * assembles, and mcpConfigFile puts the result in the same folder. That folder is made through
 * ensureSecretsDir and removed by dropSecrets.
 */
#include "internal/turns/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/link/provider.h"
#include "internal/link/records.h"
#include "internal/link/secrets.h"

namespace varnel::runner {

namespace {

// Makes `dir` with mode 0700, or takes the one there when it is a real
// folder (not a link) owned by this user; its mode is then set to 0700.
Status privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("runner: make {}: {}", dir, std::strerror(errno));
  }
  // The owner check and the mode change both go through this one descriptor, so they act on the
  // same folder even if the name is changed meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("runner: {} is not a folder of this user's: {}", dir, std::strerror(errno));
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours) ours = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours) return Failf("runner: {} is not a folder of this user's", dir);
  return {};
}

std::string tmpRoot() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are cut below, but a root of "/" is kept.
  std::string root = t != nullptr && *t != '\0' ? t : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string secretsDir(const std::string& thread_id) {
  return tmpRoot() + "/varnel-secrets/" + shortID(thread_id);
}

Result<std::string> ensureSecretsDir(const std::string& thread_id) {
  // The parent comes first, since mkdir makes one level only and each level needs its own
  // ownership check.
  TRY(privateDir(tmpRoot() + "/varnel-secrets"));
  std::string dir = secretsDir(thread_id);
  TRY(privateDir(dir));
  return dir;
}

Status writeSecretFile(const std::string& dir, const std::string& name, std::string_view data) {
  std::string path = dir + "/" + name;
  // unlink removes a link itself, not its target, and frees the name for the O_EXCL open below.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Failf("runner: {}: {}", path, std::strerror(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("runner: {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool ok = done == data.size() && ::fchmod(fd, 0600) == 0;
  // close stands on the left of && so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return Failf("runner: write {}", path);
  }
  return {};
}

// Backslashes count as separators: "C:\keys\.env" becomes "C:/keys/.env", then ".env", then "env".
// A name of dots alone ends up empty and gives the fallback.
std::string sanitizeSecretFileName(std::string_view name, const std::string& fallback) {
  std::string s(TrimSpace(name));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dots = s.find_first_not_of('.');
  s = dots == std::string::npos ? "" : s.substr(dots);
  // A NUL inside the name would cut the path short once it is passed as a C string. The length 3
  // is spelled out because the searched set itself contains a NUL.
  if (s.empty() || s == "." || s == ".." ||
      s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fallback;
  }
  return s;
}

std::map<std::string, std::string> materializeSecretFiles(const std::string& thread_id,
                                                          const std::vector<SecretFile>& files) {
  std::map<std::string, std::string> out;
  for (const SecretFile& f : files) {
    // The name becomes a folder name below, so it is checked before any path is built from it.
    if (!link::ValidSecretName(f.name)) continue;
    std::string file = sanitizeSecretFileName(f.file_name, f.name);
    Result<std::string> dir = ensureSecretsDir(thread_id);
    if (!dir) continue;
    // One folder per secret, so two secrets with the same file name do not overwrite each other.
    if (!privateDir(*dir + "/files") || !privateDir(*dir + "/files/" + f.name)) continue;
    std::string folder = *dir + "/files/" + f.name;
    if (!writeSecretFile(folder, file, f.data)) continue;
    out[f.name] = folder + "/" + file;
  }
  return out;
}

// A folder that is not there is no error, so this may be called more than once.
void dropSecrets(const std::string& thread_id) {
  std::error_code ec;
  std::filesystem::remove_all(secretsDir(thread_id), ec);
}

// A command that carries anything replaces the kept context as a whole; the two are never merged.
// One that carries nothing takes over the kept one. Guest secrets are cleared before that test, so
// a guest command bringing only secrets counts as carrying nothing.
void keepContext(const std::string& thread_id, Session& s, std::optional<AgentContext>& kept) {
  if (s.guest) {
    s.env.clear();
    s.secret_files.clear();
  }
  if (s.guest || s.no_secrets) s.mcp_servers.clear();
  bool none = s.append_system_prompt.empty() && !s.mcp && s.env.empty() && s.secret_files.empty() &&
              s.mcp_servers.empty();
  if (none) {
    if (!kept) return;
    s.append_system_prompt = kept->prompt;
    s.mcp = kept->mcp;
    if (s.no_secrets || s.guest) {
      // The kept copy is emptied too, not just the session's, so a later ordinary command cannot
      // bring these secrets back.
      kept->env.clear();
      kept->mcp_servers.clear();
      dropSecrets(thread_id);
      s.env.clear();
      s.mcp_servers.clear();
    } else {
      // These values were filtered when they were kept, and secret files are already paths here,
      // so nothing is written again.
      s.env = kept->env;
      s.mcp_servers = kept->mcp_servers;
    }
    return;
  }
  std::map<std::string, std::string> env = s.env;
  if (!s.secret_files.empty()) {
    // A file's path replaces a plain value of the same name.
    for (auto& [name, path] : materializeSecretFiles(thread_id, s.secret_files)) env[name] = path;
    s.secret_files.clear();
  }
  // If the filter fails as a whole, the session gets an empty env.
  s.env = link::DeliverableSecrets(env).value_or(std::map<std::string, std::string>{});
  kept = AgentContext{s.append_system_prompt, s.mcp, s.env, s.mcp_servers};
}

std::map<std::string, std::string> withModelKeys(std::map<std::string, std::string> env, const Session& s,
                                                 Logger& log) {
  // Guest and read-only sessions get no model keys, whatever the command carried.
  if (s.model_keys.empty() || s.guest || s.read_only) return env;
  for (const auto& [name, value] : s.model_keys) {
    if (link::KeyEnvAllowed(s.provider, name) && link::ValidSecretName(name)) {
      env[name] = value;
    } else {
      // Only the key's name is logged, not its value.
      log.Warn("runner: a model key for another agent was left out",
               {{"provider", s.provider}, {"name", name}});
    }
  }
  return env;
}

// Later sources win on a shared name: the person's servers, then `extra`, then the hub's own
// entry, which takes "varnel" from either. An entry that cannot be parsed is left out and the
// others stay.
std::string mcpConfig(const std::optional<MCP>& hub, const std::map<std::string, RawJson>& extra,
                      const std::map<std::string, RawJson>& servers, const mcp::Lookup& lookup) {
  // Keyed in name order, as the agents' own tools write the table.
  std::map<std::string, boost::json::value> table;
  for (const auto& [name, raw] : servers) {
    Result<link::MCPServer> server = DecodeJson<link::MCPServer>(raw.text);
    if (!server) continue;
    table[name] = mcp::peopleServer(*server, lookup);
  }
  for (const auto& [name, raw] : extra) {
    Result<boost::json::value> v = ParseJson(raw.text);
    if (v) table[name] = std::move(*v);
  }
  if (hub && !hub->url.empty()) {
    boost::json::object entry{{"type", "http"}, {"url", hub->url}};
    if (!hub->token.empty())
      entry["headers"] = boost::json::object{{"Authorization", "Bearer " + hub->token}};
    table["varnel"] = std::move(entry);
  }
  if (table.empty()) return "";
  boost::json::object out;
  for (auto& [name, v] : table) out[name] = std::move(v);
  return boost::json::serialize(boost::json::object{{"mcpServers", std::move(out)}});
}

mcp::Lookup mcpVars(const std::optional<AgentContext>& kept, const std::vector<std::string>& machine) {
  // A thread with nothing kept looks up an empty map.
  return mcp::mcpVarsOf(kept ? kept->env : std::map<std::string, std::string>{}, machine);
}

std::string mcpConfigFile(const std::string& thread_id, const std::string& text, const std::string& fallback,
                          const std::function<void(const std::string&)>& progress) {
  Result<std::string> dir = ensureSecretsDir(thread_id);
  if (!dir) {
    // `progress` may be empty, and calling an empty std::function throws.
    if (progress)
      progress(
          "The MCP servers you set up could not be given to this session: its private folder could not be made.");
    return fallback;
  }
  std::string path = *dir + "/mcp.json";
  // A new file renamed over the old name: a link planted there is replaced,
  // never followed.
  if (!WriteFileAtomic(path, text, WriteOptions{.mode = 0600})) {
    if (progress)
      progress(
          "The MCP servers you set up could not be given to this session: their file could not be written.");
    return fallback;
  }
  (void)::chmod(path.c_str(), 0600);  // written 0600 already; this only repeats it
  return path;
}

}  // namespace varnel::runner
