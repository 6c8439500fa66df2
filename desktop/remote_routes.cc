/*
 * Answers the remote-desktop routes and has the person confirm in the shell's window before the
 * switch goes on or macOS is asked for permissions. Both of those routes check for a block, note
 * the current identity, ask, and then check block and identity again, because the question can
 * stay open for two minutes. Confirmations lets one question run at a time and remembers a recent
 * no. Switching off and ending a viewer need no question. Successful answers carry a freshly read
 * state, so the caller sees the effect of its request.
 */
#include "desktop/remote_routes.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/server.h"
#include "desktop/remote_desktop.h"
#include "internal/screen/mac.h"

namespace varnel::desktop {

namespace {

// The longest a question may stay open; the request's own context can end it sooner.
constexpr Duration kAskLimit = seconds(120);
// Counted from the moment the no arrives, not from when the question was put. After a no at 0 s, a
// request at 29 s is refused without a question and one at 30 s asks again.
constexpr Duration kDeclinedFor = seconds(30);

constexpr std::string_view kNoWindowOpen = "the Varnel window is not open on this computer";
constexpr std::string_view kNotAllowedWords =
    "Not turned on: it was not allowed in Varnel's window on this computer.";
constexpr std::string_view kCouldNotAsk = "Varnel's window could not ask: ";
constexpr std::string_view kGrantNote =
    "If you allowed Varnel Screen Recording or Accessibility before, macOS still holds them, and the programs "
    "Varnel starts here can use them. To take them back: System Settings › Privacy & Security › Screen & "
    "System Audio Recording, and › Accessibility: turn Varnel off or remove it.";

// Sentinels let confirmedAbout tell a no and a running question apart from other failures, which
// it reports with their own message.
const Error kErrNotAllowed = Error::Sentinel(std::string(kNotAllowed));
const Error kErrAlreadyAsking = Error::Sentinel(std::string(kAlreadyAsking));

// The data of "confirm_screen".
struct ConfirmAsk {
  std::string action;
  std::string hub;
  std::string machine;
  std::optional<PhoneShown> phone;
};
VARNEL_RECORD(ConfirmAsk, FIELD(action), FIELD(hub), FIELD(machine), FIELD_OMIT(phone));
struct Confirmed {
  // Starts as false, so a yes has to come from the shell's answer.
  bool confirmed = false;
};
VARNEL_RECORD(Confirmed, FIELD(confirmed));

struct ErrorText {
  std::string message;
};
VARNEL_RECORD(ErrorText, FIELD(message));

// remoteState, the answer of every route.
struct RemoteState {
  bool supported = false;
  bool on = false;
  bool control = false;
  std::string platform, screen_access, input_access, note;
  std::vector<screen::Viewer> viewers;
  std::string blocked, grant_note;
  bool kept = false;
  bool pending = false;
  // Not filled by stateOf; the GET route sets it when the query asks for it.
  bool grants_held = false;
  std::optional<ErrorText> error;
};
VARNEL_RECORD(RemoteState, FIELD(supported), FIELD(on), FIELD(control), FIELD_OMIT(platform),
              FIELD_OMIT(screen_access), FIELD_OMIT(input_access), FIELD_OMIT(note), FIELD(viewers),
              FIELD_OMIT(blocked), FIELD_OMIT(grant_note), FIELD(kept), FIELD(pending),
              FIELD_OMIT(grants_held), FIELD_OMIT(error));

struct OnBody {
  // Optional, so that a body without the field can be told from an explicit false; the route
  // treats both as off.
  std::optional<bool> on;
};
VARNEL_RECORD(OnBody, FIELD(on));
struct EndBody {
  std::string id;
};
VARNEL_RECORD(EndBody, FIELD(id));

// The hub as the question names it: its host and port, or the address as
// it stands when it has no host.
std::string hubShown(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || u->host().empty()) return address;
  std::string shown = u->host();
  if (u->has_port()) shown += ":" + std::string(u->port());
  return shown;
}

// Gathers the state through separate calls with no lock around them, so the fields can come from
// slightly different moments if the switch changes meanwhile.
RemoteState stateOf(RemoteDesktop& remote) {
  link::DesktopStatus st = remote.server().Status();
  RemoteState s{.supported = st.supported,
                .on = st.on,
                .control = st.control,
                .platform = st.platform,
                .screen_access = st.screen_access,
                .input_access = st.input_access,
                .note = st.note,
                .viewers = remote.server().Viewers(),
                .blocked = remote.blocked(),
                .kept = remote.switchOf().keeps(),
                .pending = remote.switchOf().waiting().has_value()};
  if (!s.blocked.empty()) s.grant_note = std::string(kGrantNote);
  return s;
}

// A refusal made here still carries the whole state next to the error, unlike the api::Error
// answers.
net::ServerResponse stateAnswer(RemoteDesktop& remote, int status = 200, std::string_view error = {}) {
  RemoteState s = stateOf(remote);
  if (!error.empty()) s.error = ErrorText{std::string(error)};
  return api::Json(status, s);
}

// unchangedSince: nullopt when the identity is the one read before asking
// and nothing blocks remote desktop now, else the refusal.
std::optional<net::ServerResponse> unchangedSince(RemoteDesktop& remote, const SwitchWho& before) {
  // A block takes precedence over a changed identity in the answer, so the person reads the
  // specific reason when both apply.
  const std::string why = remote.blocked();
  const SwitchWho now = remote.switchOf().current();
  if (why.empty() && now.hub == before.hub && now.machine == before.machine && now.user == before.user)
    return std::nullopt;
  return stateAnswer(remote, 409, why.empty() ? kAccountChanged : why);
}

// The first value of `key` in a raw query, decoded.
std::optional<std::string> queryValue(const std::string& query, std::string_view key) {
  // A query that doesn't parse counts as one without the key. A key that is present without a
  // value gives an empty string, so ?grants is found but isn't equal to "1".
  auto params = boost::urls::parse_query(query);
  if (!params) return std::nullopt;
  for (auto p : *params) {
    if (p.key.decode() == key) return p.has_value ? p.value.decode() : std::string();
  }
  return std::nullopt;
}

// Routes that may ask the person are streamed, so their context ends when
// the window drops the request and an open question ends with it.
void writeAnswer(net::ResponseWriter& w, const net::ServerResponse& r) {
  if (w.Head(r.status, r.headers)) (void)w.Write(r.body);
}

}  // namespace

