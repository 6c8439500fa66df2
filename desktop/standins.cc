#include "desktop/standins.h"

#include "internal/base/random.h"
#include "internal/net/tcp.h"

namespace varnel::desktop {

HeldPort::HeldPort() = default;
HeldPort::~HeldPort() = default;

Status HeldPort::Open(int port, bool fallback) {
  auto ln = net::Listener::Listen("127.0.0.1:" + std::to_string(port));
  if (!ln && port != 0 && fallback) ln = net::Listener::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  std::lock_guard lock(mu_);
  ln_ = std::move(*ln);
  return OkStatus();
}

void HeldPort::Close() {
  std::lock_guard lock(mu_);
  if (ln_) ln_->Close();
}

int HeldPort::Port() const {
  std::lock_guard lock(mu_);
  return ln_ ? ln_->Port() : 0;
}

StandInCore::StandInCore(CoreOptions o)
    : o_(std::move(o)), secret_(RandomBase32(52)), runner_(o_) {}

Status StandInCore::Start() {
  int saved = o_.settings->Get().port;
  if (auto st = window_.Open(saved); !st) {
    return Fail(Wrap(st.error(), "the window's address could not be opened"));
  }
  if (int now = window_.Port(); now != saved) {
    auto st = o_.settings->Update([now](settings::Settings& s) { s.port = now; });
    if (!st) o_.log->Warn("desktop: port not saved", {{"err", st.error()}});
  }
  runner_.Start();
  return OkStatus();
}

void StandInCore::Stop() {
  runner_.Leaving("quit");
  runner_.Stop();
  window_.Close();
}

void StandInCore::Open(std::string_view path) {
  if (o_.shell) o_.shell->Show(Origin() + std::string(path.empty() ? "/" : path));
}

std::string StandInCore::Origin() {
  return "http://127.0.0.1:" + std::to_string(window_.Port());
}

}  // namespace varnel::desktop
