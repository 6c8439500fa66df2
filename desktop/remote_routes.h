// The window's routes of remote desktop, and the person's yes in the window
// that every change letting others in needs. One question is open at a
// time, for every action (these routes and the device host's), and a no
// refuses every question for 30 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/local_api.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/net/server.h"

namespace varnel::desktop {

namespace settings {
class Store;
}
namespace shelllink {
class Server;
}
class RemoteDesktop;
struct SwitchWho;

// A phone a question is about.
struct PhoneShown {
  std::string id, name, model;
};
VARNEL_RECORD(PhoneShown, FIELD(id), FIELD(name), FIELD(model));

// The errors of a question that was not answered yes.
inline constexpr std::string_view kNotAllowed = "not allowed at this computer";
inline constexpr std::string_view kAlreadyAsking = "Varnel is already asking about this in its window";
inline constexpr std::string_view kAccountChanged =
    "Not turned on: another Varnel account was shown while Varnel asked. Ask again.";

class Confirmations {
 public:
  // `clock` may be null: the real one.
  Confirmations(std::shared_ptr<shelllink::Server> link, std::shared_ptr<settings::Store> settings,
                const Clock* clock = nullptr);

  // One question, with its rules (confirmedQ): ok only on a yes.
  Status confirmedQ(const Context& ctx, std::string_view action, const std::optional<PhoneShown>& phone);
  // The same as the answer a route gives: nullopt on a yes, else the
  // refusal to send (confirmedAbout).
  std::optional<net::ServerResponse> confirmedAbout(const Context& ctx, std::string_view action,
                                                    const std::optional<PhoneShown>& phone);
  // True while a question is open.
  bool asking();

 private:
  Result<bool> askShell(const Context& ctx, std::string_view action, const std::optional<PhoneShown>& phone);

  const std::shared_ptr<shelllink::Server> link_;
  const std::shared_ptr<settings::Store> settings_;
  const Clock& clock_;
  Mutex asking_;  // held while a question is open; taken without waiting
  Mutex mu_;
  std::optional<MonoTime> declined_at_ VARNEL_GUARDED_BY(mu_);
};

// Adds "/desktop/api/remote-desktop" and its "permissions" and "end".
void RemoteRoutes(net::Router& router, RemoteDesktop& remote, Confirmations& ask,
                  std::shared_ptr<Logger> log);

inline constexpr size_t kRemoteBodyLimit = 4096;

// Reads a JSON body of at most 4096 bytes into `out` (remoteRead): nullopt,
// or the 400 answer to send.
template <typename T>
std::optional<net::ServerResponse> RemoteRead(const net::ServerRequest& req, T& out) {
  api::Body b = api::CheckBody(req, kRemoteBodyLimit);
  if (b.refusal) return b.refusal;
  auto decoded = DecodeJson<T>(b.text);
  if (!decoded) return api::Error(400, api::kUnreadable);
  out = std::move(*decoded);
  return std::nullopt;
}

}  // namespace varnel::desktop
