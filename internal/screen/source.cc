/*
 * Hands pictures to a bounded queue without waiting, remembering a drop in the caller's flag until
 * a later push succeeds.
 */
#include "internal/screen/source.h"

namespace varnel::screen {

const Error ErrNoInput = Error::Sentinel("screen: no input here");
const Error kErrTooLarge = Error::Sentinel("screen: a picture was too large");

bool Offer(PictureQueue& ch, Picture p, bool& gap) {
  p.Gap = gap;
  if (ch.TryPush(std::move(p))) {
    gap = false;
    return true;
  }
  gap = true;
  return false;
}

}  // namespace varnel::screen
