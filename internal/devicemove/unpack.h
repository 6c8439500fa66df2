// Unpacking on the receiving device: the package read as one stream from
// the hub's answer through the opener, gzip and tar, each entry made in a
// private folder through a confined root, and the whole checked before
// anything outside that folder is touched.
//
// What can go wrong reads three ways: a stream that is no gzip at all ("not
// one Varnel sent"), a package whose names, types or contents break its
// rules ("not one Varnel sent, so nothing was made here"), and a layer that
// failed while reading (a cut, changed or foreign stream: "could not be
// received whole").
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devicemove/hub.h"
#include "internal/devicemove/package.h"
#include "internal/devicemove/stream.h"

namespace varnel::devicemove {

inline constexpr std::string_view kNotGzipped = "The session that came is not one Varnel sent.";
inline constexpr std::string_view kRefusedPackage =
    "The session that came is not one Varnel sent, so nothing was made here.";
inline constexpr std::string_view kNotWhole = "The session could not be received whole: ";
inline constexpr std::string_view kNoKeyHere =
    "This device has no key for this handoff (it was stopped, or Varnel restarted here). Try again.";

struct Received {
  manifest man;
  std::set<std::string> names;  // every entry made, by its name in the package
};

// Opens the sealed stream `in` with `key` for `move_id` and unpacks it into
// `target`, which is made (0700) and must not hold anything the package
// names.
Result<Received> receiveStream(Reader& in, const Key& key, std::string_view move_id,
                               const std::string& target);

// The same for the package the hub holds at `upload`.
Result<Received> receive(const Context& ctx, const Hub& hub, std::string_view upload, const Key& key,
                         std::string_view move_id, const std::string& target);

// Whether the package holds everything its manifest names, by the rules.
bool complete(const Received& got);

}  // namespace varnel::devicemove
