#include "internal/git/gateway.h"

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/net/http.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"

namespace varnel::git {

namespace {

// The requests of git's smart HTTP, by the end of their path: the ref
// advertisement (a GET whose query names the service) and the two
// services (POSTs).
constexpr std::string_view kRefs = "/info/refs";
constexpr std::string_view kUploadPack = "git-upload-pack";
constexpr std::string_view kReceivePack = "git-receive-pack";
constexpr std::string_view kBearer = "Bearer ";

bool isService(std::string_view name) { return name == kUploadPack || name == kReceivePack; }

// The one service `access` opens.
std::string_view serviceOf(HubAccess access) {
  return access == HubAccess::kWrite ? kReceivePack : kUploadPack;
}

// A smart-HTTP request of git's: the repository path it is for and the
// service it asks; an empty path when it is no such request.
struct GitRequest {
  std::string repo;
  std::string_view service;
};
GitRequest repoOf(std::string_view method, std::string_view path, std::string_view query) {
  if (method == "GET" && path.ends_with(kRefs) && query.starts_with("service=") &&
      isService(query.substr(8))) {
    return {std::string(path.substr(0, path.size() - kRefs.size())), query.substr(8)};
  }
  if (method != "POST") return {};
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || !isService(path.substr(slash + 1))) return {};
  return {std::string(path.substr(0, slash)), path.substr(slash + 1)};
}

net::ServerResponse refused() {
  return {.status = 403,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = "This address is not open to this request.\n"};
}

// One request on its way to the hub, as the machine.
class ToHub final : public net::Forwarding {
 public:
  ToHub(const std::string& upstream, std::string target, const std::string& token, Context until)
      : upstream_(upstream), target_(std::move(target)), token_(token), until_(std::move(until)) {}

  void Rewrite(net::OutRequest& out) override {
    out.upstream = upstream_;
    out.target = target_;
    // Whatever git or a setting of the repository's added, the hub hears
    // the machine's credential alone.
    std::erase_if(out.headers, [](const auto& kv) {
      return net::HeaderNameEqual(kv.first, "Authorization") || net::HeaderNameEqual(kv.first, "Cookie") ||
             net::HeaderNameEqual(kv.first, "Proxy-Authorization");
    });
    out.headers.emplace_back("Authorization", "Basic " + Base64Encode("varnel:" + token_));
  }
  // A hub that refuses the machine's credential refuses git: no question
  // for a password reaches git, which has none to give.
  Status Modify(net::InAnswer& answer) override {
    if (answer.status == 401) {
      answer.status = 403;
      std::erase_if(answer.headers,
                    [](const auto& kv) { return net::HeaderNameEqual(kv.first, "WWW-Authenticate"); });
    }
    return OkStatus();
  }
  std::optional<net::ServerResponse> Unreachable(const Error& err, bool client_gone) override {
    if (client_gone) return std::nullopt;
    // A hub that closed the connection after git's request went out may
    // have done what git asked (a push applied): git hears that, not that
    // the hub was out of reach.
    const char* text = Is(err, net::kErrClosedUnanswered)
                           ? "The hub closed the connection before it answered; what git asked may or may "
                             "not have been done: {}\n"
                           : "The hub could not be reached: {}\n";
    return net::ServerResponse{.status = 502,
                               .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                               .body = fmt::format(fmt::runtime(text), err.message())};
  }
  Context Until() override { return until_; }

 private:
  const std::string& upstream_;
  const std::string target_;
  const std::string& token_;
  const Context until_;
};

}  // namespace

bool HubGateway::PlainRepoPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char ch : seg) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '_' || ch == '~' || ch == '-';
      if (!plain) return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

HubGateway::HubGateway(std::string prefix, std::string token)
    : prefix_(std::move(prefix)), token_(std::move(token)) {}

HubGateway::~HubGateway() {
  if (server_) server_->Shutdown(seconds(0));
}

Result<std::shared_ptr<HubGateway>> HubGateway::Start(std::string prefix, std::string token) {
  const size_t scheme = prefix.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : prefix.find('/', scheme + 3);
  if (path == std::string::npos || (!prefix.starts_with("https://") && !prefix.starts_with("http://")))
    return Failf("the hub's git address {} is not an http address", prefix);
  auto g = std::shared_ptr<HubGateway>(new HubGateway(std::move(prefix), std::move(token)));
  g->upstream_ = g->prefix_.substr(0, path);
  g->path_ = g->prefix_.substr(path);
  g->proxy_ = std::make_unique<net::ReverseProxy>();
  // The gateway's end shuts the server down, which waits for its handlers,
  // before anything they use goes.
  HubGateway* self = g.get();
  auto server = net::HttpServer::Listen("127.0.0.1", 0, [self](net::Exchange& ex) { self->serve(ex); });
  if (!server)
    return Fail(Error::WithCause("the way to the hub for git could not be opened", server.error()));
  g->server_ = std::move(*server);
  g->address_ = fmt::format("http://127.0.0.1:{}/", g->server_->Port());
  return g;
}

