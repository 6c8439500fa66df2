/*
 * Works out Agent::Usable: only "download" stands in for an install, but any prepare step for a
 * sign-in.
 */
#include "internal/link/records.h"

namespace varnel::link {

namespace {
constexpr std::string_view kPrepareDownload = "download";
}  // namespace

Usability Agent::Usable() const {
  return Usability{
      .available = installed || prepare == kPrepareDownload,
      .ready = signed_in || !prepare.empty(),
  };
}

}  // namespace varnel::link
