/*
 * Runs the readers on fixture folders, where the expected figures are fixed, and once on the real
 * machine, where a busy child's processor share is checked against bounds. The hung mount test
 * pairs a stat function that blocks until released with a fake clock, so the timeout comes at a
 * chosen moment without a real wait. The remaining tests feed literal values or sample text to the
 * helpers that pick volumes, name platforms, work out rates and read battery output.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/scope.h"
#include "internal/sysvitals/system.h"
#include "testing/support.h"

namespace varnel::sysvitals {
namespace {

std::string data(const std::string& rel) {
  return testing::SourceDir() + "/internal/sysvitals/testdata/" + rel;
}

// Writes a fixture file, making its folders first.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, text);
}

// The two container markers keep their real paths here, so a test of virtualization must set them
// itself or it would see the machine it runs on.
System fixtureSystem() { return System(SystemPaths{data("proc"), data("sys"), data("os-release")}); }

TEST(System, ReadsTheProcAndSysFixtures) {
  System s = fixtureSystem();
  Context ctx = Context::Background();
  Result<VitalsHost> h = s.Host(ctx);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hostname, "fixturebox");
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->arch, "amd64");
  EXPECT_EQ(h->platform, "Debian 12");
  EXPECT_EQ(h->kernel_version, "6.1.0-test");
  EXPECT_EQ(h->cpu_model, "Fake CPU @ 3.0GHz");
  EXPECT_EQ(h->cpu_logical, 2);
  // Both logical processors name the same socket and core, so the set of pairs holds one.
  EXPECT_EQ(h->cpu_physical, 1);
  EXPECT_EQ(s.String(), "sysvitals.System(linux/amd64)");

  Result<std::optional<VitalsLoad>> l = s.Load(ctx);
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(EncodeJson(**l), R"({"one":1.23,"five":5.68,"fifteen":10})");

  Result<VitalsMemory> m = s.Memory(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->used, 12000000ull * 1024);
  EXPECT_EQ(m->percent, 75);
  EXPECT_EQ(m->swap_used, 500000ull * 1024);

  Result<CPUUse> c1 = s.CPU(ctx);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->overall, 0);
  EXPECT_TRUE(c1->cores.empty());  // no earlier times to compare with
  // The fixture does not change between the calls, so the number of cores is checked and not their
  // use.
  EXPECT_EQ(s.CPU(ctx)->cores.size(), 2u);

  Result<DiskTotals> d = s.DiskBytes(ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read, (2000u + 10u) * 512u);  // whole disks only, no partitions or loops
  EXPECT_EQ(d->written, (4000u + 20u) * 512u);

  // No stat function was passed, so the sizes come from the running machine; the checks below
  // stick to names and counts.
  Result<std::vector<Volume>> vols = s.Disks(ctx);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 5u);
  EXPECT_EQ((*vols)[4].Mount, "/mnt/my disk");
  std::vector<VitalsDisk> shown = KeepDisks("linux", *vols);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].mount, "/");

  Result<std::vector<NetCounter>> n = s.Net(ctx);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);  // lo and eth0; veth and docker bridges left out
  EXPECT_EQ((*n)[1].Name, "eth0");
  EXPECT_EQ((*n)[1].Received, 123456u);
  EXPECT_EQ((*n)[1].Sent, 654321u);

  Result<std::vector<VitalsSensor>> t = s.Temps(ctx);
  ASSERT_TRUE(t);
  std::optional<VitalsTemps> hot = hottest(*t);
  ASSERT_TRUE(hot);
  EXPECT_EQ(EncodeJson(*hot), R"({"max":45.5,"sensors":[{"name":"coretemp Package id 0","celsius":45.5}]})");

  Result<std::optional<VitalsBattery>> b = s.Battery(ctx);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(EncodeJson(**b), R"({"percent":77,"charging":true,"on_power":true})");

  Result<std::vector<Process>> ps = s.Processes(ctx);
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 2u);
  const Process& p = (*ps)[0];
  // Tick rate and page size are asked of the system, so that the expected values hold wherever
  // they differ.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(p.PID, 42);
  EXPECT_EQ(p.PPID, 1);
  EXPECT_EQ(p.Name, "my (odd) name");
  EXPECT_DOUBLE_EQ(p.CPUTime, 400 / tick);
  EXPECT_EQ(p.Created, 1700000000000 + static_cast<int64_t>(500 / tick * 1000));
  EXPECT_EQ(p.RSS, 256u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ((*ps)[1].PPID, 42);
}

TEST(System, ARealReadingOfThisMachine) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child spins to use processor time and must not leave this loop, or it would run the rest
  // of the test as well.
  if (child == 0) {
    for (;;) {
    }
  }
  // Set up right after the fork, so a failed ASSERT, which returns early, still kills the child.
  // waitpid then clears its process entry.
  ScopeGuard reap([&] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  Collector c(std::make_shared<System>(), getpid(), false, RealClock());
  Context ctx = Context::Background();
  std::map<std::string, int> pids{{"t-busy", child}};
  System probe;
  auto used = [&] {
    Result<std::vector<Process>> all = probe.Processes(ctx);
    if (all) {
      for (const Process& p : *all)
        if (p.PID == child) return p.CPUTime;
    }
    return 0.0;
  };
  // The child's share is what the scheduler gives it, which a loaded
  // machine lowers at will; what the collector can promise is that it
  // divides the child's processor time by the time between its two
  // readings. Each reading is bracketed by the child's time and the clock
  // before and after it, which bounds the share it may give.
  struct Bracket {
    MonoTime at_before, at_after;
    double used_before = 0, used_after = 0;
  };
  // The order matters: the clock is read outermost and the child's time next to the reading, so
  // the values the collector saw lie between before and after.
  auto bracketed = [&](Vitals& out) {
    Bracket b;
    b.at_before = RealClock().Now();
    b.used_before = used();
    out = c.Read(ctx, pids);
    b.used_after = used();
    b.at_after = RealClock().Now();
    return b;
  };
  Vitals first;
  Bracket b0 = bracketed(first);
  // Wait until the child has used half a second of processor time.
  ASSERT_TRUE(testing::WaitUntil([&] { return used() - b0.used_after >= 0.5; }));
  Vitals v;
  Bracket b1 = bracketed(v);
  auto secs = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  // The least time used over the longest span, and below it the most over the shortest. Say the
  // first bracket runs from 0.0 to 0.1 s with 0.10 to 0.12 s used, the second from 1.0 to 1.1 s
  // with 0.62 to 0.65 s used: least is 0.50 / 1.1, about 45.5 percent, and most is 0.55 / 0.9,
  // about 61.1.
  const double least = (b1.used_before - b0.used_after) / secs(b1.at_after - b0.at_before) * 100;
  const double most = (b1.used_after - b0.used_before) / secs(b1.at_before - b0.at_after) * 100;

  bool root = false;
  for (const VitalsDisk& d : v.disks) {
    root = root || d.mount == "/";
    for (std::string_view hidden : {"/proc", "/sys", "/run"})
      EXPECT_FALSE(d.mount.starts_with(hidden)) << d.mount;
  }
  EXPECT_TRUE(root);
  ASSERT_EQ(v.sessions.size(), 1u);
  // The slack is for the rounding to one decimal.
  EXPECT_GE(v.sessions[0].cpu, least - 0.1);
  EXPECT_LE(v.sessions[0].cpu, most + 0.1);
  ASSERT_TRUE(v.varnel);
  EXPECT_GE(v.varnel->processes, 1);
  EXPECT_GT(v.memory.total, 0u);
  EXPECT_EQ(v.host.os, "linux");
}

// A statvfs that blocks on one mount until the test lets it go, as a hung
// network mount does.
struct HungMount {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Atomic because the test reads it without taking mu.
  std::atomic<int> calls = 0;

  void release() {
    std::lock_guard l(mu);
    // Changed under mu, or the waiter could test it, miss the notify and sleep on.
    released = true;
    cv.notify_all();
  }
};

TEST(MountUsage, AHungMountLeavesAtMostOneStuckWorker) {
  // Shared with the worker, which is detached and may still be waiting on it if the test ends
  // early.
  auto hung = std::make_shared<HungMount>();
  FakeClock clock;
  MountUsage usage(
      [hung](const std::string& path, struct statvfs& out) {
        if (path == "/mnt/nfs") {
          ++hung->calls;
          std::unique_lock l(hung->mu);
          hung->cv.wait(l, [&] { return hung->released; });
        }
        out.f_blocks = 100;
        return true;
      },
      clock, seconds(1));
  Context ctx = Context::Background();
  // A minute's readings, five times over: the first waits its second and
  // gives up; the later ones skip the mount without starting a worker.
  for (int reading = 0; reading < 5; ++reading) {
    std::optional<std::optional<struct statvfs>> got;
    // Read blocks on the fake clock, so it needs its own thread while this one moves the time.
    std::thread t([&] { got = usage.Read(ctx, "/mnt/nfs"); });
    // Waits until Read is waiting on the clock. Moved earlier, the clock would already stand a
    // second further on when Read works out its deadline, and the wait would not end.
    if (reading == 0 && clock.WaitForPending(1)) clock.Advance(seconds(1));
    t.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << reading;
    EXPECT_EQ(usage.Stuck(), 1u);
    // A healthy mount is read as usual meanwhile.
    std::optional<struct statvfs> root = usage.Read(ctx, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->f_blocks, 100u);
    clock.Advance(seconds(60));
  }
  // The first reading's worker may reach the mount only after its reading
  // gave up; no later reading asked it again.
  ASSERT_TRUE(testing::WaitUntil([&] { return hung->calls.load() > 0; }));
  EXPECT_EQ(hung->calls, 1);

  // Once the mount answers again, the next reading asks it afresh.
  hung->release();
  // The worker needs a moment to store its answer after the release; a Read before that would
  // still skip the mount.
  ASSERT_TRUE(testing::WaitUntil([&] { return usage.Stuck() == 0; }));
  std::optional<struct statvfs> back = usage.Read(ctx, "/mnt/nfs");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->f_blocks, 100u);
  // Two calls show that the first worker's late answer was dropped and not handed out.
  EXPECT_EQ(hung->calls, 2);
}

TEST(MountUsage, TheSystemReadsVolumesThroughIt) {
  std::vector<std::string> asked;
  // The function below runs on worker threads, so the list needs a lock.
  std::mutex mu;
  System s(SystemPaths{data("proc"), data("sys"), data("os-release")},
           [&](const std::string& path, struct statvfs& out) {
             std::lock_guard l(mu);
             asked.push_back(path);
             out.f_frsize = 4096;
             out.f_blocks = 10;
             out.f_bfree = 4;
             out.f_bavail = 3;
             return true;
           });
  Result<std::vector<Volume>> vols = s.Disks(Context::Background());
  ASSERT_TRUE(vols);
  std::lock_guard l(mu);
  EXPECT_FALSE(asked.empty());
  const Volume& root = (*vols)[0];
  EXPECT_EQ(root.Mount, "/");
  // Ten blocks of 4096 bytes make 40960. Six are not free, 24576 bytes, and three are open to
  // ordinary users, 12288.
  EXPECT_EQ(root.Total, 40960u);
  EXPECT_EQ(root.Used, 24576u);
  EXPECT_EQ(root.Free, 12288u);
}

TEST(System, VirtualizationOfAGuest) {
  // An empty container, vendor or product means its file is not written, so missing files are
  // covered too.
  struct Case {
    std::string name;
    bool dockerenv;
    std::string container, flags, vendor, product, want;
  } cases[] = {
      {"bare metal", false, "", "fpu sse2", "Dell Inc.", "XPS 15", ""},
      {"docker", true, "", "fpu hypervisor", "QEMU", "Standard PC", "docker"},
      {"podman", false, "podman\n", "fpu", "", "", "podman"},
      {"kvm", false, "", "fpu hypervisor sse2", "QEMU", "Standard PC (Q35 + ICH9, 2009)", "kvm"},
      {"virtualbox", false, "", "hypervisor", "innotek GmbH", "VirtualBox", "vbox"},
      {"vmware", false, "", "hypervisor", "VMware, Inc.", "VMware Virtual Platform", "vmware"},
      {"hyper-v", false, "", "hypervisor", "Microsoft Corporation", "Virtual Machine", "hyperv"},
      {"unknown hypervisor", false, "", "hypervisor", "", "", "vm"},
      {"the flag only as part of a word", false, "", "fpu nohypervisorx", "QEMU", "", ""},
  };
  for (const Case& c : cases) {
    std::string dir = testing::MakeTempDir("virt");
    SystemPaths paths{dir + "/proc", dir + "/sys", dir + "/os-release", dir + "/.dockerenv",
                      dir + "/run/systemd/container"};
    if (c.dockerenv) put(paths.dockerenv, "");
    if (!c.container.empty()) put(paths.container, c.container);
    if (!c.vendor.empty()) put(paths.sys + "/class/dmi/id/sys_vendor", c.vendor + "\n");
    if (!c.product.empty()) put(paths.sys + "/class/dmi/id/product_name", c.product + "\n");
    std::string cpuinfo = "processor\t: 0\nflags\t\t: " + c.flags + "\n\nprocessor\t: 1\n";
    EXPECT_EQ(GuestVirtualization(paths, cpuinfo), c.want) << c.name;
  }
  // The fixture machine, with no markers at all, is no guest: the key is
  // left out of the host facts.
  std::string dir = testing::MakeTempDir("virt");
  // Both markers point at files that do not exist, so the result is the same when the test runs
  // inside a container.
  System s(SystemPaths{data("proc"), data("sys"), data("os-release"), dir + "/none", dir + "/none"});
  Result<VitalsHost> h = s.Host(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->virtualization, "");
  EXPECT_EQ(EncodeJson(*h).find("virtualization"), std::string::npos);
}

TEST(Pure, VolumesToShow) {
  // A Mac: the root takes the data volume's sizes, the data volume itself
  // and a read-only disk image are hidden, an external drive follows "/".
  std::vector<Volume> mac{
      {"/dev/disk3s3", "/Volumes/Backup", "apfs", "rw", 500, 100, 400},
      {"/dev/disk1s1", "/", "apfs", "ro", 50, 10, 40},
      {"/dev/disk1s5", "/System/Volumes/Data", "apfs", "rw", 1000, 600, 400},
      {"/dev/disk4s1", "/Volumes/Installer", "hfs", "ro", 10, 10, 0},
      {"devfs", "/dev", "devfs", "rw", 1, 1, 0},
  };
  EXPECT_EQ(EncodeJson(KeepDisks("darwin", mac)),
            R"([{"mount":"/","fs":"apfs","total":1000,"used":600,"free":400,"percent":60},)"
            R"({"mount":"/Volumes/Backup","fs":"apfs","total":500,"used":100,"free":400,"percent":20}])");

  // Some rows differ in one respect: a read-only root is shown but a read-only disc is not, and
  // "/runner" is shown while "/run/media/x" is not, so a bare prefix match on "/run" would fail
  // here.
  struct Case {
    std::string os;
    Volume v;
    bool shown;
  } cases[] = {
      {"linux", {"/dev/sda1", "/", "ext4", "ro", 1, 1, 0}, true},
      {"linux", {"/dev/sda2", "/home", "ext4", "rw", 1, 1, 0}, true},
      {"linux", {"/dev/sda3", "/boot/efi", "vfat", "rw", 1, 1, 0}, false},
      {"linux", {"/dev/sda4", "/runner", "ext4", "rw", 1, 1, 0}, true},
      {"linux", {"/dev/sda5", "/run/media/x", "ext4", "rw", 1, 1, 0}, false},
      {"linux", {"overlay", "/", "overlay", "rw", 1, 1, 0}, false},
      {"linux", {"/dev/sda6", "/data", "ext4", "rw", 0, 0, 0}, false},
      {"linux", {"/dev/sdb1", "/media/cd", "ext4", "ro", 1, 1, 0}, false},
      {"windows", {"C:", "C:\\", "ntfs", "rw", 1, 1, 0}, true},
      {"darwin", {"/dev/disk5", "/private/var/vm", "apfs", "rw", 1, 1, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keepDisk(c.os, c.v), c.shown) << c.os << " " << c.v.Mount;
  // The same device mounted twice is listed once.
  std::vector<Volume> twice{{"/dev/sda2", "/b", "ext4", "rw", 1, 1, 0},
                            {"/dev/sda2", "/a", "ext4", "rw", 1, 1, 0}};
  EXPECT_EQ(KeepDisks("linux", twice).size(), 1u);
}

TEST(Pure, NamesRatesSensorsAndBusy) {
  EXPECT_EQ(platformName("darwin", "15.3"), "macOS 15.3");
  EXPECT_EQ(platformName("debian", "12"), "Debian 12");
  EXPECT_EQ(platformName("", "12"), "");
  for (std::string_view n : {"utun3", "veth1", "br-abc", "docker0", "awdl0", "virbr0"})
    EXPECT_TRUE(SkippedInterface(n)) << n;
  EXPECT_FALSE(SkippedInterface("en0"));

  std::vector<NetCounter> cur;
  std::map<std::string, NetCounter> prev;
  for (int i = 0; i < 8; ++i) {
    std::string name = "en" + std::to_string(i);
    cur.push_back({name, static_cast<uint64_t>(100 * (i + 1)), 0});
    prev[name] = {name, 0, 0};
  }
  cur.push_back({"idle0", 0, 0});
  prev["idle0"] = {"idle0", 0, 0};
  // Over 2 seconds en0 to en7 received 100 to 800 bytes, so their rates run from 50 to 400. The
  // list stops at six, busiest first, but the total takes in all eight: 3600 / 2 = 1800.
  auto [list, total] = netRates(cur, prev, 2);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].name, "en7");
  EXPECT_EQ(list[0].in, 400);
  EXPECT_EQ(total.in, 1800);

  // Neither 0 nor 150 degrees is kept as a reading, so there is no hottest one.
  EXPECT_FALSE(hottest({{"a", 0}, {"b", 150}}));
  std::vector<VitalsSensor> many;
  for (int i = 0; i < 8; ++i) many.push_back({"s" + std::to_string(i), 40.04 + i});
  std::optional<VitalsTemps> t = hottest(many);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sensors.size(), 6u);
  EXPECT_EQ(t->max, 47);

  CPUTimes a{10, 0, 10, 80, 0, 0, 0, 0}, b{20, 0, 20, 150, 10, 0, 0, 0};
  // From a to b the columns grow by 100 in sum: 10 user, 10 system, 70 idle and 10 waiting for
  // disk. Waiting counts as idle, so 20 of 100 are busy.
  EXPECT_DOUBLE_EQ(busy(a, b), 20.0);
  // Times that run backwards give 0, not a negative share.
  EXPECT_EQ(busy(b, a), 0);
  EXPECT_EQ(ClampPercent(123), 100);
  EXPECT_EQ(Round1(-3), 0);
}

TEST(Pure, PmsetText) {
  std::optional<VitalsBattery> ac = parsePmset(testing::ReadFile(data("pmset-charging.txt")));
  ASSERT_TRUE(ac);
  EXPECT_EQ(EncodeJson(*ac), R"({"percent":100,"charging":true,"on_power":true})");
  std::optional<VitalsBattery> left = parsePmset(testing::ReadFile(data("pmset-remaining.txt")));
  ASSERT_TRUE(left);
  // False flags are left out of the JSON, so a battery in use shows neither charging nor on_power.
  EXPECT_EQ(EncodeJson(*left), R"({"percent":64,"minutes_left":155})");
  EXPECT_FALSE(parsePmset(testing::ReadFile(data("pmset-nobattery.txt"))));
}

}  // namespace
}  // namespace varnel::sysvitals
