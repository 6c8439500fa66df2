// The device tools on Android emulators: settings through the device's
// shell, permissions through pm, notifications through cmd, the location
// through the emulator console and the screen's elements from a UI
// Automator dump. The Android back-end hands its own commands in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devices/exec.h"
#include "internal/devices/tool.h"

namespace varnel::devices {

// What the tools need of the Android back-end.
class androidShell {
 public:
  // The adb serial of a platform-local id.
  virtual Result<std::string> serial(const Context& ctx, const std::string& id) = 0;
  // One shell command on the device, its words quoted by the back-end.
  virtual CmdOutput shell(const Context& ctx, const std::string& serial,
                          const std::vector<std::string>& words) = 0;
  // adb itself with these arguments.
  virtual CmdOutput adb(const Context& ctx, const std::vector<std::string>& args) = 0;
  virtual Status launch(const Context& ctx, const std::string& id, const std::string& app) = 0;
  virtual Status openURL(const Context& ctx, const std::string& id, const std::string& address) = 0;

 protected:
  ~androidShell() = default;
};

inline constexpr std::string_view kUIDumpPath = "/data/local/tmp/varnel-ui.xml";

Result<toolResult> androidTool(const Context& ctx, androidShell& a, const std::string& id,
                               const ToolCall& call);
Settings androidSettings(const Context& ctx, androidShell& a, const std::string& serial);
Status androidSet(const Context& ctx, androidShell& a, const std::string& serial, const std::string& key,
                  const std::string& value);
std::string androidTextSize(std::string_view scale);
Result<Elements> androidElements(const Context& ctx, androidShell& a, const std::string& serial);
// The app and elements of a UI Automator dump. The dump comes from the
// device: no DTD, no entities.
Result<Elements> parseUIDump(std::string_view xml);

}  // namespace varnel::devices
