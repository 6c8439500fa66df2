// What the end-to-end tests of a built varnel-core with a hub share: the
// core in development mode pointed at a hub, the development file that
// tells where its window is, and the window's own request.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core_binary_test.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/net/http.h"
#include "internal/net/peer_test.h"
#include "testing/fakehub/fakehub.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::desktop::corehub {

using corebin::Core;
using corebin::Home;
using testing::WaitUntil;

struct DevFile {
  std::string cookie, origin, secret;
};
VARNEL_RECORD(DevFile, FIELD(cookie), FIELD(origin), FIELD(secret));

// The development file the started core wrote at `path`.
inline std::optional<DevFile> devFile(const std::string& path) {
  std::optional<DevFile> got;
  WaitUntil([&] {
    auto text = ReadFile(path);
    auto f = text ? DecodeJson<DevFile>(*text) : Result<DevFile>(Fail(Error("no file")));
    if (f && !f->secret.empty()) got = *f;
    return got.has_value();
  });
  return got;
}

// The window's request, as the window makes it: with the window secret's
// cookie, through the proxy to the hub's page. Its status (0 when none)
// and body.
inline std::pair<int, std::string> windowAnswer(const DevFile& dev) {
  net::HttpClient http(net::HttpClientOptions{.timeout = seconds(90)});
  auto res = http.Do(Context::Background(),
                     {.url = dev.origin + "/", .headers = {{"Cookie", dev.cookie + "=" + dev.secret}}});
  if (!res) return {0, res.error().message()};
  return {res->status, res->body};
}
inline int windowRequest(const DevFile& dev) { return windowAnswer(dev).first; }

inline int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Whether the process still runs (it has not ended, not even as a zombie).
inline bool alive(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("State:") != std::string::npos && status.find("State:\tZ") == std::string::npos;
}

// A hub over https: a TLS front (testing/peers/tls_relay.js, in Node) that
// relays the bytes of a plain hub on loopback unchanged, with a certificate
// of its own for localhost, which the core is told to trust. Not ok() when
// Node or the openssl tool is missing.
struct TlsHub {
  explicit TlsHub(int plain_port) : cert(net::testpeer::MakeTestCert("DNS:localhost")) {
    if (cert.cert.empty() || !net::testpeer::HaveNode()) return;
    ProcessOptions o;
    o.argv = {"node", testing::SourceDir() + "/testing/peers/tls_relay.js", cert.cert, cert.key,
              std::to_string(plain_port)};
    if (!relay.Start(std::move(o)).empty()) return;
    const std::string port = relay.waitFirst("PORT ");
    if (!port.empty()) url = "https://localhost:" + port.substr(5);
  }
  bool ok() const { return !url.empty(); }
  // What the core needs to trust the front.
  EnvList env() const { return {"SSL_CERT_FILE=" + cert.cert}; }

  net::testpeer::TestCert cert;
  testing::LineChild relay;
  std::string url;
};

// A core in development mode whose settings name a hub but no pairing, so
// no runner runs (its vitals would meet the limits too): the fake hub, the
// fake hub behind a TLS front (OverTls; no core when the front cannot be
// had), or the hub at `hub_url` when one is given.
struct HubCore {
  explicit HubCore(const Home& h, std::string hub_url = "", EnvList extra = {})
      : dir(h.root + "/profile"), dev_path(h.root + "/dev.json") {
    start(h, hub_url.empty() ? hub->URL() : std::move(hub_url), std::move(extra));
  }
  struct OverTls {};
  HubCore(const Home& h, OverTls)
      : tls(std::make_unique<TlsHub>(portOf(hub->URL()))),
        dir(h.root + "/profile"),
        dev_path(h.root + "/dev.json") {
    if (tls->ok()) start(h, tls->url, tls->env());
  }
  // Once it started: the development file it wrote.
  std::optional<DevFile> started() {
    if (!core->started()) return std::nullopt;
    return devFile(dev_path);
  }
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::unique_ptr<TlsHub> tls;
  std::string url;
  std::string dir, dev_path;
  std::unique_ptr<Core> core;

 private:
  void start(const Home& h, std::string hub_url, EnvList extra) {
    url = std::move(hub_url);
    EXPECT_TRUE(MakeDirs(dir, 0700));
    testing::WriteFile(dir + "/settings.json", "{\"hub_url\":\"" + url + "\"}\n");
    extra.insert(extra.end(), {"VARNEL_HUB=" + url, "VARNEL_DESKTOP_DEV_FILE=" + dev_path,
                               testing::AtTheDescriptorLimit()});
    core = std::make_unique<Core>(h, dir, std::vector<std::string>{}, std::move(extra));
  }
};

}  // namespace varnel::desktop::corehub
