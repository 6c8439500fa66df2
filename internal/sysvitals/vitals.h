// Machine vitals: one reading of the machine's vital signs at a time, taken
// from a Source and shaped as the data of a "vitals" frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"

namespace varnel::sysvitals {

struct VitalsHost {
  std::string hostname, os, platform, arch;
  int64_t uptime = 0;
  std::string virtualization, cpu_model;
  int64_t cpu_physical = 0, cpu_logical = 0;
  std::string kernel_version, platform_version;
  friend bool operator==(const VitalsHost&, const VitalsHost&) = default;
};
struct VitalsCPU {
  double percent = 0;
  std::vector<double> cores;
};
struct VitalsLoad {
  double one = 0, five = 0, fifteen = 0;
};
struct VitalsMemory {
  uint64_t total = 0, used = 0, available = 0;
  double percent = 0;
  uint64_t swap_total = 0, swap_used = 0;
};
struct VitalsDisk {
  std::string mount, fs;
  uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
};
struct VitalsRate {
  double in = 0, out = 0;
};
struct VitalsNet {
  std::string name;
  double in = 0, out = 0;
};
struct VitalsSensor {
  std::string name;
  double celsius = 0;
};
struct VitalsTemps {
  double max = 0;
  std::vector<VitalsSensor> sensors;
};
struct VitalsBattery {
  double percent = 0;
  bool charging = false, on_power = false;
  int64_t minutes_left = 0;
};
struct VitalsProcess {
  int32_t pid = 0;
  std::string name, user;
  double cpu = 0;
  uint64_t rss = 0;
};
struct VitalsUse {
  double cpu = 0;
  uint64_t rss = 0;
  int64_t processes = 0;
};
struct VitalsSession {
  std::string thread_id;
  double cpu = 0;
  uint64_t rss = 0;
  int64_t processes = 0;
};
struct VitalsContainer {
  std::string id, name, image, state, status;
  double cpu = 0;
  uint64_t mem = 0, mem_limit = 0;
};
struct VitalsDocker {
  std::string error;
  std::vector<VitalsContainer> containers;
};

// The data of a "vitals" frame.
struct Vitals {
  WallTime at{};
  int64_t every = 0;  // nanoseconds until the next reading
  bool headless = false;
  VitalsHost host;
  VitalsCPU cpu;
  std::optional<VitalsLoad> load;
  VitalsMemory memory;
  std::vector<VitalsDisk> disks;
  std::optional<VitalsRate> disk_io;
  std::vector<VitalsNet> net;
  std::optional<VitalsRate> net_total;
  std::optional<VitalsBattery> battery;
  std::optional<VitalsTemps> temps;
  std::vector<VitalsProcess> processes;
  int64_t process_count = 0;
  std::vector<VitalsSession> sessions;
  std::optional<VitalsUse> varnel;
  int64_t varnel_trash = 0;
  std::optional<VitalsDocker> docker;
};

VARNEL_RECORD(VitalsHost, FIELD_OMIT(hostname), FIELD_OMIT(os), FIELD_OMIT(platform), FIELD_OMIT(arch),
              FIELD_OMIT(uptime), FIELD_OMIT(virtualization), FIELD_OMIT(cpu_model), FIELD_OMIT(cpu_physical),
              FIELD_OMIT(cpu_logical), FIELD_OMIT(kernel_version), FIELD_OMIT(platform_version));
VARNEL_RECORD(VitalsCPU, FIELD(percent), FIELD_OMIT(cores));
VARNEL_RECORD(VitalsLoad, FIELD(one), FIELD(five), FIELD(fifteen));
VARNEL_RECORD(VitalsMemory, FIELD(total), FIELD(used), FIELD(available), FIELD(percent),
              FIELD_OMIT(swap_total), FIELD_OMIT(swap_used));
VARNEL_RECORD(VitalsDisk, FIELD(mount), FIELD_OMIT(fs), FIELD(total), FIELD(used), FIELD(free),
              FIELD(percent));
VARNEL_RECORD(VitalsRate, FIELD(in), FIELD(out));
VARNEL_RECORD(VitalsNet, FIELD(name), FIELD(in), FIELD(out));
VARNEL_RECORD(VitalsSensor, FIELD(name), FIELD(celsius));
VARNEL_RECORD(VitalsTemps, FIELD(max), FIELD_OMIT(sensors));
VARNEL_RECORD(VitalsBattery, FIELD(percent), FIELD_OMIT(charging), FIELD_OMIT(on_power),
              FIELD_OMIT(minutes_left));
VARNEL_RECORD(VitalsProcess, FIELD(pid), FIELD(name), FIELD_OMIT(user), FIELD(cpu), FIELD(rss));
VARNEL_RECORD(VitalsUse, FIELD(cpu), FIELD(rss), FIELD(processes));
VARNEL_RECORD(VitalsSession, FIELD(thread_id), FIELD(cpu), FIELD(rss), FIELD(processes));
VARNEL_RECORD(VitalsContainer, FIELD(id), FIELD(name), FIELD_OMIT(image), FIELD(state), FIELD_OMIT(status),
              FIELD_OMIT(cpu), FIELD_OMIT(mem), FIELD_OMIT(mem_limit));
VARNEL_RECORD(VitalsDocker, FIELD_OMIT(error), FIELD_OMIT(containers));
VARNEL_RECORD(Vitals, FIELD(at), FIELD(every), FIELD_OMIT(headless), FIELD(host), FIELD(cpu),
              FIELD_OMIT(load), FIELD(memory), FIELD_OMIT(disks), FIELD_OMIT(disk_io), FIELD_OMIT(net),
              FIELD_OMIT(net_total), FIELD_OMIT(battery), FIELD_OMIT(temps), FIELD_OMIT(processes),
              FIELD_OMIT(process_count), FIELD_OMIT(sessions), FIELD_OMIT(varnel), FIELD_OMIT(varnel_trash),
              FIELD_OMIT(docker));

// One mounted volume as the source reads it.
struct Volume {
  std::string Device, Mount, FS, Opts;
  uint64_t Total = 0, Used = 0, Free = 0;
};

// Byte counters of one network interface since boot.
struct NetCounter {
  std::string Name;
  uint64_t Received = 0, Sent = 0;
};

// One process as the source reads it; figures that cannot be read stay 0.
struct Process {
  int32_t PID = 0;
  int32_t PPID = 0;
  std::string Name;
  int64_t Created = 0;  // milliseconds
  double CPUTime = 0;   // processor seconds, user plus system
  uint64_t RSS = 0;
};

struct CPUUse {
  double overall = 0;
  std::vector<double> cores;
};

struct DiskTotals {
  uint64_t read = 0, written = 0;
};

// The raw readings a Collector takes.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::optional<VitalsBattery>> Battery(const Context& ctx) = 0;
  virtual Result<CPUUse> CPU(const Context& ctx) = 0;
  virtual Result<DiskTotals> DiskBytes(const Context& ctx) = 0;
  virtual Result<std::vector<Volume>> Disks(const Context& ctx) = 0;
  virtual std::optional<VitalsDocker> Docker(const Context& ctx) = 0;
  virtual Result<VitalsHost> Host(const Context& ctx) = 0;
  virtual Result<std::optional<VitalsLoad>> Load(const Context& ctx) = 0;
  virtual Result<VitalsMemory> Memory(const Context& ctx) = 0;
  virtual Result<std::vector<NetCounter>> Net(const Context& ctx) = 0;
  virtual Result<std::vector<Process>> Processes(const Context& ctx) = 0;
  virtual Result<std::vector<VitalsSensor>> Temps(const Context& ctx) = 0;
  virtual std::string User(const Context& ctx, int32_t pid) = 0;
};

