// The hub connection's small rules; the loop itself is Runner::Run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/wire.h"

namespace varnel::runner {

inline constexpr std::string_view kConnectPath = "/api/v1/machines/connect";
// Dialling the hub.
inline constexpr Duration kDialTimeout = seconds(15);
inline constexpr Duration kWriteTimeout = seconds(15);
inline constexpr Duration kDirectTimeout = seconds(10);
inline constexpr Duration kPingEvery = seconds(30);
inline constexpr Duration kPingAnswer = seconds(15);
inline constexpr size_t kReadLimit = 16 << 20;
inline constexpr int kCloseNotPaired = 4401;
inline constexpr int kCloseOtherAgent = 4409;
inline constexpr int kCloseLeaving = 4410;

// The socket address of the hub at `hub_url`, with `path` in place.
std::string wsURL(std::string_view hub_url, std::string_view path = kConnectPath);

// Maps the hub's close with 4401 or 4409 to the two fixed errors; any other
// error is returned unchanged.
Error closeErr(const Error& err);

// True when an installed Claude Code of `version` or later is listed.
bool claudeAtLeast(const std::vector<Agent>& agents, std::string_view version);

}  // namespace varnel::runner
