// The Source of this machine. On Linux it reads /proc and /sys; the
// folders are settable so that tests read fixtures instead.
#pragma once

#include <optional>
#include <string>

#include "internal/sysvitals/vitals.h"

namespace varnel::sysvitals {

struct SystemPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string os_release = "/etc/os-release";
};

class System : public Source {
 public:
  explicit System(SystemPaths paths = {});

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
