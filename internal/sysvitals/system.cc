/*
 * Reads the kernel's text files under the proc and sys folders and turns them into host,
 * processor, memory, disk, network, sensor, battery and process figures. The readers share one
 * path: load a file whole, split it into lines and blank-separated fields, and skip a line too
 * short to hold the wanted column. Processor use compares two calls, so the first one just stores
 * its times. Volume sizes come from detached worker threads with a time limit. mu_ guards the
 * earlier processor times, the boot time and the user name cache.
 */
#include "internal/sysvitals/system.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/wait.h"
#include "internal/sysvitals/docker.h"

namespace varnel::sysvitals {

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Takes the leading digits, so "12kB" gives 12. Text without digits, or too large for 64 bits,
// gives 0.
uint64_t toU64(const std::string& s) {
  try {
    return std::stoull(s);
  } catch (...) {
    return 0;
  }
}

double toD(const std::string& s) {
  try {
    return std::stod(s);
  } catch (...) {
    return 0;
  }
}

// Names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  // DiskBytes runs a binary search on this list, so it must stay sorted; readdir gives names in no
  // set order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string firstLine(const std::string& path) {
  std::optional<std::string> t = ReadSmallFile(path);
  if (!t) return "";
  return std::string(TrimSpace(t->substr(0, t->find('\n'))));
}

// /proc/mounts writes blanks and a few other bytes as octal escapes.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t j) { return s[j] >= '0' && s[j] <= '7'; };
    // The length check comes first, so octal() cannot read past the end. "my\040disk" becomes "my
    // disk": 040 in base 8 is 32, the blank. A backslash without three octal digits after it is
    // kept as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<CPUTimes> parseCPU(const std::vector<std::string>& f) {
  if (f.size() < 5) return std::nullopt;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // At 100 clock ticks a second, a column of 250 is 2.5 seconds. Columns that the line lacks count
  // as zero.
  auto at = [&](size_t i) { return i < f.size() ? toD(f[i]) / tick : 0.0; };
  // Guest time is already inside user and nice, so it is not added again.
  return CPUTimes{at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8)};
}

}  // namespace

std::string_view TargetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // Copies to the end of the stream instead of asking for the size, since files under /proc report
  // a size of zero. An empty file gives an empty string, not nullopt.
  s << in.rdbuf();
  return s.str();
}

// Shared by one worker and the Read that started it, and freed when the last holder, which may be
// stuck_, lets go. ok and st mean nothing until done is true.
struct MountUsage::Pending {
  Mutex mu;
  std::condition_variable cv;
  bool done VARNEL_GUARDED_BY(mu) = false;
  bool ok VARNEL_GUARDED_BY(mu) = false;
  struct statvfs st VARNEL_GUARDED_BY(mu) {};
};

MountUsage::MountUsage(StatFunc stat, const Clock& clock, Duration limit)
    : stat_(std::make_shared<const StatFunc>(
          stat ? std::move(stat) : StatFunc([](const std::string& path, struct statvfs& out) {
            return ::statvfs(path.c_str(), &out) == 0;
          }))),
      clock_(clock),
      limit_(limit) {}

