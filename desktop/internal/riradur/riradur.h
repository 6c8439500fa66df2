// The Riradur headless browser: the pinned release downloaded, checked
// against its digest while it streams, unpacked (the two programs only,
// every unsafe name and link refused), checked to run, and swapped into
// its folder as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net {
class HttpClient;
}

namespace varnel::desktop::riradur {

inline constexpr char kVersion[] = "0.2.8";
inline constexpr std::int64_t kMaxDownload = 314'572'800;  // 300 MiB
inline constexpr std::int64_t kMaxFile = 629'145'600;      // 600 MiB

struct Pin {
  std::string File;
  std::string SHA256;  // 64 lower-case hexadecimal characters
};

// The pinned archives of the release by "<os>/<arch>", with the digests
// this build was made with (empty ones refuse every download).
const std::map<std::string, Pin>& PinTable();
// The configured release location of the pinned version.
std::string ReleaseURL();

struct Status {
  bool Installed = false;
  std::string Version;
  std::string Bin;
};

// What `folder` holds: its riradur program (a regular file, links
// followed) and the version beside it.
Status StatusOf(const std::string& folder);

using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// The settings of one installer; each empty field takes its default.
struct Installer {
  std::string BaseURL;                                              // ReleaseURL()
  std::map<std::string, Pin> Pins;                                  // PinTable()
  std::shared_ptr<const net::HttpClient> HTTP;                      // a client of 15 minutes a request
  std::function<varnel::Status(const std::string& program)> Check;  // the version check
  std::string GOOS;                                                 // this build's
  std::string GOARCH;                                               // this build's

  Result<Status> Install(const Context& ctx, const std::string& target, const Progress& progress) const;
  // The platform it installs for, "<os>/<arch>" as the pin table names it.
  std::string Platform() const;
  // Whether a whole release is pinned for that platform: a release location
  // and an archive with its digest. Without one no install can succeed.
  bool Pinned() const;
};

// Whether an archive entry's name may not be unpacked.
bool Unsafe(std::string_view name);
// The default check: "--version" answers a text that begins "riradur".
varnel::Status VersionCheck(const std::string& program, const std::string& goos);

}  // namespace varnel::desktop::riradur
