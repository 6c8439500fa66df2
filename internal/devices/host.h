// The device host: how people and agents on other computers reach this
// Mac's devices through the hub, one operation at a time or as a relayed
// live viewer. It checks the grant against the owner's choices and the
// device rights, takes the device for the party when it acts on it, runs
// the operation through the manager and notes it in the device's log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/link/device_ops.h"

namespace varnel::devices {

class Manager;
class Conn;
struct access;
struct party;

inline constexpr std::string_view kErrNobody = "devices: the request says nobody";
inline constexpr std::string_view kErrPhoneLog = "devices: a phone's log is only for its owner";
inline constexpr std::string_view kErrWholeLog =
    "devices: name the app whose log to read (app); a whole log is only for the computer's owner, and never a phone's";
inline constexpr std::string_view kErrInstallRight =
    "devices: apps are installed only by the computer's owner and their own sessions, never through a shared device";
inline constexpr std::string_view kErrTextLength = "devices: give between 1 and 2000 characters";
inline constexpr std::string_view kErrOnlyOwnerEnds =
    "devices: only this computer's owner ends others' use of its devices";
inline constexpr std::string_view kErrOff = "devices: this device is off; open it with boot to start it";
inline constexpr std::string_view kErrNoApp = "devices: give the app to install";
inline constexpr std::string_view kErrNeedApk = "devices: an Android device needs an .apk";
inline constexpr std::string_view kErrNeedApp =
    "devices: an iOS Simulator needs a built .app for the simulator";
inline constexpr std::string_view kErrAppFolder = "devices: a folder for the app could not be made";
inline constexpr std::string_view kErrNotAnOp = "devices: {} is not something Varnel does with a device";

class Host {
 public:
  static constexpr Duration kBootLimit = seconds(190);
  static constexpr Duration kInstallLimit = seconds(120);
  static constexpr Duration kLaunchSettle = milliseconds(1500);
  static constexpr size_t kMostText = 2000;

  Host(std::shared_ptr<Manager> m, std::string computer) : M(std::move(m)), Computer(std::move(computer)) {}

  // One operation; `here` is true when the grant's session is a thread of
  // this computer's runner. Errors keep their "devices: " prefix.
  Result<link::DeviceAnswer> Do(const Context& ctx, const link::DeviceOp& op, bool here) const;
  // The tests of Do without acting: asked before an app build is fetched,
  // so that a refused party costs no download.
  Status Check(const Context& ctx, const link::DeviceOp& op, bool here) const;
  // Serves one relayed live viewer until it ends; `g` may be null.
  Status Stream(const Context& ctx, const link::DeviceGrant* g, bool here, Conn& conn) const;

  const std::shared_ptr<Manager> M;
  const std::string Computer;

 private:
  Result<link::DeviceAnswer> list(const Context& ctx, const link::DeviceOp& op, const access* acc) const;
  Result<link::DeviceAnswer> end(const link::DeviceOp& op, const access& acc) const;
  Result<link::DeviceAnswer> open(const Context& ctx, const link::DeviceOp& op, const party& p,
                                  const std::string& state) const;
  Result<link::DeviceAnswer> install(const Context& ctx, const link::DeviceOp& op, std::string_view who,
                                     const std::string& platform) const;
  Status take(const Context& ctx, const link::DeviceOp& op, const party& p) const;
};

// The party of a grant, as the hold control knows it.
party partyOf(const link::DeviceGrant& g, bool local);

}  // namespace varnel::devices
