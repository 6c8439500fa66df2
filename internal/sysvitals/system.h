// The Source of this machine. On Linux it reads /proc and /sys; the
// folders are settable so that tests read fixtures instead.
#pragma once

#include <sys/statvfs.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/sysvitals/vitals.h"

namespace varnel::sysvitals {

struct SystemPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string os_release = "/etc/os-release";
  // Markers a container engine leaves inside its containers.
  std::string dockerenv = "/.dockerenv";
  std::string container = "/run/systemd/container";
};

// The disk usage of mounts, each read bounded in time. statvfs on a hung
// network mount can block for minutes and cannot be interrupted, so the
// worker that asks is left behind; a mount whose earlier worker is still
// stuck is skipped until it comes back, so one hung mount never leaves more
// than one stuck thread however many readings meet it.
class MountUsage {
 public:
  // Fills the figures of one path; false when they cannot be read.
  using StatFunc = std::function<bool(const std::string& path, struct statvfs& out)>;

  explicit MountUsage(StatFunc stat = nullptr, const Clock& clock = RealClock(), Duration limit = seconds(1));

  // The usage of `mount`; nullopt when it cannot be read, when it takes longer
  // than the limit, or while an earlier read of it is still stuck.
  std::optional<struct statvfs> Read(const Context& ctx, const std::string& mount) VARNEL_EXCLUDES(mu_);

  // Workers given up on that have not come back yet.
  size_t Stuck() VARNEL_EXCLUDES(mu_);

  struct Pending;

 private:
  // Shared with the workers, which may outlive this object.
  std::shared_ptr<const StatFunc> stat_;
  const Clock& clock_;
  Duration limit_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> stuck_ VARNEL_GUARDED_BY(mu_);
};

// The virtualization system when this machine is a guest (a container or a
// virtual machine), empty otherwise. `cpuinfo` is the text of /proc/cpuinfo.
std::string GuestVirtualization(const SystemPaths& paths, const std::string& cpuinfo);

class System : public Source {
 public:
  explicit System(SystemPaths paths = {}, MountUsage::StatFunc stat = nullptr,
                  const Clock& clock = RealClock());

  Result<std::optional<VitalsBattery>> Battery(const Context& ctx) override;
  Result<CPUUse> CPU(const Context& ctx) override;
  Result<DiskTotals> DiskBytes(const Context& ctx) override;
  Result<std::vector<Volume>> Disks(const Context& ctx) override;
  std::optional<VitalsDocker> Docker(const Context& ctx) override;
  Result<VitalsHost> Host(const Context& ctx) override;
  Result<std::optional<VitalsLoad>> Load(const Context& ctx) override;
  Result<VitalsMemory> Memory(const Context& ctx) override;
  Result<std::vector<NetCounter>> Net(const Context& ctx) override;
  Result<std::vector<Process>> Processes(const Context& ctx) override;
  Result<std::vector<VitalsSensor>> Temps(const Context& ctx) override;
  std::string User(const Context& ctx, int32_t pid) override;

  std::string String() const;

 private:
  // One process's figures, read from <proc>/<pid>/stat.
  std::optional<Process> readProcess(int32_t pid);
  int64_t bootMillis();

  SystemPaths paths_;
  MountUsage mounts_;
  Mutex mu_;
  std::optional<CPUTimes> cpu_prev_ VARNEL_GUARDED_BY(mu_);
  std::vector<CPUTimes> core_prev_ VARNEL_GUARDED_BY(mu_);
  std::optional<std::map<std::pair<int32_t, int64_t>, std::string>> users_ VARNEL_GUARDED_BY(mu_);
  std::optional<int64_t> boot_ms_ VARNEL_GUARDED_BY(mu_);
};

// The operating system and processor names of the build target.
std::string_view TargetOS();
std::string_view TargetArch();

// Reads a file whole; nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path);

}  // namespace varnel::sysvitals
