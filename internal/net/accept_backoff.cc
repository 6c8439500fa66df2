/*
 * Paces a listener's retries after refused accepts, with state that lasts from one refusal to the
 * next until an accept succeeds.
 */
#include "internal/net/accept_backoff.h"

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"

namespace varnel::net {

bool AcceptRefusedForNow(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptBackoff::Pause(const Context& ctx, int err) {
  if (!refusing_) {
    refusing_ = true;
    Logger::Default()->Warn(what_ + ": refused; pausing and trying again", {{"err", std::strerror(err)}});
  }
  Duration pause = next_;
  // Doubles for the next refusal: 5, 10, 20 up to 640 ms, then 1 s from the ninth on.
  next_ = std::min(next_ * 2, kMostPause);
  return clock_.Sleep(ctx, pause);
}

void AcceptBackoff::Accepted() {
  if (refusing_) Logger::Default()->Info(what_ + ": accepting again");
  refusing_ = false;
  next_ = kFirstPause;
}

}  // namespace varnel::net