Confirmations::Confirmations(std::shared_ptr<shelllink::Server> link,
                             std::shared_ptr<settings::Store> settings, const Clock* clock)
    : link_(std::move(link)), settings_(std::move(settings)), clock_(clock ? *clock : RealClock()) {}

// Returns the person's yes or no as a value; a missing window or a failed call is an error
// instead, so that it isn't taken for a no.
Result<bool> Confirmations::askShell(const Context& ctx, std::string_view action,
                                     const std::optional<PhoneShown>& phone) {
  if (!link_ || !link_->Attached()) return Fail(Error(std::string(kNoWindowOpen)));
  settings::Settings s = settings_ ? settings_->Get() : settings::Settings{};
  ConfirmAsk ask{
      .action = std::string(action), .hub = hubShown(s.hub_url), .machine = s.machine_name, .phone = phone};
  Confirmed answer;
  TRY(link_->Call(ctx, "confirm_screen", RawJson{EncodeJson(ask)}, &answer));
  return answer.confirmed;
}

Status Confirmations::confirmedQ(const Context& ctx, std::string_view action,
                                 const std::optional<PhoneShown>& phone) {
  // Tries the lock rather than waiting, so a second request is turned away at once instead of
  // queueing another question behind the first.
  if (!asking_.try_lock()) return Fail(kErrAlreadyAsking);
  // One question at a time: asking_ is held for the whole question.
  auto ask = [&]() -> Status {
    {
      // mu_ covers just the reading of declined_at_ and is released before the shell is called;
      // holding it across the question would block others for up to two minutes.
      MutexLock lock(mu_);
      if (declined_at_ && clock_.Since(*declined_at_) < kDeclinedFor) return Fail(kErrNotAllowed);
    }
    ScopedContext limit(WithTimeout(ctx, kAskLimit, clock_));
    Result<bool> yes = askShell(limit, action, phone);
    // Returns before declined_at_ is set, so a failed question doesn't start the 30 s pause and
    // the next request may ask right away.
    if (!yes) return Fail(yes.error());
    if (!*yes) {
      MutexLock lock(mu_);
      declined_at_ = clock_.Now();
      return Fail(kErrNotAllowed);
    }
    return OkStatus();
  };
  Status asked = ask();
  // The lambda's early returns all lead here, so the lock is released whatever the outcome.
  asking_.unlock();
  return asked;
}

// Probes the lock without waiting and gives it back at once; the answer holds for that moment
// only.
bool Confirmations::asking() {
  if (!asking_.try_lock()) return true;
  asking_.unlock();
  return false;
}

