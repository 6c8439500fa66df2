#include "internal/ports/servers.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/git/run.h"

namespace varnel::ports {

namespace {

constexpr size_t kMaxServers = 50;
constexpr size_t kMaxLine = 64 << 10;

int readPid(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Calls fn on every line; a line longer than 64 KiB ends the reading.
template <typename Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    fn(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = EnvLookup(Environ(), "PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

// What the call printed, also when it failed or was ended.
std::string runLsof(const Context& ctx, const std::string& lsof, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {lsof};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = true;
  Result<RunOutput> out = Run(ctx, std::move(o));
  return out ? out->out : "";
}

}  // namespace

std::vector<Listener> parseListeners(std::string_view text) {
  std::vector<Listener> out;
  int pid = 0;
  std::string command;
  eachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    std::string_view rest = line.substr(1);
    switch (line[0]) {
      case 'p':
        pid = readPid(rest);
        command.clear();
        break;
      case 'c':
        command = std::string(rest);
        break;
      case 'n': {
        if (pid == 0) return;
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return;
        int port = readPid(rest.substr(colon + 1));
        if (port <= 0) return;
        std::string_view host = rest.substr(0, colon);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        out.push_back(Listener{pid, command, std::string(host), port});
        break;
      }
      default:
        break;
    }
  });
  return out;
}

std::map<int, std::string> parseCwds(std::string_view text) {
  std::map<int, std::string> out;
  int pid = 0;
  eachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (line[0] == 'p') pid = readPid(line.substr(1));
    if (line[0] == 'n' && pid != 0) out[pid] = std::string(line.substr(1));
  });
  return out;
}

std::vector<link::Server> serversIn(const std::vector<Listener>& listeners,
                                    const std::map<int, std::string>& cwds,
                                    const std::vector<std::string>& folders) {
  std::set<int> answered;
  std::vector<link::Server> out;
  for (const Listener& l : listeners) {
    auto it = cwds.find(l.pid);
    if (it == cwds.end() || answered.count(l.port) != 0) continue;
    std::string dir = git::realPath(it->second).value_or(it->second);
    bool in = std::any_of(folders.begin(), folders.end(),
                          [&](const std::string& f) { return !f.empty() && git::inside(dir, f); });
    if (!in) continue;
    answered.insert(l.port);
    out.push_back(
        link::Server{.port = l.port, .host = l.host, .pid = l.pid, .command = l.command, .dir = dir});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  if (out.size() > kMaxServers) out.resize(kMaxServers);
  return out;
}

link::Servers ListServers(const Context& ctx, const std::vector<std::string>& folders,
                          const std::string& lsof) {
  std::string prog = lookPath(lsof);
  if (prog.empty()) return link::Servers{.supported = false};
  std::vector<std::string> resolved;
  for (const std::string& f : folders) {
    if (auto r = git::realPath(f)) {
      resolved.push_back(*r);
    } else if (!f.empty()) {
      resolved.push_back(std::filesystem::path(f).lexically_normal().string());
    }
  }
  std::vector<Listener> listeners =
      parseListeners(runLsof(ctx, prog, {"-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}));
  if (listeners.empty()) return link::Servers{.supported = true};
  std::string pids;
  std::set<int> seen;
  for (const Listener& l : listeners) {
    if (!seen.insert(l.pid).second) continue;
    if (!pids.empty()) pids += ",";
    pids += std::to_string(l.pid);
  }
  std::map<int, std::string> cwds =
      parseCwds(runLsof(ctx, prog, {"-a", "-d", "cwd", "-F", "pn", "-p", pids}));
  return link::Servers{.servers = serversIn(listeners, cwds, resolved), .supported = true};
}

}  // namespace varnel::ports
