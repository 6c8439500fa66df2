// The public ACP registry: reading its document, unpacking the archives it
// points at inside their folder only, and installing agents into the tools
// folder with one active version per agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/download/download.h"
#include "internal/net/http.h"

namespace varnel::agent::acpregistry {

// ---- the registry document ----

struct Target {
  std::string archive;  // the download's address
  std::string cmd;      // the program's path inside the unpacked archive
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string sha256;
};
VARNEL_RECORD(Target, FIELD(archive), FIELD(cmd), FIELD_OMIT(args), FIELD_OMIT(env), FIELD_OMIT(sha256));

struct Package {
  std::string package;  // a name, optionally "@" and a version
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
VARNEL_RECORD(Package, FIELD(package), FIELD_OMIT(args), FIELD_OMIT(env));

struct Distribution {
  std::optional<std::map<std::string, Target>> binary;  // by platform key
  std::optional<Package> npx;
  std::optional<Package> uvx;
};
VARNEL_RECORD(Distribution, FIELD(binary), FIELD(npx), FIELD(uvx));

struct Agent {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string website;
  std::string license;
  std::string icon;
  Distribution distribution;
};
VARNEL_RECORD(Agent, FIELD(id), FIELD(name), FIELD(version), FIELD_OMIT(description), FIELD_OMIT(website),
              FIELD_OMIT(license), FIELD_OMIT(icon), FIELD(distribution));

struct Registry {
  std::string version;
  std::vector<Agent> agents;
};
VARNEL_RECORD(Registry, FIELD(version), FIELD(agents));

using download::StatusLine;

// The naming rules; each must match the whole text.
bool ValidID(std::string_view id);
bool ValidVersion(std::string_view version);
bool ValidDigest(std::string_view digest);

// The most the registry document may hold.
inline constexpr size_t kMaxRegistry = 16 << 20;
// The built-in address of the public registry.
inline constexpr std::string_view kPublicRegistry =
    "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";

// Reads the registry at `address` with `client` (one of its own, 30 s, when
// null). Agents whose id breaks the id rule are dropped.
Result<Registry> FetchWith(const Context& ctx, const net::HttpClient* client, const std::string& address);
// FetchWith at URL().
Result<Registry> Fetch(const Context& ctx);
// VARNEL_ACP_REGISTRY_URL when set and not empty, else the public address.
std::string URL();
// The key this build looks its binary target up under ("darwin-aarch64").
std::string Platform();
// "Varnel/tools" in the user's configuration folder; "" when there is none.
std::string DefaultTools();

// ---- paths and archives ----

// The path cleaned and made relative, or "%q is not a path inside the
// folder".
Result<std::string> cleanRel(std::string_view path);
// Whether `p` lies in `base` (lexically; `base` itself counts).
bool within(std::string_view base, std::string_view p);

// The most entries an archive may place.
inline constexpr size_t kMaxEntries = 100'000;

// Unpacks `file` into the empty folder `dest`; `name` (the path of the
// address it came from) decides the kind, and a download that is no archive
// is written as `program`. Nothing is written outside `dest`. Once ctx
// ends, no further entry is written and its error is returned.
Status unpack(const Context& ctx, const std::string& file, const std::string& name, const std::string& dest,
              const std::string& program, std::int64_t budget);

// ---- installs ----

struct Installed {
  std::string ID;
  std::string Version;
  std::string Command;  // absolute, every link resolved
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Output;  // the last lines of npm's output for an npx install
};

inline constexpr std::int64_t kMaxDownload = 524'288'000;      // 500 MiB
inline constexpr std::int64_t kMaxUnpacked = 2'147'483'648LL;  // 2 GiB

// The registry installer's settings; the zero value is ready to use.
struct Installer {
  std::string Tools;                                        // "" means DefaultTools()
  std::function<Result<Registry>(const Context&)> Fetcher;  // unset: Fetch
  // The options of the download client (its redirects are decided here);
  // unset: a plain client with no overall time-out of its own.
  std::optional<net::HttpClientOptions> Client;
  std::string Npm;  // "" means npm on the core's search path
  std::int64_t MaxDownload = 0;
  std::int64_t MaxUnpacked = 0;
  std::string PlatformKey;       // "" means Platform()
  const Clock* clock = nullptr;  // times the download's deadline; the real clock when null

  Result<Installed> Install(const Context& ctx, const std::string& id,
                            const std::function<void(const std::string&)>& progress = nullptr) const;

  std::string tools() const;
  std::int64_t maxDownload() const { return MaxDownload > 0 ? MaxDownload : kMaxDownload; }
  std::int64_t maxUnpacked() const { return MaxUnpacked > 0 ? MaxUnpacked : kMaxUnpacked; }
};

// The active install of an agent; nothing when there is none.
std::optional<Installed> Active(const std::string& tools, const std::string& id);
// The ids with an active install, in name order.
std::vector<std::string> InstalledIDs(const std::string& tools);

using download::WriteNew;
// The bytes of a regular file (links followed) of at most `limit` bytes;
// "not a record" for anything else.
Result<std::string> ReadSmall(const std::string& path, size_t limit);
// The first runnable `name` in the folders of the environment's PATH.
std::optional<std::string> FindProgram(const std::vector<std::string>& env, const std::string& name);

// ---- checked downloads ----

// Whether to follow a redirect to `next` after `made` requests: an error
// ends the download, false takes the redirect itself as the answer.
using RedirectRule = std::function<Result<bool>(const std::string& next, int made)>;

// Sends a GET for `url` and reads only the answer's head, following
// redirects as `follow` says; the body is still to come.
Result<std::unique_ptr<net::HttpStream>> OpenFollowing(const Context& ctx, const net::HttpClient& client,
                                                       std::string url, const RedirectRule& follow);

// The checked download and its digest, shared with the other installers.
using download::BodyCopy;
using download::Copied;
using download::CopyBody;
using download::Sha256;

}  // namespace varnel::agent::acpregistry
