// The desktop's texts: lines of the shell link (and its first line and
// core.json, which share its records) and the profile's settings file.
#include <string>

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/records.h"
#include "desktop/messages.h"
#include "testing/fuzz/properties.h"

namespace varnel::fuzz {
namespace sl = desktop::shelllink;

namespace {

// Looked up by a message's kind: one of kind "notify" has its data tried as sl::Notification.
// Built on the first call and shared by later ones.
const DataChecks& MessageData() {
  static const DataChecks checks = {
      {"hello", RoundTrip<desktop::Hello>},    {"stop", RoundTrip<desktop::StopRequest>},
      {"welcome", RoundTrip<sl::Welcome>},     {"status", RoundTrip<sl::ShellStatus>},
      {"notify", RoundTrip<sl::Notification>},
  };
  return checks;
}

}  // namespace

// The line does not say which record it is, so the same bytes are tried as each of the three.
std::optional<Finding> CheckShellLine(std::string_view input) {
  return First([&] { return RoundTrip<sl::FirstLine>(input); }, [&] { return RoundTrip<sl::State>(input); },
               [&] { return RoundTrip<sl::Message>(input); },
               [&]() -> std::optional<Finding> {
                 Result<sl::Message> m = DecodeJson<sl::Message>(input);
                 // A text that is no message is no finding; the checks below need its decoded kind
                 // and data.
                 if (!m) return std::nullopt;
                 if (auto f = RawIsSource(input, "data", m->data)) return f;
                 return CheckData(MessageData(), m->kind, m->data);
               });
}

// The settings go back to text through their own Encode, handed to RoundTripWith as an argument.
std::optional<Finding> CheckSettings(std::string_view input) {
  return RoundTripWith<desktop::settings::Settings>(input, desktop::settings::Encode);
}

}  // namespace varnel::fuzz
