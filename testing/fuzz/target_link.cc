// The hub link: a frame's envelope, the records its data holds by type, and
// the agent events that ride in "event" frames.
#include <string>

#include "internal/agent/event.h"
#include "internal/host/wire.h"
#include "internal/link/frame.h"
#include "internal/link/records.h"
#include "testing/fuzz/properties.h"

namespace varnel::fuzz {

std::optional<Finding> CheckEvent(std::string_view input) {
  return First([&] { return RoundTrip<agent::Event>(input); },
               [&] {
                 Result<agent::Event> e = DecodeJson<agent::Event>(input);
                 return e ? RawIsSource(input, "input", e->input) : std::nullopt;
               });
}

namespace {

// The record each frame type's data holds, both ways of the link.
const DataChecks& FrameData() {
  static const DataChecks checks = {
      {"welcome", RoundTrip<link::Welcome>},
      {"terminal", RoundTrip<link::TerminalInput>},
      {"open_to_others", RoundTrip<link::OpenToOthers>},
      {"company_device", RoundTrip<link::CompanyDevice>},
      {"notify", RoundTrip<link::Notify>},
      {"hello", RoundTrip<link::Hello>},
      {"state", RoundTrip<link::State>},
      {"folders", RoundTrip<link::Folders>},
      {"turn_received", RoundTrip<link::TurnReceived>},
      {"response", RoundTrip<runner::Response>},
      {"event", CheckEvent},
  };
  return checks;
}

}  // namespace

std::optional<Finding> CheckFrame(std::string_view input) {
  Result<link::Frame> frame = link::ParseFrame(input);
  if (!frame) return std::nullopt;
  return First([&] { return RawIsSource(input, "data", frame->data); },
               [&] {
                 return RoundTripWith<link::Frame>(
                     input, [](const link::Frame& f) -> Result<std::string> { return link::FrameText(f); });
               },
               [&] { return CheckData(FrameData(), frame->type, frame->data); });
}

}  // namespace varnel::fuzz
