// The desktop's texts: lines of the shell link (and its first line and
// core.json, which share its records) and the profile's settings file.
#include <string>

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/records.h"
#include "desktop/messages.h"
#include "testing/fuzz/properties.h"

namespace varnel::fuzz {
namespace {

namespace sl = desktop::shelllink;

const DataChecks& MessageData() {
  static const DataChecks checks = {
      {"hello", RoundTrip<desktop::Hello>},    {"stop", RoundTrip<desktop::StopRequest>},
      {"welcome", RoundTrip<sl::Welcome>},     {"status", RoundTrip<sl::ShellStatus>},
      {"notify", RoundTrip<sl::Notification>},
  };
  return checks;
}

std::optional<Finding> CheckLine(std::string_view input) {
  return First([&] { return RoundTrip<sl::FirstLine>(input); }, [&] { return RoundTrip<sl::State>(input); },
               [&] { return RoundTrip<sl::Message>(input); },
               [&]() -> std::optional<Finding> {
                 Result<sl::Message> m = DecodeJson<sl::Message>(input);
                 if (!m) return std::nullopt;
                 if (auto f = RawIsSource(input, "data", m->data)) return f;
                 return CheckData(MessageData(), m->kind, m->data);
               });
}

std::optional<Finding> CheckSettings(std::string_view input) {
  return RoundTripWith<desktop::settings::Settings>(input, desktop::settings::Encode);
}

}  // namespace

Target ShellTarget() {
  return Target{
      .name = "shell",
      .check = CheckLine,
      .words = Words("id kind data error secret probe addr pid version hello stop welcome status notify "
                     "screens args focused if_idle shell line phase paused working waiting badge hub title "
                     "body path tag width"),
  };
}

Target SettingsTarget() {
  return Target{
      .name = "settings",
      .check = CheckSettings,
      .words = Words("hub_url machine_id user_id machine_name token_in_file folders port notifications_off "
                     "window x y width height screen_mark accounts own open_with devices_offer_written email "
                     "name"),
  };
}

}  // namespace varnel::fuzz
