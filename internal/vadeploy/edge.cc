// The shared edge: one Caddy container on the varnel-edge network that
// forwards each domain to one environment's service, and the two routing
// files it is built from.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/vadeploy/internal.h"

namespace varnel::vadeploy {

namespace {

constexpr char kHeader[] = "# Written by Varnel (VaDeploy). Changes here are replaced.\n";

std::string edgeDir(const Options& o) { return o.Dir + "/edge"; }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

// One to 63 lower-case letters, digits and dashes, not starting with a dash. The name goes into
// folder names, project names, image names and network aliases, so a wider rule must suit each of
// those.
bool ValidEnvironment(std::string_view name) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,62}$");
  return RE2::FullMatch(name, re);
}

bool ValidService(std::string_view name) {
  // The first character cannot be a dash, so a service passed as a bare argument, as in AppLogs(),
  // does not read as an option.
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,62}$");
  return RE2::FullMatch(name, re);
}

bool ValidVariable(std::string_view name) {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return RE2::FullMatch(name, re);
}

bool ValidDomain(std::string_view name) {
  static const RE2 re(R"(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$)");
  return name.size() < 254 && RE2::FullMatch(name, re);
}

// Makes one block per environment: its domains joined by commas as the address, then a
// reverse_proxy line to its upstream. With tls set to "internal", Caddy issues the certificates
// from its own local authority; any other value leaves Caddy's default.
std::string Caddyfile(const Sites& sites, const std::string& tls) {
  std::string out = kHeader;
  for (const auto& [env, site] : sites) {
    out += fmt::format("\n# {}\n{} {{\n", env, join(site.domains, ", "));
    if (tls == "internal") out += "\ttls internal\n";
    out += fmt::format("\treverse_proxy {}\n}}\n", site.upstream);
  }
  return out;
}

// Gives "--label" and "key=value" as separate arguments. There is no environment label here, since
// the network, volume and container are shared by all environments.
std::vector<std::string> labelArgs(const Options& o) {
  std::map<std::string, std::string> labels = {{"varnel.deploy", "1"}};
  for (const auto& [k, v] : o.Labels) labels[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : labels) {
    out.push_back("--label");
    out.push_back(k + "=" + v);
  }
  return out;
}

// A table that is missing, unreadable or does not decode reads as empty, so this never fails.
Sites readSites(const Options& o) {
  auto text = ReadFile(edgeDir(o) + "/sites.json", 16 << 20);
  if (!text) return {};
  auto sites = DecodeJson<Sites>(*text);
  return sites ? *sites : Sites{};
}

// The temporary file has a fixed name, so two writers at once would collide. Both ways here,
// ensureEdge() and route(), hold edge_mu.
Status writeCaddyfile(const Options& o, const Sites& sites) {
  TRY(MakeDirs(edgeDir(o), 0755));
  return WriteFileAtomic(edgeDir(o) + "/Caddyfile", Caddyfile(sites, o.EdgeTLS),
                         {.mode = 0644, .temp_name = TempName::kFixed});
}

Status writeSites(const Options& o, const Sites& sites) {
  // The Caddyfile can be derived from the table, so it goes first: if writing it fails, sites.json
  // still holds the former table.
  TRY(writeCaddyfile(o, sites));
  // Through a temporary file in edge/ and a rename: a torn table would read
  // as empty and drop every other environment's domains.
  return WriteFileAtomic(edgeDir(o) + "/sites.json", EncodeJsonIndent(sites),
                         {.mode = 0644, .temp_prefix = ".sites-"});
}