std::string AsciiLower(std::string_view s);

// Rounding as the readings are sent.
double Round1(double x);
double Round2(double x);
double ClampPercent(double x);

// The volumes to show, root first.
std::vector<VitalsDisk> KeepDisks(std::string_view os, const std::vector<Volume>& volumes);
bool keepDisk(std::string_view os, const Volume& v);
int rootFirst(std::string_view mount);
bool SkippedFS(std::string_view fs);
// The busiest interfaces (at most 6) and the total rate.
std::pair<std::vector<VitalsNet>, VitalsRate> netRates(const std::vector<NetCounter>& cur,
                                                       const std::map<std::string, NetCounter>& prev,
                                                       double dt);
// True for an interface name that is never reported (virtual, VPN, bridges).
bool SkippedInterface(std::string_view name);
std::optional<VitalsTemps> hottest(std::vector<VitalsSensor> sensors);
std::string platformName(std::string_view platform, std::string_view version);
std::optional<VitalsBattery> parsePmset(std::string_view text);

// Processor times of the whole machine or of one core.
struct CPUTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};
double busy(const CPUTimes& prev, const CPUTimes& cur);

// Calls visit once for root and once for each descendant, even when the
// children lists hold a loop.
void walk(int32_t root, const std::map<int32_t, std::vector<int32_t>>& children,
          const std::function<void(int32_t)>& visit);

// Takes readings one at a time and keeps what the next one needs.
class Collector {
 public:
  Collector(std::shared_ptr<Source> src, int32_t self, bool headless, const Clock& clock);
  // One reading; the parts the source cannot give are left out.
  Vitals Read(const Context& ctx, const std::map<std::string, int>& pids) VARNEL_EXCLUDES(mu_);
  // The same reading as the data of a "vitals" frame, for the runner's
  // reader seam.
  RawJson ReadJson(const Context& ctx, const std::map<std::string, int>& pids) VARNEL_EXCLUDES(mu_) {
    return RawJson{EncodeJson(Read(ctx, pids))};
  }

 private:
  using ProcKey = std::pair<int32_t, int64_t>;
  void processes(const Context& ctx, Vitals& v, const std::vector<Process>& list,
                 const std::map<std::string, int>& pids, bool first, double dt) VARNEL_REQUIRES(mu_);

  std::shared_ptr<Source> src_;
  const Clock& now_;
  int32_t self_;
  bool headless_;
  Mutex mu_;
  std::optional<VitalsHost> host_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> prev_at_ VARNEL_GUARDED_BY(mu_);
  std::optional<DiskTotals> prev_disk_ VARNEL_GUARDED_BY(mu_);
  std::optional<std::map<std::string, NetCounter>> prev_net_ VARNEL_GUARDED_BY(mu_);
  std::map<ProcKey, double> prev_procs_ VARNEL_GUARDED_BY(mu_);
  std::optional<VitalsDocker> docker_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> docker_at_ VARNEL_GUARDED_BY(mu_);
  std::optional<VitalsBattery> battery_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> batt_at_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::sysvitals
