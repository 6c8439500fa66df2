#include "desktop/devices.h"

#include "internal/devices/androidsdk/android.h"
#include "internal/devices/simulator/ios.h"

namespace varnel::desktop {
namespace {

std::shared_ptr<devices::Manager> openManager(const std::string& profile_dir, std::shared_ptr<Logger> log) {
  devices::Options o;
  o.Dir = profile_dir + "/devices";
  o.Log = log;
  o.Platforms = {devices::simulator::Maker(), devices::androidsdk::Maker()};
  auto m = devices::Manager::New(std::move(o));
  // The keychain keeper comes with the sharing switches; until then the
  // phones and shared use last for this run only.
  auto [store, err] = devices::OpenLocal(profile_dir);
  if (!err && log) {
    log->Warn("desktop: this computer's device choices could not be read; its devices are not offered",
              {{"error", err.error()}});
  }
  m->SetLocal(std::move(store));
  return m;
}

}  // namespace

DesktopDevices::DesktopDevices(const std::string& profile_dir, std::shared_ptr<Logger> log,
                               SwitchStore host_choices)
    : m_(openManager(profile_dir, std::move(log))), host_choices_(std::move(host_choices)) {}

}  // namespace varnel::desktop
