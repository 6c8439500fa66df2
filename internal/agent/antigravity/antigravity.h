// The Antigravity adapter: the person's `agy acp`, or the core's own
// download of Antigravity's ACP server with its harness, run through the ACP
// client. Registered by the runner under the provider id "antigravity".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/acp/acp.h"
#include "internal/agent/contract.h"
#include "internal/base/env.h"
#include "internal/link/records.h"
#include "internal/logins/gate.h"
#include "internal/net/http.h"

namespace varnel::agent::antigravity {

// "Antigravity is not installed on this device"; compared by identity.
extern const Error kErrNotInstalled;

struct File {
  std::string Name;
  std::int64_t Size = 0;
};

// One pinned release of the ACP server.
struct Release {
  std::string Version;
  std::string URL;     // the zip archive's https address
  std::string SHA256;  // lower-case hexadecimal; doubles as the release id
  std::int64_t Size = 0;
  File Executable;
  File Harness;
};

// What Find and Download give.
struct Install {
  std::string Path;
  std::string Harness;  // "" for the command-line program
  std::string Version;
  std::string Source;  // "binary", "cli", "varnel" or "t3"
  bool CLI() const { return Harness.empty(); }
};

class Runner : public agent::Runner {
 public:
  std::string Tools;    // the core's downloads; "" means DefaultTools()
  std::string T3;       // a second download folder, only read; "" means ~/.t3/tools/antigravity-acp
  std::string Profile;  // the server's profile folder; "" means DefaultProfile()
  std::optional<std::vector<std::string>> CLIPlaces;  // where to look for agy after PATH
  bool NoPath = false;
  std::function<logins::Presence()> Keychain;  // the CLI's sign-in test
  std::shared_ptr<const logins::Gate> Logins;
  std::optional<antigravity::Release> Release;   // none: the built-in release for Platform()
  std::optional<net::HttpClientOptions> Client;  // the download's client
  // Tests shorten the ACP client's limits; the real ones when unset.
  const Clock* clock = nullptr;
  Duration CallLimit{};

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) override;
  link::Agent Probe(const Context& ctx, const std::string& program, const EnvList& env) const;

  Result<Install> Find(const std::string& program, const EnvList& env) const;
  // Downloads, checks and activates the pinned release; with only the
  // activation failed, the install comes with the error.
  std::pair<std::optional<Install>, Status> Download(
      const Context& ctx, const std::function<void(const std::string&)>& progress) const;

  std::string tools() const;
  std::string t3() const;
  std::string profile() const;
  std::optional<antigravity::Release> release() const;
  logins::Presence keychain() const;
};

// "darwin-arm64" and the like: this build's key in the release table.
std::string Platform();
std::string DefaultTools();
std::string DefaultProfile();

// The built-in releases by platform key. Their digests and sizes are the
// vendor's published ones; a row without a digest is never downloaded.
const std::map<std::string, antigravity::Release>& BuiltinReleases();
// Replaces a row (a setting); a row whose digest is not 64 lower-case
// hexadecimal digits is refused.
bool SetRelease(const std::string& platform, const antigravity::Release& release);

// A release pinned in the settings, with this platform's file names: its
// version, https address, digest (64 lower-case hexadecimal digits), the
// archive's size and the two programs' sizes must all be given.
Result<antigravity::Release> Pinned(std::string version, std::string url, std::string sha256,
                                    std::int64_t size, std::int64_t executable_bytes,
                                    std::int64_t harness_bytes);

// The vendor's web address in the not-installed sentence, and the download
// host of the built-in releases.
inline constexpr std::string_view kVendorSite = "https://antigravity.google";
inline constexpr std::string_view kDownloadHost = "https://edgedl.me.gvt1.com";

// The session mode's Antigravity mode and allow-all flag.
Result<acp::ModeChoice> modeFor(const Mode& mode, const std::vector<std::string>& offered);
// The environment without the variables that never reach Antigravity, and
// with BROWSER=/usr/bin/true.
EnvList withoutBrowser(EnvList env);
// Versions 1.4.2 to 1.4.5 write a workflow skill of their own.
bool writesWorkflowSkill(const std::string& version);
// The 35 bytes of the server's settings.json.
inline constexpr std::string_view kSettings = "{\"auth\":{\"type\":\"oauth-personal\"}}\n";

}  // namespace varnel::agent::antigravity
