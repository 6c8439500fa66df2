/*
 * Turns a remote address into a form git can be handed, or into nothing. SafeRemote trims the text
 * and drops what neither form may hold, then picks a parser: text with "://" goes to urlForm,
 * which rebuilds it from its parsed parts, and the rest goes to shortForm, which returns it
 * unchanged once host and path pass.
 */
#include "internal/devicemove/remote.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/text.h"

namespace varnel::devicemove {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> urlForm(std::string_view text) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  // An address with a scheme but no "//" names no server.
  if (!u.has_authority() || u.host().empty()) return std::nullopt;
  const std::string host = u.host();
  if (host.starts_with('-')) return std::nullopt;
  const std::string scheme = lower(u.scheme());
  if (scheme == "git" || scheme == "https") {
    u.remove_userinfo();
  } else if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") {
    const std::string user = u.has_userinfo() ? std::string(u.user()) : "";
    // The user comes percent-decoded, so an encoded leading dash is caught too.
    if (user.empty() || user.starts_with('-')) {
      u.remove_userinfo();
    } else {
      u.remove_password();
    }
  } else {
    return std::nullopt;
  }
  // Written back in its standard form: git finds its transport by the
  // scheme as written, so "HTTPS://" would reach no helper at all.
  u.normalize_scheme();
  u.normalize_authority();
  return std::string(u.buffer());
}

std::optional<std::string> shortForm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view before = text.substr(0, colon);
  if (before.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  const size_t at = before.rfind('@');
  const std::string_view host = at == std::string_view::npos ? before : before.substr(at + 1);
  // Two characters at least, so that a Windows drive is no server: in "C:\src" the host would be
  // "C". In "git@box:repo" it is "box".
  if (host.size() < 2 || host.starts_with('-')) return std::nullopt;
  if (colon + 1 >= text.size()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> SafeRemote(std::string_view address) {
  const std::string_view text = TrimSpace(address);
  // "::" is git's syntax for naming a transport helper; the check also turns away IPv6 hosts
  // written with "::". The length 5 keeps the NUL in the searched set.
  if (text.empty() || text.starts_with('-') || text.find("::") != std::string_view::npos ||
      text.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find("://") != std::string_view::npos) return urlForm(text);
  return shortForm(text);
}

}  // namespace varnel::devicemove