std::optional<struct statvfs> MountUsage::Read(const Context& ctx, const std::string& mount) {
  {
    MutexLock lock(mu_);
    if (auto it = stuck_.find(mount); it != stuck_.end()) {
      // This lock ends with the if block, before the erase below can destroy the Pending that
      // holds the mutex.
      MutexLock pending(it->second->mu);
      if (!it->second->done) return std::nullopt;
    }
    // Back from an earlier hang: its old figures are stale, so ask afresh.
    stuck_.erase(mount);
  }
  auto p = std::make_shared<Pending>();
  try {
    // Captures copies and shared pointers but not this, as the thread may still run after the
    // MountUsage is gone.
    std::thread([p, stat = stat_, mount] {
      struct statvfs st {};
      // The call that may hang runs without the lock, so Read can time out and Stuck can look at
      // done meanwhile.
      bool ok = (*stat)(mount, st);
      MutexLock lock(p->mu);
      p->st = st;
      p->ok = ok;
      p->done = true;
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  MutexLock lock(p->mu);
  Status waited = CondWaitUntil(ctx, lock, p->cv, clock_.Now() + limit_, clock_,
                                [&]() VARNEL_REQUIRES(p->mu) { return p->done; });
  if (!waited) {
    // Released before mu_ is taken. The lock order elsewhere is mu_ first, then the mu of a
    // Pending; taking them the other way round here could deadlock with another Read or with
    // Stuck.
    lock.Unlock();
    MutexLock keep(mu_);
    // The worker may finish between the two locks. The entry then already says done, Stuck leaves
    // it out and the next Read removes it.
    stuck_[mount] = p;
    return std::nullopt;
  }
  if (!p->ok) return std::nullopt;
  return p->st;
}

size_t MountUsage::Stuck() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [mount, p] : stuck_) {
    MutexLock pending(p->mu);
    // A worker that came back stays in the map until its mount is read again, so the map's size
    // would count too many.
    if (!p->done) ++n;
  }
  return n;
}

std::string GuestVirtualization(const SystemPaths& paths, const std::string& cpuinfo) {
  // A container first: inside one the processor flags and the firmware
  // names are the host's, which may itself be a virtual machine.
  struct stat st {};
  if (::stat(paths.dockerenv.c_str(), &st) == 0) return "docker";
  if (std::string engine = firstLine(paths.container); !engine.empty()) return engine;
  bool hypervisor = false;
  for (const std::string& l : lines(cpuinfo)) {
    size_t colon = l.find(':');
    // The first "flags" line decides. Its words are compared whole, so "nohypervisorx" does not
    // match.
    if (colon == std::string::npos || TrimSpace(std::string_view(l).substr(0, colon)) != "flags") continue;
    for (const std::string& f : fields(std::string_view(l).substr(colon + 1)))
      hypervisor = hypervisor || f == "hypervisor";
    break;
  }
  // Firmware names count only after the flag is seen, so a physical machine made by Microsoft is
  // not reported as a guest.
  if (!hypervisor) return "";
  std::string dmi = paths.sys + "/class/dmi/id/";
  std::string names = firstLine(dmi + "sys_vendor") + " " + firstLine(dmi + "product_name");
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"KVM", "kvm"},        {"QEMU", "kvm"},         {"VirtualBox", "vbox"},     {"VMware", "vmware"},
      {"Xen", "xen"},        {"Microsoft", "hyperv"}, {"Parallels", "parallels"}, {"Google", "kvm"},
      {"Amazon EC2", "kvm"},
  };
  for (auto [needle, name] : kKnown) {
    if (names.find(needle) != std::string::npos) return std::string(name);
  }
  // A guest of a hypervisor this list does not know is still a guest.
  return "vm";
}

System::System(SystemPaths paths, MountUsage::StatFunc stat, const Clock& clock)
    : paths_(std::move(paths)), mounts_(std::move(stat), clock) {}

std::string System::String() const {
  return fmt::format("sysvitals.System({}/{})", TargetOS(), TargetArch());
}

Result<VitalsHost> System::Host(const Context&) {
  VitalsHost h;
  h.os = TargetOS();
  h.arch = TargetArch();
  h.hostname = firstLine(paths_.proc + "/sys/kernel/hostname");
  h.kernel_version = firstLine(paths_.proc + "/sys/kernel/osrelease");
  if (std::optional<std::string> rel = ReadSmallFile(paths_.os_release)) {
    std::string id, version;
    for (const std::string& l : lines(*rel)) {
      auto value = [&](std::string_view key) -> std::optional<std::string> {
        // The character after the key must be "=", so "ID" does not match an ID_LIKE line.
        if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') return std::nullopt;
        std::string v = l.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
      };
      if (auto v = value("ID")) id = *v;
      if (auto v = value("VERSION_ID")) version = *v;
    }
    h.platform = platformName(id, version);
    h.platform_version = version;
  }
  std::optional<std::string> info = ReadSmallFile(paths_.proc + "/cpuinfo");
  if (info) {
    // Hardware threads of one core repeat the same pair of socket and core number, and the set
    // keeps one. Core numbers can repeat on another socket: two sockets with cores 0 and 1 give
    // four pairs.
    std::set<std::pair<std::string, std::string>> cores;
    std::string phys;
    for (const std::string& l : lines(*info)) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string key(TrimSpace(std::string_view(l).substr(0, colon)));
      std::string val(TrimSpace(std::string_view(l).substr(colon + 1)));
      if (key == "processor") ++h.cpu_logical;
      if (key == "model name" && h.cpu_model.empty()) h.cpu_model = val;
      if (key == "physical id") phys = val;
      if (key == "core id") cores.insert({phys, val});
    }
    // Some processors list no core ids; then each logical one counts as a core.
    h.cpu_physical = cores.empty() ? h.cpu_logical : static_cast<int64_t>(cores.size());
  }
  h.virtualization = GuestVirtualization(paths_, info.value_or(""));
  return h;
}