// Brings up whatever part of the edge is missing and does nothing to what is there, so each
// deployment can call it. The lock is held throughout, so that two environments' jobs do not both
// try to create the same network or container.
Status ensureEdge(const Context& ctx, const Options& o, Mutex& edge_mu, LogWriter& log) {
  MutexLock lock(edge_mu);
  if (!quiet(ctx, o, {"network", "inspect", "varnel-edge"})) {
    std::vector<std::string> args = {"network", "create"};
    for (auto& a : labelArgs(o)) args.push_back(a);
    args.push_back("varnel-edge");
    if (auto st = exec(ctx, o.Dir, log, dockerArgv(o, args)); !st) {
      return Fail(Wrap(st.error(), "the edge network could not be made"));
    }
  }
  TRY(MakeDirs(edgeDir(o), 0755));
  struct stat st;
  // Caddy needs a configuration to start with. One without sites is written only when there is
  // none, so the present routes are not wiped.
  if (::stat((edgeDir(o) + "/Caddyfile").c_str(), &st) != 0) TRY(writeCaddyfile(o, {}));
  // Anything but "true" counts as not running, whether the container is stopped or does not exist.
  // It is then removed, because its name must be free for the run below.
  PlainOut running = plain(ctx, dockerArgv(o, {"inspect", "-f", "{{.State.Running}}", "varnel-caddy"}));
  if (TrimSpace(running.out) == "true") return OkStatus();
  (void)quiet(ctx, o, {"rm", "-f", "varnel-caddy"});
  // Caddy keeps its certificates under /data. In a named volume they outlive the container, so a
  // new one need not ask for them again.
  if (!quiet(ctx, o, {"volume", "inspect", "varnel-caddy-data"})) {
    std::vector<std::string> args = {"volume", "create"};
    for (auto& a : labelArgs(o)) args.push_back(a);
    args.push_back("varnel-caddy-data");
    TRY(exec(ctx, o.Dir, log, dockerArgv(o, args)));
  }
  // The folder is mounted and not the Caddyfile alone: the file is replaced by a rename, and a
  // mount of the single file would go on showing the old one. An EdgeHTTP of "8080" gives
  // "8080:80".
  std::vector<std::string> run = {"run",       "-d",
                                  "--name",    "varnel-caddy",
                                  "--restart", "unless-stopped",
                                  "--network", "varnel-edge",
                                  "-p",        (o.EdgeHTTP.empty() ? "80" : o.EdgeHTTP) + ":80",
                                  "-p",        (o.EdgeHTTPS.empty() ? "443" : o.EdgeHTTPS) + ":443",
                                  "-v",        o.Dir + "/edge:/etc/caddy:ro,Z",
                                  "-v",        "varnel-caddy-data:/data"};
  for (auto& a : labelArgs(o)) run.push_back(a);
  run.push_back(o.CaddyImage);
  if (auto started = exec(ctx, o.Dir, log, dockerArgv(o, run)); !started) {
    return Fail(Wrap(started.error(), "the edge (Caddy) could not start"));
  }
  return OkStatus();
}

Status route(const Context& ctx, const Options& o, Mutex& edge_mu, LogWriter& log,
             const link::DeployJob& job) {
  // All domains are checked before the lock and before any write, so one bad name changes nothing.
  for (const auto& d : job.domains) {
    if (!ValidDomain(d)) return Failf("{} is not a domain name", Quote(d));
  }
  // Held from reading the table to the reload, so that another environment's change cannot be lost
  // in between.
  MutexLock lock(edge_mu);
  const Sites before = readSites(o);
  Sites after = readSites(o);
  // A domain belongs to one environment, and the latest job to ask for it gets it. If "shop" has
  // a.com and b.com and "blog" deploys with b.com, "shop" keeps a.com.
  for (auto it = after.begin(); it != after.end();) {
    if (it->first != job.environment) {
      std::erase_if(it->second.domains, [&](const std::string& d) {
        return std::find(job.domains.begin(), job.domains.end(), d) != job.domains.end();
      });
      // A site left without domains is removed, as its block in the Caddyfile would have no
      // address.
      if (it->second.domains.empty()) {
        it = after.erase(it);
        continue;
      }
    }
    ++it;
  }
  const std::string service = serviceOf(job);
  // A route needs domains, a port and a service. If one is lacking, the environment's earlier
  // entry is dropped.
  if (!job.domains.empty() && job.port != 0 && !service.empty()) {
    after[job.environment] = {.domains = job.domains,
                              .upstream = fmt::format("vd-{}-{}:{}", job.environment, service, job.port)};
  } else {
    after.erase(job.environment);
  }
  if (after == before) return OkStatus();
  // The reload makes Caddy read the mounted file, so the new table has to be on disk first.
  TRY(writeSites(o, after));
  log.line("domains: " + join(job.domains, ", "));
  Status reloaded = exec(ctx, o.Dir, log,
                         dockerArgv(o, {"exec", "varnel-caddy", "caddy", "reload", "--config",
                                        "/etc/caddy/Caddyfile", "--adapter", "caddyfile"}));
  // Caddy goes on with its former configuration when it refuses a new one. Writing the old table
  // back makes the files agree with it again and keeps the bad one from a later start.
  if (!reloaded) {
    (void)writeSites(o, before);
    return Fail(Wrap(reloaded.error(), "the edge (Caddy) did not take the new domains"));
  }
  return OkStatus();
}

}  // namespace varnel::vadeploy
