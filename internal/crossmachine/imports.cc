// The agent sessions found on disk, listed and read for import.
#include "internal/crossmachine/crossmachine.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/devicemove/conversation.h"
#include "internal/git/run.h"
#include "internal/host/reasons.h"
#include "internal/host/requests.h"
#include "internal/sessionimport/import.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kPickSession = "Pick a Claude Code or Codex session to import.";
constexpr std::string_view kNotSessionID = "That is not a session id.";
constexpr std::string_view kNoHome = "This machine has no home folder to look in.";
constexpr std::string_view kNoLogin = "This machine has no such {} login.";
constexpr std::string_view kGone = "That session is no longer on this machine.";
constexpr std::string_view kUnreadable = "That session could not be read: ";
constexpr std::string_view kNoFolder = "That session does not say which folder it ran in.";

}  // namespace

Handlers SessionImports::handlers() {
  auto import = [this](const Context&, const Ask& a) { return importRequest(a); };
  Handlers h;
  h["import_list"] = import;
  h["import_read"] = import;
  return h;
}

Response SessionImports::importRequest(const Ask& a) {
  // The logins looked in: Claude Code's, then Codex's.
  Result<std::string> home = p_.login_home ? p_.login_home() : Failf("there is no home folder");
  std::vector<sessionimport::Login> logins;
  if (home) {
    for (const auto& found : {p_.claude_logins, p_.codex_logins}) {
      if (!found) continue;
      for (const link::Account& l : found(*home))
        logins.push_back({.provider = l.provider, .id = l.id, .path = l.path});
    }
  }
  if (a.req.kind == "import_list") return Answer(sessionimport::listSessions(logins));

  Result<std::optional<link::ImportRef>> ref = link::DecodeSub<link::ImportRef>(a.req.import);
  if (!ref || !*ref || ((*ref)->provider != "claude" && (*ref)->provider != "codex"))
    return link::Refuse(std::string(kPickSession));
  const link::ImportRef& want = **ref;
  if (!devicemove::usableSessionID(want.id)) return link::Refuse(std::string(kNotSessionID));
  if (!home) return link::Refuse(std::string(kNoHome));
  auto login = std::find_if(logins.begin(), logins.end(), [&](const sessionimport::Login& l) {
    return l.provider == want.provider && l.id == want.account;
  });
  if (login == logins.end())
    return link::Refuse(fmt::format(fmt::runtime(kNoLogin), devicemove::displayName(want.provider)));
  const std::string file = sessionimport::importFile(want.id, *login);
  if (file.empty()) return link::Refuse(std::string(kGone));
  Result<sessionimport::Session> read =
      want.provider == "claude" ? sessionimport::ReadClaude(file) : sessionimport::ReadCodex(file);
  if (!read) return link::Refuse(std::string(kUnreadable) + firstLine(read.error().message()));
  if (read->folder.empty()) return link::Refuse(std::string(kNoFolder));
  sessionimport::ImportLog log{.folder = std::move(read->folder),
                               .title = std::move(read->title),
                               .items = std::move(read->items),
                               .truncated = read->left_out};
  // Importing lets this machine's sessions work in the session's folder.
  if (sessionimport::isDir(log.folder)) {
    if (std::optional<std::string> real = git::realPath(log.folder)) {
      host_.allow(*real);
      log.folder = *real;
      log.folder_exists = true;
    }
  }
  sessionimport::fitFrame(log);
  return Answer(log);
}

}  // namespace varnel::runner
