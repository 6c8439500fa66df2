// git's way to the hub's git hosting. git never holds the machine's hub
// token, nor anything that yields it: each git command that reaches the
// hub is pointed at a loopback gateway of the core's own and given a
// capability of its own (256 random bits) for that command alone, which
// git sends as an "Authorization: Bearer" field its environment sets.
// The capability is never in an address: git puts addresses on the
// command lines of the programs it starts, and every account of the
// computer can read command lines, while a process's environment is its
// owner's alone. The gateway passes git's smart-HTTP requests for the
// repositories and the service that command needs on to the hub, with the
// machine's credential, over the core's own connection to the hub (its
// certificate checked as for every hub request), and git's answers back
// unchanged, streamed both ways. A capability ends with its command,
// cutting its connections; an unknown or ended one, or one used for
// another path, service or request, is refused with 403 before anything
// reaches the hub.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel::net {
class HttpServer;
class ReverseProxy;
class Exchange;
}  // namespace varnel::net

namespace varnel::git {

class HubGateway;

// What a command does at the hub, and so the one service of git's its
// capability opens: a clone, fetch, pull, ls-remote or submodule update
// reads (git-upload-pack), a push writes (git-receive-pack).
enum class HubAccess { kRead, kWrite };

// One command's capability: valid until this object goes.
class HubPass {
 public:
  ~HubPass();
  HubPass(const HubPass&) = delete;
  HubPass& operator=(const HubPass&) = delete;
  // "http://127.0.0.1:<port>/": the gateway's counterpart of the hub's git
  // prefix, which git's url.<base>.insteadOf maps to it. It opens nothing
  // without the capability, so it may stand on command lines.
  const std::string& base() const { return base_; }
  // The value of the Authorization field git sends the capability in:
  // "Bearer <capability>". It reaches git through its environment only.
  std::string Credential() const;
  // `text` with the gateway's address written as the hub's own.
  std::string Unmask(std::string_view text) const;

 private:
  friend class HubGateway;
  HubPass(std::shared_ptr<HubGateway> gateway, std::string capability, std::string key, std::string base);
  const std::shared_ptr<HubGateway> gateway_;
  const std::string capability_, key_, base_;
  std::pair<Context, CancelFunc> life_;  // ends with the pass, cutting its exchanges
};

class HubGateway : public std::enable_shared_from_this<HubGateway> {
 public:
  // A gateway to the hub's git hosting at `prefix` ("<hub>/git/"), which
  // the machine's `token` opens. Fails when no listener could be had (out
  // of descriptors, say).
  static Result<std::shared_ptr<HubGateway>> Start(std::string prefix, std::string token);
  ~HubGateway();
  HubGateway(const HubGateway&) = delete;
  HubGateway& operator=(const HubGateway&) = delete;

  // What else a command may need as it goes (the submodules of submodules
  // it cloned meanwhile): asked when a request names a repository the
  // capability does not hold yet; its answer is added to the capability.
  using Widen = std::function<std::set<std::string>()>;
  // A capability for `access` to the repositories at `repos` (paths below
  // the prefix, such as "acme/app.git"). Paths that are no plain
  // repository path (an empty or dot segment, a byte outside letters,
  // digits and "._~-") are left out.
  std::unique_ptr<HubPass> Open(const std::set<std::string>& repos, HubAccess access, Widen widen = nullptr);
  const std::string& prefix() const { return prefix_; }
  // Whether `path` (below the prefix) may go in a capability.
  static bool PlainRepoPath(std::string_view path);

 private:
  friend class HubPass;
  HubGateway(std::string prefix, std::string token);
  void serve(net::Exchange& ex);
  void end(const std::string& key);

  struct Live {
    std::set<std::string> repos;
    HubAccess access;
    Context life;
    std::shared_ptr<const Widen> widen;  // may be null
  };
  // Whether a live capability among `fields` (the request's Authorization
  // fields) opens `service` of `repo`, once widened if need be; its life
  // when it does.
  std::optional<Context> opens(const std::vector<std::string>& fields, const std::string& repo,
                               std::string_view service);
  const std::string prefix_, token_;
  std::string upstream_;  // "scheme://host[:port]" of the hub
  std::string path_;      // the prefix's path: "/git/" or below a base path
  std::unique_ptr<net::ReverseProxy> proxy_;
  std::unique_ptr<net::HttpServer> server_;
  std::string address_;  // "http://127.0.0.1:<port>/"
  Mutex mu_;
  // By the SHA-256 of the capability, so a lookup's time tells nothing of
  // a capability itself.
  std::map<std::string, Live> live_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::git