Result<CPUUse> System::CPU(const Context&) {
  std::optional<std::string> stat = ReadSmallFile(paths_.proc + "/stat");
  if (!stat) return Failf("cannot read {}/stat", paths_.proc);
  std::optional<CPUTimes> all;
  std::vector<CPUTimes> cores;
  for (const std::string& l : lines(*stat)) {
    std::vector<std::string> f = fields(l);
    if (f.empty() || !f[0].starts_with("cpu")) continue;
    std::optional<CPUTimes> t = parseCPU(f);
    if (!t) continue;
    if (f[0] == "cpu") {
      all = t;
    } else {
      cores.push_back(*t);
    }
  }
  if (!all) return Fail(Error("no processor times"));
  MutexLock lock(mu_);
  CPUUse use;
  use.overall = cpu_prev_ ? busy(*cpu_prev_, *all) : 0;
  // Cores are paired by position, so the list stays empty when their number has changed, and on
  // the first call, when core_prev_ is still empty.
  if (cores.size() == core_prev_.size()) {
    for (size_t i = 0; i < cores.size(); ++i) use.cores.push_back(busy(core_prev_[i], cores[i]));
  }
  cpu_prev_ = all;
  core_prev_ = cores;
  return use;
}

Result<std::optional<VitalsLoad>> System::Load(const Context&) {
  std::optional<std::string> t = ReadSmallFile(paths_.proc + "/loadavg");
  if (!t) return Failf("cannot read {}/loadavg", paths_.proc);
  std::vector<std::string> f = fields(*t);
  if (f.size() < 3) return std::optional<VitalsLoad>();
  return std::optional<VitalsLoad>(VitalsLoad{Round2(toD(f[0])), Round2(toD(f[1])), Round2(toD(f[2]))});
}

Result<VitalsMemory> System::Memory(const Context&) {
  std::optional<std::string> t = ReadSmallFile(paths_.proc + "/meminfo");
  if (!t) return Failf("cannot read {}/meminfo", paths_.proc);
  std::map<std::string, uint64_t> kb;
  for (const std::string& l : lines(*t)) {
    std::vector<std::string> f = fields(l);
    // Strips the colon and turns kB into bytes: "MemTotal: 2000 kB" is stored as 2048000. Names
    // the file lacks read as 0 below, since operator[] creates them.
    if (f.size() >= 2 && f[0].ends_with(":")) kb[f[0].substr(0, f[0].size() - 1)] = toU64(f[1]) * 1024;
  }
  VitalsMemory m;
  m.total = kb["MemTotal"];
  // Older kernels have no MemAvailable; free memory plus buffers and cache stands in for it.
  m.available =
      kb.contains("MemAvailable") ? kb["MemAvailable"] : kb["MemFree"] + kb["Buffers"] + kb["Cached"];
  // The figures are unsigned, so without the min an available above the total would wrap to a huge
  // number.
  m.used = m.total - std::min(m.total, m.available);
  m.percent =
      m.total == 0 ? 0 : ClampPercent(static_cast<double>(m.used) / static_cast<double>(m.total) * 100);
  m.swap_total = kb["SwapTotal"];
  m.swap_used = m.swap_total - std::min(m.swap_total, kb["SwapFree"]);
  return m;
}

