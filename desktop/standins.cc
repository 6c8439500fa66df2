/*
 * Binds a loopback listener and guards it with a mutex, reporting port 0 until an Open has
 * succeeded.
 */
#include "desktop/standins.h"

#include "internal/net/tcp.h"

namespace varnel::desktop {

HeldPort::HeldPort() = default;
HeldPort::~HeldPort() = default;

Status HeldPort::Open(int port, bool fallback) {
  auto ln = net::Listener::Listen("127.0.0.1:" + std::to_string(port));
  // Port 0 already asks for any free port, so only a fixed port is tried again.
  if (!ln && port != 0 && fallback) ln = net::Listener::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  MutexLock lock(mu_);
  ln_ = std::move(*ln);
  return OkStatus();
}

void HeldPort::Close() {
  MutexLock lock(mu_);
  if (ln_) ln_->Close();
}

int HeldPort::Port() const {
  MutexLock lock(mu_);
  return ln_ ? ln_->Port() : 0;
}

}  // namespace varnel::desktop
