// Installing registry agents into the tools folder: checked downloads or
// npm packages into a staging folder, the install record, the rename, and
// the atomic active record, one install at a time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/agent/acp/acp.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::agent::acpregistry {
namespace fs = std::filesystem;
namespace {

// Bounds both JSON records, active.json and .varnel-install.json, in bytes.
constexpr size_t kMaxRecord = 65'536;
constexpr size_t kNpmKept = 65'536;
constexpr Duration kDownloadLimit = minutes(45);
constexpr Duration kNpmLimit = minutes(15);
// Counts requests, not redirects: the ninth answer may still lead to a tenth request, but a
// redirect in the tenth answer is refused.
constexpr int kMaxRequests = 10;

const std::vector<std::string> kBuiltIn = {"claude-acp", "codex-acp", "gemini", "antigravity-acp"};

// Kept as .varnel-install.json inside the version folder. Active reads it back to learn how to
// start the agent.
struct record {
  std::string id;
  std::string version;
  std::string kind;
  // Relative to the version folder, so it stays right when the staged folder is renamed into
  // place.
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
VARNEL_RECORD(record, FIELD(id), FIELD(version), FIELD(kind), FIELD(command), FIELD_OMIT(args),
              FIELD_OMIT(env));

// Kept as active.json in the agent's folder; it names the version folder beside it that is in use.
struct activeRecord {
  std::string version;
};
VARNEL_RECORD(activeRecord, FIELD(version));

// The one install lock of the package.
std::mutex& installLock() {
  // A static inside a function is made once, at first use, even with several threads. It orders
  // installs within this process only.
  static std::mutex mu;
  return mu;
}

template <typename T>
Result<T> readSmall(const std::string& path) {
  std::string text = TRY(ReadSmall(path, kMaxRecord));
  return DecodeJson<T>(text);
}

// `rel` resolved inside `folder`, or "%s leaves its folder".
Result<std::string> inside(const std::string& folder, const std::string& rel) {
  // Two checks are needed. cleanRel judges the text alone, while the canonical paths below follow
  // links and so catch one that leads out of the folder.
  std::string clean = TRY(cleanRel(rel));
  std::error_code ec;
  // The folder is resolved too, because it may itself be reached through a link, and then the two
  // paths would not share a beginning.
  fs::path base = fs::canonical(folder, ec);
  if (ec) return Failf("realpath {}: {}", folder, ec.message());
  // canonical fails for a path that does not exist, so a result from here also means that the file
  // or folder is there.
  fs::path full = fs::canonical(base / clean, ec);
  if (ec) return Failf("realpath {}: {}", (base / clean).string(), ec.message());
  if (!within(base.string(), full.string())) return Failf("{} leaves its folder", rel);
  return full.string();
}

// stat follows links, so a link to a regular file counts, and a missing path is simply false.
bool regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string tail(std::string_view out) { return acp::lastLines(out, 10); }

std::string lower(std::string s) {
  // The unsigned char matters: tolower is undefined for the negative values a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The scheme, in lower case, of an address; "" when it has none.
std::string schemeOf(const std::string& url) {
  size_t c = url.find("://");
  return c == std::string::npos ? std::string() : lower(url.substr(0, c));
}

// The address a redirect's Location names, from the one that answered.
std::string resolveLocation(const std::string& from, const std::string& loc) {
  if (!schemeOf(loc).empty()) return loc;
  size_t start = from.find("://");
  size_t slash = from.find('/', start + 3);
  std::string origin = slash == std::string::npos ? from : from.substr(0, slash);
  // Has to be tested before the single slash, which would match as well and keep the old host.
  if (loc.starts_with("//")) return from.substr(0, start + 1) + loc;
  if (loc.starts_with("/")) return origin + loc;
  std::string dir = slash == std::string::npos ? origin + "/" : from.substr(0, from.rfind('/') + 1);
  return dir + loc;
}

// The path part of an address.
std::string pathOf(const std::string& url) {
  size_t start = url.find("://");
  size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  if (slash == std::string::npos) return "/";
  std::string p = url.substr(slash);
  p = p.substr(0, p.find_first_of("?#"));
  return p;
}

// A new folder named `prefix` and random characters in `dir`, owner-only.
Result<std::string> tempDir(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen characters over the six X's in place, so tmpl holds the real name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  return tmpl;
}

}  // namespace

namespace {

// 304 lies in the range but says that a cached copy is still good; it does not send the client
// elsewhere.
bool isRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

}  // namespace

// Opens the address and keeps opening where each redirect leads, asking the rule before every
// step. A rule that answers false makes the redirect itself the result, and a rule that fails ends
// the call with its error. A redirect without a Location is returned as it is, so callers still
// have to check the status.
Result<std::unique_ptr<net::HttpStream>> OpenFollowing(const Context& ctx, const net::HttpClient& client,
                                                       std::string url, const RedirectRule& follow) {
  for (int made = 1;; made++) {
    std::unique_ptr<net::HttpStream> answer = TRY(client.Open(ctx, net::HttpRequest{.url = url}));
    const std::string loc = net::HeaderValue(answer->headers(), "Location");
    if (!isRedirect(answer->status()) || loc.empty()) return answer;
    // Resolved from the address that sent this answer and not from the first one, so relative
    // redirects work along a chain.
    std::string next = resolveLocation(url, loc);
    if (!TRY(follow(next, made))) return answer;
    url = std::move(next);
  }
}

Result<std::string> ReadSmall(const std::string& path, size_t limit) {
  struct stat st;
  // The type is checked before the file is opened, as opening a FIFO for reading could wait for a
  // writer. Missing, special and oversized files share one error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(limit))
    return Failf("not a record");
  return ReadFile(path, limit + 1);
}

std::optional<std::string> FindProgram(const std::vector<std::string>& env, const std::string& name) {
  const std::string path = EnvLookup(env, "PATH").value_or("");
  // Walks the PATH entries in order and returns the first match. For "/a::/b" it tries "/a", skips
  // the empty entry and tries "/b"; at then passes the end and the loop stops.
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(at, colon - at);
    at = colon + 1;
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    struct stat st;
    // Any one of the three execute bits is enough, and folders are passed over although they
    // usually carry those bits.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  return std::nullopt;
}

std::string Installer::tools() const { return Tools.empty() ? DefaultTools() : Tools; }

// ---- finding installs ----

std::optional<Installed> Active(const std::string& tools, const std::string& id) {
  // The id becomes part of a path below, so it is checked before the join; the version read from
  // active.json is treated the same way.
  if (tools.empty() || !ValidID(id)) return std::nullopt;
  const std::string dir = tools + "/" + id;
  auto active = readSmall<activeRecord>(dir + "/active.json");
  if (!active || !ValidVersion(active->version)) return std::nullopt;
  const std::string vdir = dir + "/" + active->version;
  auto rec = readSmall<record>(vdir + "/.varnel-install.json");
  // The record must agree with the folder it was found in, so a folder copied under another id or
  // version does not count as installed.
  if (!rec || rec->id != id || rec->version != active->version) return std::nullopt;
  auto cmd = inside(vdir, rec->command);
  if (!cmd || !regular(*cmd)) return std::nullopt;
  // Command is the resolved path that inside returned, with links followed, and not the relative
  // one in the record.
  return Installed{.ID = id, .Version = rec->version, .Command = *cmd, .Args = rec->args, .Env = rec->env};
}

std::vector<std::string> InstalledIDs(const std::string& tools) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep this from throwing: a tools folder that cannot be opened gives an
  // empty list.
  for (auto it = fs::directory_iterator(tools, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // A folder alone is not an install. One left with only a staging folder, or with a broken
  // record, is dropped here by the same test that Active applies.
  std::erase_if(names, [&](const std::string& n) { return !Active(tools, n); });
  return names;
}

// ---- installing ----

namespace {

// Holds what one install needs. The installer and the progress function are references, so a job
// must not outlive the Install call that made it.
struct job {
  Context ctx;
  const Installer& in;
  std::string tools;
  std::string id;
  std::string name;
  std::string version;
  const std::function<void(const std::string&)>& progress;

  void say(const std::string& line) const {
    // Calling an empty std::function throws, so progress is optional only because of this test.
    if (progress) progress(line);
  }

  // Staging happens inside the agent's own folder, next to the version folders, so that the later
  // rename stays on one file system, where it can move a whole folder in one step.
  Result<std::string> stage() const {
    const std::string dir = tools + "/" + id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(Errorf("Varnel's folder for installed agents cannot be made: {}", ec.message()));
    ::chmod(dir.c_str(), 0755);
    return tempDir(dir, ".install-");
  }

  // Expects the digest in lower case, as the comparison at the end is exact. A failed download may
  // leave a partial file, which goes when binary's guard removes the staging folder.
  Status download(const std::string& url, const std::string& file, const std::string& digest) const {
    const std::int64_t cap = in.maxDownload();
    // The client's own time-out, when it has one, bounds the whole download too.
    const net::HttpClientOptions o = in.Client.value_or(net::HttpClientOptions{.timeout = kDownloadLimit});
    net::HttpClient client(o);
    // The shorter limit wins: a client set to one hour still gets 45 minutes, and one set to five
    // minutes keeps five.
    ScopedContext limited(
        WithTimeout(this->ctx, std::min(o.timeout, kDownloadLimit), in.clock ? *in.clock : RealClock()));
    const std::string failed = fmt::format("{} could not be downloaded", name);
    const Error larger(
        fmt::format("The download of {} is larger than Varnel takes ({} MB): nothing was installed.", name,
                    cap / 1048576));
    // Every hop must be https, since a redirect could otherwise lead away from the scheme that
    // binary checked on the first address.
    auto answer = OpenFollowing(limited, client, url, [](const std::string& next, int made) -> Result<bool> {
      if (schemeOf(next) != "https") return Fail(Error("a redirect to a address that is not https"));
      if (made >= kMaxRequests) return Fail(Error("too many redirects"));
      return true;
    });
    if (!answer) return Fail(Wrap(answer.error(), failed));
    net::HttpStream& body = **answer;
    if (body.status() != 200) return Failf("{}: the server answered {}", failed, StatusLine(body.status()));
    if (auto len = net::FindHeader(body.headers(), "Content-Length")) {
      try {
        // A declared length over the cap ends the download before the body is read. stoll throws
        // on text that is no number or is too large, hence the catch.
        if (std::stoll(*len) > cap) return Fail(larger);
      } catch (...) {
        // An unreadable length is no length: the copy below still counts.
      }
    }
    Copied got =
        TRY(CopyBody(body, file, BodyCopy{.limit = cap, .larger = larger, .what = failed, .kept = {}}));
    // Compared before anything is unpacked, so the archive reader does not see bytes that differ
    // from the registry's checksum.
    if (got.sha256 != digest)
      return Failf("The download of {} failed its SHA-256 check: nothing was installed.", name);
    return OkStatus();
  }

  // Turns a prepared folder into the active version. The order carries the meaning: the record is
  // written before the folder gets its version name, and active.json is switched last, so a
  // failure before that switch leaves active.json naming the version it named before.
  Result<Installed> finish(const std::string& folder, const record& rec) const {
    TRY(WriteNew(folder + "/.varnel-install.json", EncodeJson(rec)));
    const std::string dir = tools + "/" + id;
    const std::string target = dir + "/" + version;
    std::error_code ec;
    // rename cannot replace a folder that has content, so an earlier copy of the same version is
    // removed first. One that does not exist is no error.
    fs::remove_all(target, ec);
    if (ec) return Failf("remove {}: {}", target, ec.message());
    if (::rename(folder.c_str(), target.c_str()) != 0)
      return Failf("installing {}: rename {}: {}", id, folder, std::strerror(errno));
    // Written under a temporary name in the same folder and then renamed over active.json, so a
    // reader finds either the old record or the new one, not half of one.
    std::string tmp = dir + "/.active-" + RandomHex(6);
    ScopeGuard drop([&] { ::unlink(tmp.c_str()); });
    TRY(WriteNew(tmp, "{\"version\":\"" + version + "\"}"));
    if (::rename(tmp.c_str(), (dir + "/active.json").c_str()) != 0)
      return Failf("rename {}: {}", tmp, std::strerror(errno));
    drop.Dismiss();
    // Looked up the way later callers will do it, so success is reported only for an install that
    // Active accepts.
    auto found = Active(tools, id);
    if (!found) return Failf("{} was installed but cannot be found again.", name);
    return *found;
  }

  // The registry's address, checksum and command are checked before the staging folder is made, so
  // bad values change nothing on disk.
  Result<Installed> binary(const Target& t) const {
    if (schemeOf(t.archive) != "https" || t.archive.size() <= 8 ||
        t.archive.find("://") + 3 >= t.archive.size() || t.archive[t.archive.find("://") + 3] == '/')
      return Failf("The registry's download for {} is not an https address: nothing was installed.", name);
    if (!ValidDigest(t.sha256))
      return Failf("The registry's checksum for {} is not a SHA-256: nothing was installed.", name);
    auto program = cleanRel(t.cmd);
    if (!program)
      return Failf("The registry's command for {} is not a path inside its folder: nothing was installed.",
                   name);
    std::string staging = TRY(stage());
    // Not dismissed on success, unlike in npx: only the app folder is moved out, and the rest of
    // the staging folder must still go.
    ScopeGuard cleanup([&] {
      std::error_code ec;
      fs::remove_all(staging, ec);
    });
    say(fmt::format("Downloading {} {}…", name, version));
    // Kept beside the app folder and not in it, so the archive cannot become part of the installed
    // version.
    const std::string file = staging + "/.download";
    TRY(download(t.archive, file, lower(t.sha256)));
    say("Unpacking " + name + "…");
    const std::string app = staging + "/app";
    if (::mkdir(app.c_str(), 0755) != 0) return Failf("mkdir {}: {}", app, std::strerror(errno));
    // The format is judged from the address, as the local name ".download" has no ending. The
    // job's own context is used, so the download's time limit does not run on into the unpacking.
    if (auto st = unpack(ctx, file, pathOf(t.archive), app, *program, in.maxUnpacked()); !st)
      return Failf("{}'s download was refused: {}. Nothing was installed.", name, st.error().message());
    ::unlink(file.c_str());
    auto cmd = inside(app, *program);
    if (!cmd || !regular(*cmd))
      return Failf("{}'s download does not hold its program where the registry says: nothing was installed.",
                   name);
    // Archives may store the program without execute bits, so they are set here on the resolved
    // file.
    if (::chmod(cmd->c_str(), 0755) != 0) return Failf("chmod {}: {}", *cmd, std::strerror(errno));
    Installed got = TRY(finish(app, record{.id = id,
                                           .version = version,
                                           .kind = "binary",
                                           .command = *program,
                                           .args = t.args,
                                           .env = t.env}));
    say(name + " " + version + " is installed.");
    return got;
  }

  Result<std::string> npmBin(const std::string& prefix, const std::string& spec) const {
    size_t at = spec.rfind('@');
    std::string pkg = at != std::string::npos && at != 0 ? spec.substr(0, at) : spec;
    std::string clean = TRY(cleanRel(pkg));
    auto text = ReadFile(prefix + "/node_modules/" + clean + "/package.json", 1 << 20);
    if (!text) return Failf("npm did not install {}", pkg);
    auto v = ParseJson(*text);
    if (!v) return Fail(v.error());
    std::string last = pkg;
    std::replace(last.begin(), last.end(), '\\', '/');
    // The name without its scope, "tool" for "@s/tool". When there is no slash, rfind gives npos,
    // and adding 1 wraps to 0, which keeps the whole name.
    last = last.substr(last.rfind('/') + 1);
    const auto* bin = v->is_object() ? v->get_object().if_contains("bin") : nullptr;
    // A "bin" that is a single string names only the script; npm then calls the program after the
    // package, without the scope.
    if (bin && bin->is_string() && !bin->get_string().empty()) return last;
    if (bin && bin->is_object() && !bin->get_object().empty()) {
      if (bin->get_object().contains(last)) return last;
      std::string first;
      for (const auto& kv : bin->get_object()) {
        std::string k(kv.key());
        // With several programs and none named after the package, the alphabetically first is
        // taken, so the choice does not depend on their order in package.json.
        if (first.empty() || k < first) first = k;
      }
      return first;
    }
    return Failf("{} has no program to run", pkg);
  }

  Result<Installed> npx(const Package& p) const {
    // A leading dash would make npm read the package as an option.
    if (p.package.empty() || p.package[0] == '-' || p.package.find_first_of(" \t\n") != std::string::npos)
      return Failf("The registry's package for {} is not valid: nothing was installed.", name);
    std::string npm = in.Npm;
    if (npm.empty()) npm = FindProgram(Environ(), "npm").value_or("");
    if (npm.empty())
      return Failf(
          "{} installs with npm, and npm is not on this device. Install Node.js, or install {} yourself.",
          name, name);
    std::string staging = TRY(stage());
    ScopeGuard cleanup([&] {
      std::error_code ec;
      fs::remove_all(staging, ec);
    });
    say(fmt::format("Installing {} {} with npm…", name, version));
    ProcessOptions o;
    // The prefix makes npm build node_modules inside the staging folder, where npmBin and the
    // check of the program look for it.
    o.argv = {npm, "install", "--prefix", staging, "--no-audit", "--no-fund", "--loglevel=error", p.package};
    o.env = EnvWith(Environ(), {"npm_config_update_notifier=false"});
    o.pipe_stdout = true;
    o.error_tail = kNpmKept;
    ScopedContext limited(WithTimeout(ctx, kNpmLimit));
    auto run = Run(limited, o, {}, kNpmKept);
    std::string output;
    if (run) output = (run->out + run->err).substr(0, kNpmKept);
    if (!run) return Failf("npm could not install {}: {}. {}", name, run.error().message(), tail(output));
    // A separate case from the one above: here npm ran to its end but reported failure, so its
    // status is given in place of an error from Run.
    if (!run->status.Ok())
      return Failf("npm could not install {}: {}. {}", name, run->status.String(), tail(output));
    auto bin = npmBin(staging, p.package);
    if (!bin) return Failf("{}: {}. Nothing was installed.", name, bin.error().message());
    const std::string rel = "node_modules/.bin/" + *bin;
    // Entries in .bin are usually links into the package, so the link is followed and its target
    // must also lie in the staging folder.
    if (auto found = inside(staging, rel); !found || !regular(*found))
      return Failf("npm did not make {}'s program: nothing was installed.", name);
    // The staging folder itself becomes the version folder. If finish fails, TRY returns before
    // the guard is dismissed and whatever is still staged is removed.
    Installed got = TRY(finish(
        staging,
        record{.id = id, .version = version, .kind = "npx", .command = rel, .args = p.args, .env = p.env}));
    cleanup.Dismiss();  // the staging folder is the version folder now
    got.Output = tail(output);
    say(name + " " + version + " is installed.");
    return got;
  }
};

}  // namespace

// Refuses built-in and malformed ids before taking the lock or fetching the registry, then picks
// one way to install and hands over to the job.
Result<Installed> Installer::Install(const Context& ctx, const std::string& id,
                                     const std::function<void(const std::string&)>& progress) const {
  if (std::find(kBuiltIn.begin(), kBuiltIn.end(), id) != kBuiltIn.end())
    return Failf("Varnel runs this agent itself: it is not installed from the registry.");
  if (!ValidID(id)) return Failf("{} is not an ACP registry id.", Quote(id));
  // Held until the return, through the fetch and the download, so two installs cannot remove or
  // rename each other's folders. A second caller waits and then gets the registry afresh.
  std::lock_guard lock(installLock());
  Registry reg = TRY(Fetcher ? Fetcher(ctx) : Fetch(ctx));
  const Agent* agent = nullptr;
  for (const auto& a : reg.agents) {
    // Points into reg, which must stay alive and unchanged for as long as agent, distribution and
    // target are used.
    if (a.id == id) agent = &a;  // the last entry counts
  }
  if (!agent) return Failf("{} is not in the ACP registry.", id);
  const std::string name = agent->name.empty() ? agent->id : agent->name;
  if (!ValidVersion(agent->version))
    return Failf("The registry's version of {} ({}) is not one Varnel can keep.", name,
                 Quote(agent->version));
  const std::string key = PlatformKey.empty() ? Platform() : PlatformKey;
  job j{ctx, *this, tools(), id, name, agent->version, progress};
  if (j.tools.empty())
    return Failf("Varnel's folder for installed agents cannot be made: no configuration folder");
  const Distribution& d = agent->distribution;
  const Target* target = nullptr;
  if (d.binary) {
    if (auto it = d.binary->find(key); it != d.binary->end()) target = &it->second;
  }
  // A binary with a checksum comes first, then npm. A binary without one falls through to npm when
  // there is a package, but a malformed checksum is refused inside binary with no second try.
  if (target && !target->sha256.empty()) return j.binary(*target);
  if (d.npx) return j.npx(*d.npx);
  // Reached only when there is no npm package either, so the missing checksum is what stands in
  // the way.
  if (target)
    return Failf(
        "The registry gives no checksum for {}'s download, so Varnel will not install it. Install it yourself, then "
        "Varnel finds it on this device.",
        name);
  if (d.uvx)
    return Failf(
        "{} is a Python package (uvx), which Varnel does not install yet. Install it yourself, then Varnel finds it "
        "on this device.",
        name);
  // Also the answer when binaries exist but none is listed under this platform's key, which is why
  // the message shows the key.
  return Failf(
      "The registry has no {} for this device ({}). Install it yourself, then Varnel finds it on this device.",
      name, key);
}

}  // namespace varnel::agent::acpregistry
