#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/sysvitals/vitals.h"

namespace varnel::sysvitals {
namespace {

// A source whose figures the test sets between readings.
struct FakeSource : Source {
  VitalsHost host{"box", "linux", "Debian 12", "amd64", 0, "", "CPU", 4, 8, "6.1", "12"};
  CPUUse cpu{12.345, {10, 110}};
  std::optional<VitalsLoad> load = VitalsLoad{1.23, 5.68, 10};
  DiskTotals disk{1000, 2000};
  std::vector<Volume> volumes{{"/dev/sda1", "/", "ext4", "rw", 100, 40, 60},
                              {"proc", "/proc", "proc", "rw", 0, 0, 0}};
  std::vector<NetCounter> nets{{"eth0", 1000, 500}, {"lo", 10, 10}};
  std::vector<Process> procs;
  std::optional<VitalsBattery> battery;
  std::optional<VitalsDocker> docker;
  int battery_reads = 0, docker_reads = 0;
  bool fail_all = false;

  Result<std::optional<VitalsBattery>> Battery(const Context&) override {
    ++battery_reads;
    return battery;
  }
  Result<CPUUse> CPU(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return cpu;
  }
  Result<DiskTotals> DiskBytes(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return disk;
  }
  Result<std::vector<Volume>> Disks(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return volumes;
  }
  std::optional<VitalsDocker> Docker(const Context&) override {
    ++docker_reads;
    return docker;
  }
  Result<VitalsHost> Host(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return host;
  }
  Result<std::optional<VitalsLoad>> Load(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return load;
  }
  Result<VitalsMemory> Memory(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return VitalsMemory{1000, 250, 750, 25, 0, 0};
  }
  Result<std::vector<NetCounter>> Net(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return nets;
  }
  Result<std::vector<Process>> Processes(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return procs;
  }
  Result<std::vector<VitalsSensor>> Temps(const Context&) override {
    if (fail_all) return Fail(Error("no"));
    return std::vector<VitalsSensor>{{"cpu", 55.55}, {"nvme", 150}, {"gpu", 0}};
  }
  std::string User(const Context&, int32_t pid) override { return pid == 1 ? "root" : "me"; }
};

struct CollectorTest : ::testing::Test {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  FakeClock clock;
  Context ctx = Context::Background();
};

TEST_F(CollectorTest, FirstReadingHasNoRatesThenRatesOverTheTimeBetween) {
  Collector c(src, 0, false, clock);
  Vitals first = c.Read(ctx, {});
  EXPECT_FALSE(first.disk_io);
  EXPECT_TRUE(first.net.empty());
  EXPECT_FALSE(first.net_total);

  clock.Advance(seconds(2));
  src->disk = {3000, 1000};  // written fell: a disk went away
  src->nets = {{"eth0", 3000, 300}, {"lo", 999999, 99999}, {"wlan0", 5, 5}};
  Vitals second = c.Read(ctx, {});
  ASSERT_TRUE(second.disk_io);
  EXPECT_EQ(second.disk_io->in, 1000);
  EXPECT_EQ(second.disk_io->out, 0);
  ASSERT_EQ(second.net.size(), 1u);  // loopback and the new wlan0 are not listed
  EXPECT_EQ(second.net[0].name, "eth0");
  EXPECT_EQ(second.net[0].in, 1000);
  EXPECT_EQ(second.net[0].out, 0);
  EXPECT_EQ(second.net_total->in, 1000);
}

TEST_F(CollectorTest, FailingPartsAreLeftOutAndHostIsKeptOnceRead) {
  Collector c(src, 0, true, clock);
  src->fail_all = true;
  Vitals v = c.Read(ctx, {});
  EXPECT_EQ(EncodeJson(v.host), "{}");
  EXPECT_FALSE(v.load);
  EXPECT_TRUE(v.disks.empty());
  EXPECT_FALSE(v.temps);
  EXPECT_TRUE(v.headless);
  src->fail_all = false;
  clock.Advance(seconds(1));
  EXPECT_EQ(c.Read(ctx, {}).host.hostname, "box");
  src->host.hostname = "other";
  EXPECT_NE(c.ReadJson(ctx, {}).text.find(R"("host":{"hostname":"box",)"), std::string::npos);
}

TEST_F(CollectorTest, BatteryKeptThirtySecondsAndContainersFifteen) {
  Collector c(src, 0, false, clock);
  src->battery = VitalsBattery{50, true, true, 0};
  src->docker = VitalsDocker{"x", {}};
  for (int i = 0; i <= 30; ++i) {
    Vitals v = c.Read(ctx, {});
    ASSERT_TRUE(v.battery);
    ASSERT_TRUE(v.docker);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(src->battery_reads, 2);  // at 0 s and 30 s
  EXPECT_EQ(src->docker_reads, 3);   // at 0, 15 and 30 s
}

// pid 10 the program; 11 a terminal shell it started; 20 an agent with a
// child 21; 30 busy on two cores; 40 reused between readings; 50/51 a loop.
std::vector<Process> tree(double t) {
  return {{1, 0, "init", 1, 0, 10},
          {10, 1, "varnel", 100, 1 * t, 500},
          {11, 10, "zsh", 110, 0.5 * t, 50},
          {20, 10, "claude", 200, 1 * t, 400},
          {21, 20, "node", 210, 2 * t, 300},
          {30, 1, "cc1", 300, 2 * t, 90},
          {40, 1, "reused", static_cast<int64_t>(400 + t), 9 * t, 80},
          {50, 51, "a", 500, 0, 1},
          {51, 50, "b", 510, 0, 2}};
}

TEST_F(CollectorTest, ProcessSharesSessionsAndTheProgramsOwnUse) {
  Collector c(src, 10, false, clock);
  src->procs = tree(1);
  Vitals first = c.Read(ctx, {{"t-1", 20}, {"t-gone", 999}});
  // A first reading lists only the 8 largest, with no shares.
  ASSERT_EQ(first.processes.size(), 8u);
  EXPECT_EQ(first.processes[0].pid, 10);
  for (const VitalsProcess& p : first.processes) EXPECT_EQ(p.cpu, 0);

  clock.Advance(seconds(2));
  src->procs = tree(3);  // every counter moves by 2 s of its rate
  src->procs.push_back({60, 50, "loopchild", 600, 0, 3});
  for (int i = 0; i < 12; ++i) src->procs.push_back({100 + i, 1, "idle", 1000, 0, static_cast<uint64_t>(i)});
  Vitals v = c.Read(ctx, {{"t-1", 20}, {"t-gone", 999}});
  EXPECT_EQ(v.process_count, static_cast<int64_t>(src->procs.size()));
  ASSERT_LE(v.processes.size(), 16u);
  std::map<int32_t, int> seen;
  for (const VitalsProcess& p : v.processes) ++seen[p.pid];
  for (const auto& [pid, n] : seen) EXPECT_EQ(n, 1) << pid;
  // Busiest first: the agent's child and the two-core process, both at 200,
  // the larger first.
  EXPECT_EQ(v.processes[0].pid, 21);
  EXPECT_EQ(v.processes[1].pid, 30);
  EXPECT_EQ(v.processes[1].cpu, 200);
  for (const VitalsProcess& p : v.processes) {
    if (p.pid == 40) {
      EXPECT_EQ(p.cpu, 0) << "a reused pid inherits nothing";
    }
    if (p.pid == 1) {
      EXPECT_EQ(p.user, "root");
    }
  }
  ASSERT_EQ(v.sessions.size(), 1u);
  EXPECT_EQ(v.sessions[0].thread_id, "t-1");
  EXPECT_EQ(v.sessions[0].cpu, 300);
  EXPECT_EQ(v.sessions[0].rss, 700u);
  EXPECT_EQ(v.sessions[0].processes, 2);
  ASSERT_TRUE(v.varnel);
  EXPECT_EQ(v.varnel->processes, 2);  // itself and the shell, not the agent's tree
  EXPECT_EQ(v.varnel->cpu, 150);
  EXPECT_EQ(v.varnel->rss, 550u);
}

TEST(Walk, VisitsEachOnceThroughALoop) {
  std::map<int32_t, std::vector<int32_t>> kids{{1, {2, 1}}, {2, {3}}, {3, {1, 2}}};
  std::vector<int32_t> seen;
  walk(1, kids, [&](int32_t id) { seen.push_back(id); });
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CollectorTest, FullReadingMatchesTheGoldenText) {
  Collector c(src, 10, true, clock);
  src->load = VitalsLoad{Round2(1.234), Round2(5.678), Round2(9.999)};
  src->procs = {{10, 1, "varnel", 1, 1, 500}};
  src->battery = parsePmset(
      "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t80%; charging; 2:35 remaining present: true\n");
  src->docker = VitalsDocker{"", {{"0123456789ab", "web", "nginx", "running", "Up 2 hours", 1.5, 100, 0}}};
  (void)c.Read(ctx, {});
  clock.Advance(milliseconds(500));
  src->procs = {{10, 1, "varnel", 1, 1.25, 500}};
  src->disk = {1500, 2000};
  src->nets = {{"eth0", 1500, 600}, {"utun0", 1, 1}};
  Vitals v = c.Read(ctx, {});
  v.at = WallTime(std::chrono::seconds(1798000000)) + std::chrono::nanoseconds(123456789);
  v.every = 60000000000;
  v.varnel_trash = 4096;
  EXPECT_EQ(
      EncodeJson(v),
      R"({"at":"2026-12-23T04:26:40.123456789Z","every":60000000000,"headless":true,)"
      R"("host":{"hostname":"box","os":"linux","platform":"Debian 12","arch":"amd64","cpu_model":"CPU",)"
      R"("cpu_physical":4,"cpu_logical":8,"kernel_version":"6.1","platform_version":"12"},)"
      R"("cpu":{"percent":12.3,"cores":[10,100]},"load":{"one":1.23,"five":5.68,"fifteen":10},)"
      R"("memory":{"total":1000,"used":250,"available":750,"percent":25},)"
      R"("disks":[{"mount":"/","fs":"ext4","total":100,"used":40,"free":60,"percent":40}],)"
      R"("disk_io":{"in":1000,"out":0},"net":[{"name":"eth0","in":1000,"out":200}],)"
      R"("net_total":{"in":1000,"out":200},"battery":{"percent":80,"charging":true,"on_power":true,)"
      R"("minutes_left":155},"temps":{"max":55.6,"sensors":[{"name":"cpu","celsius":55.6}]},)"
      R"("processes":[{"pid":10,"name":"varnel","user":"me","cpu":50,"rss":500}],"process_count":1,)"
      R"("varnel":{"cpu":50,"rss":500,"processes":1},"varnel_trash":4096,)"
      R"("docker":{"containers":[{"id":"0123456789ab","name":"web","image":"nginx","state":"running",)"
      R"("status":"Up 2 hours","cpu":1.5,"mem":100}]}})");

  // An empty trash sends no key at all, not a 0.
  v.varnel_trash = 0;
  std::string empty = EncodeJson(v);
  EXPECT_EQ(empty.find("varnel_trash"), std::string::npos);
  EXPECT_NE(empty.find(R"("processes":1},"docker":)"), std::string::npos);
}

}  // namespace
}  // namespace varnel::sysvitals