Result<std::vector<Volume>> System::Disks(const Context& ctx) {
  std::optional<std::string> t = ReadSmallFile(paths_.proc + "/mounts");
  if (!t) return Failf("cannot read {}/mounts", paths_.proc);
  std::vector<Volume> out;
  for (const std::string& l : lines(*t)) {
    std::vector<std::string> f = fields(l);
    if (f.size() < 4) continue;
    // Unescaped after the split, since a decoded blank would cut the path in two. A mount that is
    // skipped or cannot be read is still listed, with its sizes at zero.
    Volume v{unescapeMount(f[0]), unescapeMount(f[1]), f[2], f[3], 0, 0, 0};
    if (!SkippedFS(v.FS)) {
      if (std::optional<struct statvfs> st = mounts_.Read(ctx, v.Mount)) {
        uint64_t unit = st->f_frsize != 0 ? st->f_frsize : st->f_bsize;
        v.Total = st->f_blocks * unit;
        v.Free = st->f_bavail * unit;
        // Used counts from f_bfree, Free from f_bavail, which leaves out blocks kept for root. Of
        // 100 blocks with 20 free and 15 available, Used is 80 and Free 15, so they need not add
        // up to Total.
        v.Used = (st->f_blocks - std::min(st->f_blocks, st->f_bfree)) * unit;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<DiskTotals> System::DiskBytes(const Context&) {
  std::optional<std::string> t = ReadSmallFile(paths_.proc + "/diskstats");
  if (!t) return Failf("cannot read {}/diskstats", paths_.proc);
  // Only whole disks: partitions would count the same bytes twice.
  std::vector<std::string> block = entries(paths_.sys + "/block");
  DiskTotals d;
  for (const std::string& l : lines(*t)) {
    std::vector<std::string> f = fields(l);
    // Field 2 is the device name, and the search relies on entries() sorting.
    if (f.size() < 10 || !std::binary_search(block.begin(), block.end(), f[2])) continue;
    // Fields 5 and 9 are sectors read and written, which the kernel counts in units of 512 bytes
    // whatever the disk's own sector size.
    d.read += toU64(f[5]) * 512;
    d.written += toU64(f[9]) * 512;
  }
  return d;
}

Result<std::vector<NetCounter>> System::Net(const Context&) {
  std::optional<std::string> t = ReadSmallFile(paths_.proc + "/net/dev");
  if (!t) return Failf("cannot read {}/net/dev", paths_.proc);
  std::vector<NetCounter> out;
  for (const std::string& l : lines(*t)) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string name(TrimSpace(std::string_view(l).substr(0, colon)));
    // The first number may follow the colon without a blank. Eight receive columns come first, so
    // the bytes sent are in field 8.
    std::vector<std::string> f = fields(std::string_view(l).substr(colon + 1));
    if (f.size() < 9 || SkippedInterface(name)) continue;
    out.push_back({name, toU64(f[0]), toU64(f[8])});
  }
  return out;
}

Result<std::vector<VitalsSensor>> System::Temps(const Context&) {
  std::vector<VitalsSensor> out;
  std::string base = paths_.sys + "/class/hwmon";
  for (const std::string& hw : entries(base)) {
    std::string dir = base + "/" + hw;
    std::string chip = firstLine(dir + "/name");
    for (const std::string& f : entries(dir)) {
      if (!f.starts_with("temp") || !f.ends_with("_input")) continue;
      std::string stem = f.substr(0, f.size() - 6);
      std::string label = firstLine(dir + "/" + stem + "_label");
      std::string name = chip + " " + (label.empty() ? stem : label);
      if (AsciiLower(name).find("battery") != std::string::npos) continue;
      std::string milli = firstLine(dir + "/" + f);
      // A sensor that cannot be read is left out, as toD would turn it into 0 degrees.
      if (milli.empty()) continue;
      out.push_back({name, toD(milli) / 1000});
    }
  }
  if (out.empty()) return Fail(Error("no sensors"));
  return out;
}

Result<std::optional<VitalsBattery>> System::Battery(const Context&) {
  std::string base = paths_.sys + "/class/power_supply";
  std::optional<VitalsBattery> batt;
  bool mains = false;
  for (const std::string& n : entries(base)) {
    std::string dir = base + "/" + n;
    std::string type = firstLine(dir + "/type");
    if (type == "Mains" && firstLine(dir + "/online") == "1") mains = true;
    // The first battery by name is used, but the loop goes on because a mains supply may sort
    // after it.
    if (type != "Battery" || batt) continue;
    VitalsBattery b;
    b.percent = toD(firstLine(dir + "/capacity"));
    std::string status = firstLine(dir + "/status");
    b.charging = status == "Charging";
    double energy = toD(firstLine(dir + "/energy_now")), power = toD(firstLine(dir + "/power_now"));
    // Energy over power is hours: 30 Wh at 15 W is 2 hours, so 120 minutes. Missing files read as
    // 0, and the power check then leaves the time unset.
    if (status == "Discharging" && power > 0) b.minutes_left = static_cast<int64_t>(energy / power * 60);
    batt = b;
  }
  if (batt) batt->on_power = mains;
  return batt;
}

int64_t System::bootMillis() {
  // Callers must not hold mu_. The value is read once and kept, so that Created, part of the key
  // in User, stays the same from call to call.
  MutexLock lock(mu_);
  if (boot_ms_) return *boot_ms_;
  int64_t btime = 0;
  if (std::optional<std::string> t = ReadSmallFile(paths_.proc + "/stat")) {
    for (const std::string& l : lines(*t)) {
      std::vector<std::string> f = fields(l);
      if (f.size() >= 2 && f[0] == "btime") btime = static_cast<int64_t>(toU64(f[1]));
    }
  }
  boot_ms_ = btime * 1000;
  return *boot_ms_;
}

std::optional<Process> System::readProcess(int32_t pid) {
  std::optional<std::string> t = ReadSmallFile(fmt::format("{}/{}/stat", paths_.proc, pid));
  if (!t) return std::nullopt;
  Process p;
  p.PID = pid;
  // A name may hold blanks and brackets, so it runs from the first "(" to the last ")": "42 (my
  // (odd) name) S" gives "my (odd) name".
  size_t open = t->find('('), close = t->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return p;
  p.Name = t->substr(open + 1, close - open - 1);
  // After the name: state ppid ... utime(12) stime(13) ... starttime(20) vsize(21) rss(22).
  std::vector<std::string> f = fields(std::string_view(*t).substr(close + 1));
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The positions above count from 1 and the indexes from 0, so utime(12) is f[11].
  if (f.size() > 1) p.PPID = static_cast<int32_t>(toU64(f[1]));
  if (f.size() > 12) p.CPUTime = (toD(f[11]) + toD(f[12])) / tick;
  // The start time is in ticks since boot: 500 ticks at 100 a second add 5000 ms to the boot time.
  if (f.size() > 19) p.Created = bootMillis() + static_cast<int64_t>(toD(f[19]) / tick * 1000);
  if (f.size() > 21) p.RSS = toU64(f[21]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return p;
}

Result<std::vector<Process>> System::Processes(const Context&) {
  DIR* d = opendir(paths_.proc.c_str());
  if (d == nullptr) return Failf("cannot list {}", paths_.proc);
  std::vector<int32_t> pids;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      pids.push_back(static_cast<int32_t>(toU64(std::string(n))));
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  std::vector<Process> out;
  for (int32_t pid : pids) {
    // A process that ended since the listing is simply not there any more.
    if (std::optional<Process> p = readProcess(pid)) out.push_back(std::move(*p));
  }
  return out;
}

std::string System::User(const Context&, int32_t pid) {
  std::optional<Process> p = readProcess(pid);
  if (!p) return "";
  // The start time is in the key because the system reuses process ids; a new process with an old
  // id would otherwise get the earlier owner's name.
  std::pair<int32_t, int64_t> key{pid, p->Created};
  {
    MutexLock lock(mu_);
    // Emptied whole once it has grown past 4096 names, which keeps its memory bounded.
    if (!users_ || users_->size() > 4096) users_.emplace();
    if (auto it = users_->find(key); it != users_->end()) return it->second;
  }
  struct stat st {};
  if (::stat(fmt::format("{}/{}", paths_.proc, pid).c_str(), &st) != 0) return "";
  std::string name;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // found points to pw and its strings lie in buf, so the name is copied out while they live. An
  // id with no account falls back to its number.
  if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  } else {
    name = std::to_string(st.st_uid);
  }
  if (size_t bs = name.rfind('\\'); bs != std::string::npos) name = name.substr(bs + 1);
  MutexLock lock(mu_);
  if (!users_) users_.emplace();
  (*users_)[key] = name;
  return name;
}

std::optional<VitalsDocker> System::Docker(const Context& ctx) {
  // The type needs its namespace here, because inside System the plain name means this method.
  std::optional<sysvitals::Docker> d = defaultDocker();
  if (!d) return std::nullopt;
  return d->Read(ctx);
}

}  // namespace varnel::sysvitals
