// The hub-link records the runner's session core reads and writes.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/record.h"
#include "internal/link/frame.h"
#include "internal/link/provider_runtime.h"
#include "internal/link/records.h"
#include "internal/link/request.h"

namespace varnel::runner {

using link::Account;
using link::Agent;
using link::CompanyDevice;
using link::Encode;
using link::Folders;
using link::Frame;
using link::Hello;
using link::Notify;
using link::OpenToOthers;
using link::ProviderRuntime;
using link::State;
using link::TerminalInput;
using link::TurnReceived;
using link::Welcome;

using link::Request;
using link::Response;

// The frame's data as a T; nothing when it is empty or does not read.
template <typename T>
std::optional<T> readData(const Frame& f) {
  if (f.data.empty()) return std::nullopt;
  Result<T> r = DecodeJson<T>(f.data.text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace varnel::runner
