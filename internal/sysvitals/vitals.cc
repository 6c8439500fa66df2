/*
 * Takes raw machine readings from a Source and shapes them into one Vitals value. Collector::Read
 * drives it under one mutex: it asks the Source for each part, passes volumes, network counters
 * and sensors to the free functions here, which filter and sort them, and leaves a failed part at
 * its default. Rates need two readings, so the collector keeps the last counters and their time.
 * Battery and Docker answers are cached between readings.
 */
#include "internal/sysvitals/vitals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace varnel::sysvitals {

namespace {

// Matches whole path components: "/dev" covers "/dev" and "/dev/shm" but not "/development". The
// size test keeps the index in bounds.
bool under(std::string_view mount, std::string_view dir) {
  return mount == dir || (mount.starts_with(dir) && mount.size() > dir.size() && mount[dir.size()] == '/');
}

constexpr std::string_view kSkippedFS[] = {
    "devfs",       "autofs",   "tmpfs",      "devtmpfs", "proc",       "sysfs",         "cgroup",
    "cgroup2",     "overlay",  "squashfs",   "nullfs",   "ramfs",      "debugfs",       "tracefs",
    "securityfs",  "pstore",   "bpf",        "mqueue",   "hugetlbfs",  "fusectl",       "configfs",
    "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",     "fuse.lxcfs", "fuse.snapfuse", "devpts",
    "iso9660",     "udf",      "shm"};

constexpr std::string_view kSkippedInterfaces[] = {"veth",   "br-",    "docker", "utun", "awdl",
                                                   "llw",    "anpi",   "ap",     "gif",  "stf",
                                                   "bridge", "vmenet", "vnic",   "virbr"};

constexpr std::string_view kLinuxHidden[] = {"/proc",           "/sys",      "/dev",     "/run", "/snap",
                                             "/var/lib/docker", "/var/snap", "/boot/efi"};

// A rate over dt seconds; a counter that fell (reset, or a device that went
// away and came back) gives 0 rather than a huge or negative number.
double rate(uint64_t cur, uint64_t prev, double dt) {
  if (cur < prev || dt <= 0) return 0;
  return Round1(static_cast<double>(cur - prev) / dt);
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rounds halves up to one decimal and turns a negative result into 0: 12.34 becomes floor(123.9) /
// 10 = 12.3.
double Round1(double x) {
  double r = std::floor(x * 10 + 0.5) / 10;
  return r < 0 ? 0 : r;
}

double Round2(double x) { return std::floor(x * 100 + 0.5) / 100; }

double ClampPercent(double x) { return Round1(std::clamp(x, 0.0, 100.0)); }

bool SkippedFS(std::string_view fs) {
  std::string l = AsciiLower(fs);
  return std::find(std::begin(kSkippedFS), std::end(kSkippedFS), l) != std::end(kSkippedFS);
}

bool SkippedInterface(std::string_view name) {
  return std::any_of(std::begin(kSkippedInterfaces), std::end(kSkippedInterfaces),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Pseudo filesystems go first, then read-only mounts, then the mount rules of macOS or Linux. Any
// other os value, also an empty one, keeps what is left.
bool keepDisk(std::string_view os, const Volume& v) {
  if (v.Total == 0 || SkippedFS(v.FS)) return false;
  bool ro = false;
  std::string_view opts = v.Opts;
  while (!ro && !opts.empty()) {
    size_t comma = opts.find(',');
    // Whole options are compared, so "rw,errors=remount-ro" does not count as read-only. At the
    // last option comma is npos and substr takes the rest.
    ro = opts.substr(0, comma) == "ro";
    opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
  }
  if (ro && v.Mount != "/") return false;
  if (os == "darwin") return v.Mount == "/" || v.Mount.starts_with("/Volumes/");
  if (os == "linux") {
    for (std::string_view d : kLinuxHidden)
      if (under(v.Mount, d)) return false;
    return v.Mount.starts_with("/");
  }
  return true;
}

int rootFirst(std::string_view mount) {
  std::string l = AsciiLower(mount);
  return l == "/" || l == "c:\\" || l == "c:" ? 0 : 1;
}

std::vector<VitalsDisk> KeepDisks(std::string_view os, const std::vector<Volume>& volumes) {
  // On macOS user files are on a data volume apart from the root, so its figures are shown for
  // "/". The data volume's own entry is then dropped by keepDisk.
  const Volume* data = nullptr;
  if (os == "darwin") {
    for (const Volume& v : volumes)
      if (v.Mount == "/System/Volumes/Data") data = &v;
  }
  std::vector<VitalsDisk> out;
  std::set<std::string> seen;
  for (Volume v : volumes) {
    if (v.Mount == "/" && data != nullptr) {
      v.Device = data->Device;
      v.Total = data->Total;
      v.Used = data->Used;
      v.Free = data->Free;
    }
    if (!keepDisk(os, v)) continue;
    // A device mounted in several places is listed once, at the first mount that passes keepDisk.
    // An empty or "map ..." device does not identify a disk, so the mount point stands in.
    std::string id = v.Device.empty() || v.Device.starts_with("map ") ? v.Mount : v.Device;
    if (!seen.insert(id).second) continue;
    // The percentage is of used plus free, not of Total, since a filesystem may reserve blocks
    // that count as neither: Used 45 and Free 50 of Total 100 give 45 / 95 = 47.4.
    uint64_t whole = v.Used + v.Free;
    double pct =
        whole == 0 ? 0 : ClampPercent(static_cast<double>(v.Used) / static_cast<double>(whole) * 100);
    out.push_back({v.Mount, v.FS, v.Total, v.Used, v.Free, pct});
  }
  std::stable_sort(out.begin(), out.end(), [](const VitalsDisk& a, const VitalsDisk& b) {
    int ra = rootFirst(a.mount), rb = rootFirst(b.mount);
    return ra != rb ? ra < rb : a.mount < b.mount;
  });
  return out;
}

std::pair<std::vector<VitalsNet>, VitalsRate> netRates(const std::vector<NetCounter>& cur,
                                                       const std::map<std::string, NetCounter>& prev,
                                                       double dt) {
  std::vector<VitalsNet> list;
  double in = 0, out = 0;
  for (const NetCounter& c : cur) {
    if (c.Name == "lo" || c.Name == "lo0" || c.Name == "Loopback Pseudo-Interface 1") continue;
    auto p = prev.find(c.Name);
    // Without a baseline, the whole count since boot would look like traffic of this interval.
    if (p == prev.end()) continue;
    VitalsNet n{c.Name, rate(c.Received, p->second.Received, dt), rate(c.Sent, p->second.Sent, dt)};
    in += n.in;
    out += n.out;
    // The totals are added before this test and before the cut to 6, so they cover unlisted
    // interfaces too.
    if (c.Received != 0 || c.Sent != 0) list.push_back(n);
  }
  std::stable_sort(list.begin(), list.end(), [](const VitalsNet& a, const VitalsNet& b) {
    double sa = a.in + a.out, sb = b.in + b.out;
    return sa != sb ? sa > sb : a.name < b.name;
  });
  if (list.size() > 6) list.resize(6);
  return {list, VitalsRate{Round1(in), Round1(out)}};
}

std::optional<VitalsTemps> hottest(std::vector<VitalsSensor> sensors) {
  std::vector<VitalsSensor> kept;
  for (VitalsSensor s : sensors) {
    // Written as a negated range so that NaN, which fails the comparisons, is dropped along with 0
    // and 150.
    if (!(s.celsius > 0 && s.celsius < 150)) continue;
    s.celsius = Round1(s.celsius);
    kept.push_back(std::move(s));
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const VitalsSensor& a, const VitalsSensor& b) {
    return a.celsius != b.celsius ? a.celsius > b.celsius : a.name < b.name;
  });
  if (kept.size() > 6) kept.resize(6);
  return VitalsTemps{kept.front().celsius, kept};
}

std::string platformName(std::string_view platform, std::string_view version) {
  if (platform.empty()) return "";
  std::string name;
  if (AsciiLower(platform) == "darwin") {
    name = "macOS";
  } else {
    name = std::string(platform);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  return std::string(TrimSpace(name + " " + std::string(version)));
}

// Reads the text of macOS pmset. "85%; discharging; 4:10 remaining" gives 85 percent and 4 * 60 +
// 10 = 250 minutes; text without a percentage and state gives nullopt.
std::optional<VitalsBattery> parsePmset(std::string_view text) {
  static const RE2 re(R"((\d+)%;\s*([^;]+);\s*(?:(\d+):(\d+) remaining)?)");
  std::string percent, state, hours, minutes;
  if (!RE2::PartialMatch(text, re, &percent, &state, &hours, &minutes)) return std::nullopt;
  VitalsBattery b;
  b.percent = std::stod(percent);
  // Compared whole, since "discharging" contains "charging".
  b.charging = AsciiLower(TrimSpace(state)) == "charging";
  b.on_power = text.find("'AC Power'") != std::string_view::npos;
  // The time group is optional. When it is absent hours is empty, on which stoll would throw, and
  // minutes_left stays 0.
  if (!hours.empty()) b.minutes_left = std::stoll(hours) * 60 + std::stoll(minutes);
  return b;
}

// Share of the time between two samples that was not idle, counting iowait as idle. If the total
// grows by 100 and idle plus iowait by 70, the result is 30, neither rounded nor clamped.
double busy(const CPUTimes& p, const CPUTimes& c) {
  auto total = [](const CPUTimes& t) {
    return t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
  };
  double dt = total(c) - total(p);
  if (dt <= 0) return 0;
  return (dt - ((c.idle + c.iowait) - (p.idle + p.iowait))) / dt * 100;
}

void walk(int32_t root, const std::map<int32_t, std::vector<int32_t>>& children,
          const std::function<void(int32_t)>& visit) {
  std::vector<int32_t> stack{root};
  std::set<int32_t> visited;
  while (!stack.empty()) {
    int32_t id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    visit(id);
    auto it = children.find(id);
    if (it == children.end()) continue;
    for (int32_t c : it->second)
      if (c != id) stack.push_back(c);
  }
}

Collector::Collector(std::shared_ptr<Source> src, int32_t self, bool headless, const Clock& clock)
    : src_(std::move(src)), now_(clock), self_(self), headless_(headless) {}

Vitals Collector::Read(const Context& ctx, const std::map<std::string, int>& pids) {
  // Held for the whole reading, Source calls included, so concurrent callers take turns with the
  // stored baselines.
  MutexLock lock(mu_);
  MonoTime now = now_.Now();
  double dt = prev_at_ ? std::chrono::duration<double>(now - *prev_at_).count() : 0;
  // Also true when the clock has not advanced, so that nothing below divides by a dt of 0.
  bool first = !prev_at_ || dt <= 0;

  Vitals v;
  v.at = now_.Wall();
  v.headless = headless_;
  if (!host_) {
    if (Result<VitalsHost> h = src_->Host(ctx)) host_ = *h;
  }
  if (host_) v.host = *host_;

  if (Result<CPUUse> c = src_->CPU(ctx)) {
    v.cpu.percent = ClampPercent(c->overall);
    for (double core : c->cores) v.cpu.cores.push_back(ClampPercent(core));
  }
  if (Result<std::optional<VitalsLoad>> l = src_->Load(ctx); l && *l) v.load = **l;
  if (Result<VitalsMemory> m = src_->Memory(ctx)) v.memory = *m;
  if (Result<std::vector<Volume>> d = src_->Disks(ctx)) v.disks = KeepDisks(host_ ? host_->os : "", *d);
  if (Result<DiskTotals> io = src_->DiskBytes(ctx)) {
    if (!first && prev_disk_) {
      v.disk_io =
          VitalsRate{rate(io->read, prev_disk_->read, dt), rate(io->written, prev_disk_->written, dt)};
    }
    prev_disk_ = *io;
  }
  if (Result<std::vector<NetCounter>> n = src_->Net(ctx)) {
    // The new baseline is built from scratch, so an interface that vanished is forgotten and
    // starts afresh if it returns.
    std::optional<std::map<std::string, NetCounter>> old = std::move(prev_net_);
    prev_net_.emplace();
    for (const NetCounter& c : *n) (*prev_net_)[c.Name] = c;
    if (!first && old) {
      auto [list, total] = netRates(*n, *old, dt);
      v.net = std::move(list);
      v.net_total = total;
    }
  }
  if (Result<std::vector<VitalsSensor>> t = src_->Temps(ctx)) v.temps = hottest(*t);
  // Asked at most every 30 seconds. A failure is cached too: it clears battery_ and is not retried
  // until the interval has passed.
  if (!batt_at_ || now - *batt_at_ >= seconds(30)) {
    Result<std::optional<VitalsBattery>> b = src_->Battery(ctx);
    battery_ = b ? *b : std::nullopt;
    batt_at_ = now;
  }
  v.battery = battery_;
  if (Result<std::vector<Process>> p = src_->Processes(ctx)) processes(ctx, v, *p, pids, first, dt);
  if (!docker_at_ || now - *docker_at_ >= seconds(15)) {
    docker_ = src_->Docker(ctx);
    docker_at_ = now;
  }
  v.docker = docker_;
  prev_at_ = now;
  return v;
}

// Fills all process figures of v from one list. Sessions must be summed before Varnel's own use,
// which leaves out what they claimed.
void Collector::processes(const Context& ctx, Vitals& v, const std::vector<Process>& list,
                          const std::map<std::string, int>& pids, bool first, double dt) {
  std::map<ProcKey, double> old = std::move(prev_procs_);
  prev_procs_.clear();
  // The creation time is in the key so that a reused PID does not inherit the CPU time of the
  // process that had it before.
  for (const Process& p : list) prev_procs_[{p.PID, p.Created}] = p.CPUTime;

  std::map<int32_t, double> share;
  std::map<int32_t, const Process*> by_pid;
  std::map<int32_t, std::vector<int32_t>> children;
  for (const Process& p : list) {
    by_pid[p.PID] = &p;
    children[p.PPID].push_back(p.PID);
    if (first) continue;
    auto it = old.find({p.PID, p.Created});
    // Percent of one core: 3 CPU seconds gained over a dt of 2 give 150. A process without a
    // usable baseline gets no entry, and shareOf then reports 0.
    if (it != old.end() && p.CPUTime >= it->second)
      share[p.PID] = Round1((p.CPUTime - it->second) / dt * 100);
  }
  auto shareOf = [&](int32_t pid) {
    auto it = share.find(pid);
    return it == share.end() ? 0.0 : it->second;
  };
  v.process_count = static_cast<int64_t>(list.size());

  std::vector<const Process*> by_cpu, by_mem;
  for (const Process& p : list) by_cpu.push_back(&p);
  by_mem = by_cpu;
  std::stable_sort(by_cpu.begin(), by_cpu.end(), [&](const Process* a, const Process* b) {
    double sa = shareOf(a->PID), sb = shareOf(b->PID);
    return sa != sb ? sa > sb : a->RSS > b->RSS;
  });
  std::stable_sort(by_mem.begin(), by_mem.end(),
                   [](const Process* a, const Process* b) { return a->RSS > b->RSS; });
  // Shared by both passes, so a process high in both orders appears once. The limit of 8 counts
  // positions, not additions: two full passes with 3 in common give 13 rows.
  std::set<int32_t> taken;
  auto take = [&](const std::vector<const Process*>& order) {
    for (size_t i = 0; i < order.size() && i < 8; ++i) {
      const Process* p = order[i];
      if (!taken.insert(p->PID).second) continue;
      v.processes.push_back({p->PID, p->Name, src_->User(ctx, p->PID), shareOf(p->PID), p->RSS});
    }
  };
  if (!first) take(by_cpu);
  take(by_mem);

  std::set<int32_t> claimed;
  for (const auto& [thread, pid] : pids) {
    if (!by_pid.contains(pid)) continue;
    VitalsSession s{thread, 0, 0, 0};
    walk(pid, children, [&](int32_t id) {
      auto it = by_pid.find(id);
      if (it == by_pid.end()) return;
      s.cpu += shareOf(id);
      s.rss += it->second->RSS;
      ++s.processes;
      claimed.insert(id);
    });
    s.cpu = Round1(s.cpu);
    v.sessions.push_back(s);
  }
  // Sums Varnel's process tree minus the claimed part: with 100 as self, children 101 and 102, and
  // 101 a session's root, only 100 and 102 count.
  if (self_ > 0 && by_pid.contains(self_)) {
    VitalsUse use;
    walk(self_, children, [&](int32_t id) {
      auto it = by_pid.find(id);
      if (it == by_pid.end() || claimed.contains(id)) return;
      use.cpu += shareOf(id);
      use.rss += it->second->RSS;
      ++use.processes;
    });
    use.cpu = Round1(use.cpu);
    v.varnel = use;
  }
}

}  // namespace varnel::sysvitals