namespace {

std::set<std::string> plainOnly(const std::set<std::string>& repos) {
  std::set<std::string> plain;
  for (const std::string& r : repos) {
    if (HubGateway::PlainRepoPath(r)) plain.insert(r);
  }
  return plain;
}

}  // namespace

std::unique_ptr<HubPass> HubGateway::Open(const std::set<std::string>& repos, HubAccess access, Widen widen) {
  const std::string capability = RandomHex(32);
  std::string key = Sha256Hex(capability);
  auto pass = std::unique_ptr<HubPass>(new HubPass(shared_from_this(), capability, key, address_));
  MutexLock lock(mu_);
  live_.insert_or_assign(std::move(key),
                         Live{.repos = plainOnly(repos),
                              .access = access,
                              .life = pass->life_.first,
                              .widen = widen ? std::make_shared<const Widen>(std::move(widen)) : nullptr});
  return pass;
}

std::optional<Context> HubGateway::opens(const std::vector<std::string>& fields, const std::string& repo,
                                         std::string_view service) {
  if (repo.empty()) return std::nullopt;
  // git may send the person's own Authorization fields beside the
  // command's: the one that names a live capability counts.
  std::vector<std::string> keys;
  for (const std::string& field : fields) {
    if (field.starts_with(kBearer))
      keys.push_back(Sha256Hex(TrimSpace(std::string_view(field).substr(kBearer.size()))));
  }
  std::string key;
  std::shared_ptr<const Widen> widen;
  {
    MutexLock lock(mu_);
    for (const std::string& k : keys) {
      auto it = live_.find(k);
      if (it == live_.end()) continue;
      if (serviceOf(it->second.access) != service) return std::nullopt;
      if (it->second.repos.contains(repo)) return it->second.life;
      key = it->first;
      widen = it->second.widen;
      break;
    }
  }
  if (!widen) return std::nullopt;
  // Looked up without the lock: it runs git.
  std::set<std::string> more = plainOnly((*widen)());
  MutexLock lock(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  it->second.repos.insert(more.begin(), more.end());
  if (it->second.repos.contains(repo)) return it->second.life;
  return std::nullopt;
}

void HubGateway::end(const std::string& key) {
  MutexLock lock(mu_);
  live_.erase(key);
}

void HubGateway::serve(net::Exchange& ex) {
  const net::ServerRequest& req = ex.Request();
  // "/<repository>/<smart-HTTP request>", as git sends it.
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
  if (!path.starts_with('/')) return ex.Respond(refused());
  const GitRequest asked = repoOf(req.method, path.substr(1), query);
  std::vector<std::string> fields;
  for (const auto& [name, value] : req.headers) {
    if (net::HeaderNameEqual(name, "Authorization")) fields.push_back(value);
  }
  std::optional<Context> life = opens(fields, asked.repo, asked.service);
  if (!life || life->Done()) return ex.Respond(refused());
  ToHub to(upstream_, path_ + std::string(target.substr(1)), token_, *life);
  ex.Forward(*proxy_, to);
}

HubPass::HubPass(std::shared_ptr<HubGateway> gateway, std::string capability, std::string key,
                 std::string base)
    : gateway_(std::move(gateway)),
      capability_(std::move(capability)),
      key_(std::move(key)),
      base_(std::move(base)),
      life_(WithCancel(Context::Background())) {}

HubPass::~HubPass() {
  gateway_->end(key_);
  life_.second();
}

std::string HubPass::Credential() const { return std::string(kBearer) + capability_; }

std::string HubPass::Unmask(std::string_view text) const {
  std::string out(text);
  for (size_t at = 0; (at = out.find(base_, at)) != std::string::npos;) {
    out.replace(at, base_.size(), gateway_->prefix());
    at += gateway_->prefix().size();
  }
  // git prints an address without the trailing "/" where it ends one.
  const std::string bare = base_.substr(0, base_.size() - 1);
  const std::string hub = gateway_->prefix().substr(0, gateway_->prefix().size() - 1);
  for (size_t at = 0; (at = out.find(bare, at)) != std::string::npos;) {
    out.replace(at, bare.size(), hub);
    at += hub.size();
  }
  return out;
}

}  // namespace varnel::git