// Returns nullopt for a yes, else the response to send. A no and a request within 30 s of one both
// give 403. Without a window the answer is 409 with "Varnel's window could not ask: the Varnel
// window is not open on this computer".
std::optional<net::ServerResponse> Confirmations::confirmedAbout(const Context& ctx, std::string_view action,
                                                                 const std::optional<PhoneShown>& phone) {
  Status yes = confirmedQ(ctx, action, phone);
  if (yes) return std::nullopt;
  if (Is(yes.error(), kErrNotAllowed)) return api::Error(403, kNotAllowedWords);
  if (Is(yes.error(), kErrAlreadyAsking)) return api::Error(409, std::string(kAlreadyAsking) + ".");
  return api::Error(409, std::string(kCouldNotAsk) + yes.error().message());
}

// The handlers keep references to remote and ask, so both must outlive the router's use of them;
// the logger is shared.
void RemoteRoutes(net::Router& router, RemoteDesktop& remote, Confirmations& ask,
                  std::shared_ptr<Logger> log) {
  router.Handle("GET", "/desktop/api/remote-desktop", [&remote](const net::ServerRequest& req) {
    RemoteState s = stateOf(remote);
    // The grants are looked up on request and where a Mac source was detected; otherwise
    // grants_held stays false.
    if (queryValue(req.query, "grants") == "1" && remote.mac()) s.grants_held = remote.heldGrants();
    return api::Json(200, s);
  });

  router.HandleStream(
      "POST", "/desktop/api/remote-desktop",
      [&remote, &ask, log](const net::ServerRequest& req, net::ResponseWriter& w) {
        auto answer = [&]() -> net::ServerResponse {
          OnBody body;
          if (auto refused = RemoteRead(req, body)) return *refused;
          // A missing "on" switches off too, so an empty object can never turn sharing on. This
          // path comes before the support and block checks, which therefore can't keep anyone from
          // switching off.
          if (!body.on.value_or(false)) {
            remote.Off();
            log->Info("desktop: remote desktop switched off");
            return stateAnswer(remote);
          }
          // Support and blocks are checked before asking, so the person isn't asked about
          // something that would be refused anyway.
          link::DesktopStatus st = remote.server().Status();
          if (!st.supported) return api::Error(409, st.note);
          if (std::string why = remote.blocked(); !why.empty()) return stateAnswer(remote, 409, why);
          // Read before the question, so the yes applies to the identity that was current when it
          // was asked. If the user changes from u1 to u2 while it is open, unchangedSince refuses.
          const SwitchWho who = remote.switchOf().current();
          if (auto refused = ask.confirmedAbout(req.context, "on", std::nullopt)) return *refused;
          if (auto refused = unchangedSince(remote, who)) return *refused;
          // turnOn checks identity and blocks once more, for a change after unchangedSince. A
          // refusal with no block to name is reported as a changed account.
          if (!remote.turnOn(who)) {
            std::string why = remote.blocked();
            return stateAnswer(remote, 409, why.empty() ? kAccountChanged : why);
          }
          log->Info("desktop: remote desktop switched", {{"on", true}, {"kept", remote.switchOf().keeps()}});
          return stateAnswer(remote);
        };
        writeAnswer(w, answer());
      });

  router.HandleStream("POST", "/desktop/api/remote-desktop/permissions",
                      [&remote, &ask](const net::ServerRequest& req, net::ResponseWriter& w) {
                        auto answer = [&]() -> net::ServerResponse {
                          if (std::string why = remote.blocked(); !why.empty())
                            return stateAnswer(remote, 409, why);
                          const SwitchWho who = remote.switchOf().current();
                          if (auto refused = ask.confirmedAbout(req.context, "permissions", std::nullopt))
                            return *refused;
                          if (auto refused = unchangedSince(remote, who)) return *refused;
                          // Without a Mac source there is nothing to ask for and the state is
                          // returned as it is. The switch isn't touched on this route.
                          if (const std::shared_ptr<screen::Mac>& mac = remote.mac()) {
                            auto asked = mac->Ask();
                            if (!asked) return api::Error(409, asked.error().message());
                          }
                          return stateAnswer(remote);
                        };
                        writeAnswer(w, answer());
                      });

  router.Handle("POST", "/desktop/api/remote-desktop/end", [&remote](const net::ServerRequest& req) {
    EndBody body;
    if (auto refused = RemoteRead(req, body)) return *refused;
    remote.End(body.id);
    return stateAnswer(remote);
  });
}

}  // namespace varnel::desktop
