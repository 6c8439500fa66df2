// A small reader of remote addresses in URL form and of the remotes in a
// git config file, for showing and matching them; it never reaches a
// network. And the small helpers the discovery code shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::git {

struct RemoteUrl {
  std::string scheme;  // lower case
  std::string user;    // "" when none
  bool has_password = false;
  std::string password;
  std::string host;      // without port and IPv6 brackets
  std::string hostport;  // as written, brackets and port included
  std::string path;
  std::string query;  // without "?"; "" when none
  bool has_query = false;
  std::string fragment;  // without "#"
};

// Reads "scheme://[user[:password]@]host[:port][/path][?query][#fragment]";
// nothing when it does not read (no scheme, a blank or control character,
// a port that is not a number).
std::optional<RemoteUrl> parseRemoteUrl(std::string_view text);

// The lines of a git config file in `[remote "…"]` sections whose key is
// "url", in file order, each with its remote's name.
struct RemoteLine {
  std::string remote;
  std::string url;
};
std::optional<std::vector<RemoteLine>> remoteLines(const std::string& config);

// Small helpers the discovery code shares.
// ASCII letters in lower case; other bytes as they are.
std::string asciiLower(std::string_view s);
// The path cleaned, without a trailing "/" (but "/" itself).
std::string cleanPath(const std::string& path);
// True when the path is a folder, following links.
bool isFolder(const std::string& path);

}  // namespace varnel::git
