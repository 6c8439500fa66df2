// The Antigravity adapter against a fake `agy` and a release served on
// loopback with test pins, both speaking ACP through the SDK test agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/base/json.h"
#include "testing/files_peer.h"
#include "testing/support.h"

namespace varnel::agent::antigravity {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// exec puts node in the shell's place, so the process the adapter started is the agent itself and
// holds its pipes. The single quotes keep paths with blanks whole.
std::string agentLine() {
  return "exec node '" + testing::SourceDir() + "/testing/peers/acp_agent.mjs' '" + testing::NodeModules() +
         "'\n";
}

// Writes an executable shell script, with its parent folders, and gives back its path so that a
// call can stand where a path is needed. Without the mode 0755 the file couldn't be started.
std::string script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A fake `agy`: its version, its model list, and `agy acp` as the SDK agent
// after it wrote its environment to $AGY_ENV_DUMP.
std::string fakeAgy(const std::string& dir) {
  // The version has blanks around it to be trimmed. Two of the five model lines, "bad id" and
  // "notab", must be skipped by the probe. $AGY_ENV_DUMP is expanded by the script when it runs,
  // so the test chooses the file through the environment.
  return script(dir + "/agy",
                "case \"$1\" in\n"
                "  --version) echo ' 1.2.3 ';;\n"
                "  models) printf 'gem-pro\\tGemini Pro\\nbad id\\tX\\nnotab\\n"
                "gem-pro-high\\tGemini Pro (High)\\ngem-pro-low\\tGemini Pro (Low)\\n';;\n"
                "  acp) env > \"$AGY_ENV_DUMP\"; " +
                    agentLine() + ";;\nesac\n");
}

// Reads the output of `env` back into a map. A name that is listed twice keeps its last value.
std::map<std::string, std::string> envOf(const std::string& dump) {
  std::map<std::string, std::string> out;
  std::istringstream in(testing::ReadFile(dump));
  for (std::string l; std::getline(in, l);) {
    // The first "=" splits the line, so a value may contain more of them. A line without one is
    // passed over.
    size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Gives, in order, the requests with this method that the agent logged as received. The log holds
// other lines too, and replies carry no method, so both are passed over.
std::vector<boost::json::value> sent(const std::string& log, const std::string& method) {
  std::vector<boost::json::value> out;
  std::istringstream in(testing::ReadFile(log));
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("IN ")) continue;
    // Three characters is the length of the "IN " mark; the rest of the line is the message.
    auto v = ParseJson(l.substr(3));
    if (v && v->is_object() && v->get_object().contains("method") && v->at("method") == method.c_str())
      out.push_back(*v);
  }
  return out;
}

// The peer needs both modules: the SDK speaks the protocol and ajv checks messages against a
// schema. Tests that start an agent are skipped without them.
bool haveSDK() {
  return testing::HaveNodeModule("@agentclientprotocol/sdk") && testing::HaveNodeModule("ajv");
}

// A release pinned in the settings needs every part, an https address and
// a whole digest; it takes this platform's file names.
TEST(Pinned, TakesOnlyAWholeRelease) {
  const std::string digest(64, 'c');
  // The three sizes differ, so the checks below would notice an executable and a harness that had
  // been swapped.
  auto pinned = Pinned("1.4.5", "https://dl.example/a.zip", digest, 100, 60, 30);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->Executable.Name, "agy_acp_server.par");
  EXPECT_EQ(pinned->Executable.Size, 60);
  EXPECT_EQ(pinned->Harness.Name, "localharness_external");
  EXPECT_EQ(pinned->Harness.Size, 30);
  EXPECT_EQ(pinned->Size, 100);
  Runner r;
  r.Release = *pinned;
  // A release set on the Runner is the one release() gives, ahead of the built-in table.
  EXPECT_EQ(r.release()->SHA256, digest);
  struct Case {
    Result<Release> got;
    std::string error;
  };
  // Each row spoils one part of the good call above. The digest in capitals is refused here,
  // unlike in the ACP registry: a release's digest doubles as its id and its folder name, so it
  // has a single spelling.
  for (const Case& c : std::vector<Case>{
           {Pinned("", "https://dl.example/a.zip", digest, 100, 60, 30), "has no version"},
           {Pinned("1.4.5", "http://dl.example/a.zip", digest, 100, 60, 30), "needs an https address"},
           {Pinned("1.4.5", "https://dl.example/a.zip", std::string(64, 'C'), 100, 60, 30),
            "needs a digest of 64 lower-case hexadecimal digits"},
           {Pinned("1.4.5", "https://dl.example/a.zip", digest, 100, 0, 30), "needs its three sizes"},
       }) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), "antigravity: the pinned release " + c.error);
  }
}

// Covers the small rules that turn settings into what Antigravity is given: the mode, the version
// range of the workflow skill and the environment.
TEST(Modes, MapOntoWhatAntigravityOffers) {
  struct Case {
    std::string mode;
    std::vector<std::string> offered;
    std::string id;
    bool all;
  };
  // An empty list means the agent said nothing about its modes, so the first candidate is taken
  // unchecked, as with "auto" for full. If there is a list, only what is in it counts: auto with
  // just "default" offered falls back to "default".
  const std::vector<Case> cases = {
      {"full", {"default", "auto_edit", "yolo"}, "yolo", false},
      {"full", {"default", "auto_edit"}, "auto_edit", true},
      {"full", {}, "auto", true},
      {"ask", {"plan"}, "default", false},
      {"auto", {"default"}, "default", false},
      {"plan", {}, "plan", false},
      {"accept_edits", {}, "accept-edits", false},
      {"accept_edits", {"auto_edit", "default"}, "auto_edit", false},
  };
  for (const auto& c : cases) {
    auto got = modeFor(c.mode, c.offered);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.id) << c.mode;
    EXPECT_EQ(got->allow_all, c.all) << c.mode;
  }
  EXPECT_EQ(modeFor("x", {}).error().message(), "antigravity: unknown mode \"x\"");
  // 1.4.1 and 1.5.0 lie just outside the range, "1.4" lacks its third number and "1.4.2x" has
  // something after it.
  for (const char* v : {"1.4.1", "1.5.0", "1.4", "1.4.2x"}) EXPECT_FALSE(writesWorkflowSkill(v)) << v;
  for (const char* v : {"1.4.2", "1.4.5"}) EXPECT_TRUE(writesWorkflowSkill(v)) << v;
  // What isn't on the list keeps its place, and the new BROWSER comes last in place of the old
  // one.
  EXPECT_THAT(withoutBrowser({"GEMINI_API_KEY=k", "GOOGLE_API_KEY=k", "PATH=/bin", "BROWSER=open"}),
              ::testing::ElementsAre("PATH=/bin", "BROWSER=/usr/bin/true"));
  EXPECT_EQ(kSettings.size(), 35u);
}

// Goes through the places an install can come from with one Runner whose fields change along the
// way, so the order of the steps matters.
TEST(Find, ShapesOnTheDevice) {
  const std::string root = testing::MakeTempDir("ag");
  Runner r;
  r.Tools = root + "/tools";
  r.T3 = root + "/t3";
  // An empty list isn't the same as an unset one: it says to look nowhere besides PATH, which
  // keeps an agy on the test machine from being found.
  r.CLIPlaces = std::vector<std::string>{};
  EXPECT_TRUE(r.Find("", {"PATH=/nowhere"}).error().Is(kErrNotInstalled));

  const std::string bin = root + "/bin";
  fakeAgy(bin);
  auto cli = r.Find("", {"PATH=" + bin});
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->Source, "cli");
  EXPECT_TRUE(cli->CLI());
  // The program is still on PATH, but NoPath takes PATH out of the search. The next step finds the
  // same file again through CLIPlaces.
  r.NoPath = true;
  EXPECT_FALSE(r.Find("", {"PATH=" + bin}));
  r.CLIPlaces = std::vector<std::string>{bin + "/agy"};
  EXPECT_EQ(r.Find("", {})->Source, "cli");

  // A program given by its path is used although NoPath is still set. Its name is recognised in
  // any case and with a Windows extension.
  for (const char* name : {"agy.EXE", "Antigravity.cmd"}) {
    auto b = r.Find(script(root + "/b/" + name, "exit 0\n"), {});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Source, "binary");
    EXPECT_TRUE(b->CLI());
  }
  // A server program is of no use without its harness. The error names the missing file and isn't
  // the "not installed" one, so Start would not answer it with a download.
  const std::string server = script(root + "/s/agy_acp_server.par", "exit 0\n");
  EXPECT_EQ(r.Find(server, {}).error().message(),
            "antigravity: " + server + " needs its localharness_external beside it");
  // With the harness beside it the same path is accepted, and the install is no longer the
  // command-line kind.
  script(root + "/s/localharness_external", "exit 0\n");
  auto s = r.Find(server, {});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->CLI());
}

// Serves made-up releases over loopback and gives each test its own root folder, which holds the
// served files, the downloads, the profile and the agent's log.
class Download : public ::testing::Test {
 protected:
  void TearDown() override {
    // What the adapter sent validates against the protocol's schema.
    if (fs::exists(log_)) {
      EXPECT_THAT(testing::ReadFile(log_), Not(HasSubstr("SCHEMA")));
    }
  }
  void SetUp() override {
    root_ = testing::MakeTempDir("dl");
    served_ = root_ + "/served";
    fs::create_directories(served_);
    peer_ = std::make_unique<testing::FilesPeer>(served_);
    // Only the path is chosen here; a test hands it to the agent as ACP_LOG.
    log_ = root_ + "/frames.log";
  }

  // Serves a release zip of a server that runs the SDK agent, and pins it.
  Release serve(const std::string& version, std::vector<testing::Entry> extra = {},
                const std::string& harness = "#!/bin/sh\nexit 0\n") {
    // The version stands in the script as a comment, so releases of two versions differ in their
    // bytes and therefore in their digests. The script writes out its environment before it
    // becomes the agent.
    const std::string server = "#!/bin/sh\n# " + version + "\nenv > \"$AGY_ENV_DUMP\"\n" + agentLine();
    std::vector<testing::Entry> entries = {testing::File("agy_acp_server.par", server, 0755),
                                           testing::File("localharness_external", harness, 0755)};
    // An extra entry makes the archive hold more than its two programs, which a download has to
    // refuse.
    entries.insert(entries.end(), extra.begin(), extra.end());
    const std::string name = "agy-" + version + ".zip";
    testing::WriteArchive(served_ + "/" + name, entries, "zip");
    // Size and digest are measured on the finished zip, so the pin fits what the peer sends. A
    // test that wants a bad release changes a copy afterwards.
    const std::string bytes = testing::ReadFile(served_ + "/" + name);
    acpregistry::Sha256 sum;
    sum.Add(bytes);
    return Release{.Version = version,
                   .URL = peer_->URL("/" + name),
                   .SHA256 = sum.Hex(),
                   .Size = static_cast<std::int64_t>(bytes.size()),
                   .Executable = {"agy_acp_server.par", static_cast<std::int64_t>(server.size())},
                   .Harness = {"localharness_external", static_cast<std::int64_t>(harness.size())}};
  }

  // Every place the Runner looks in is inside root_ or switched off, so an Antigravity on the test
  // machine can't be found by mistake.
  Runner runner(const Release& rel, const std::string& tools = "/tools") {
    Runner r;
    r.Tools = root_ + tools;
    r.T3 = root_ + "/t3";
    r.Profile = root_ + "/profile";
    r.NoPath = true;
    r.CLIPlaces = std::vector<std::string>{};
    r.Release = rel;
    return r;
  }

  // The folder of this platform's downloads. It holds active.json and, under versions, one folder
  // for each release, named by its digest.
  std::string D() const { return root_ + "/tools/" + Platform(); }

  // The names come in no fixed order, which is enough for counting them or finding none. The
  // folder has to exist, or the iterator throws.
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(D() + "/versions"))
      out.push_back(e.path().filename().string());
    return out;
  }

  std::string root_, served_, log_;
  std::unique_ptr<testing::FilesPeer> peer_;
};

// Follows one release from an empty folder to a running session, then removes the active record
// and downloads again.
TEST_F(Download, ADownloadedServerStartsWithItsProfile) {
  if (!haveSDK()) GTEST_SKIP() << "the ACP SDK test peer is not installed (make npm)";
  Release rel = serve("1.4.5");
  Runner r = runner(rel);
  // Nothing is on disk yet but a release is pinned, so the probe offers the download.
  EXPECT_EQ(r.Probe(Context::Background(), "", {}).prepare, "download");
  std::vector<std::string> said;
  StartOptions o;
  o.dir = root_;
  o.mode = "full";
  o.progress = [&](const std::string& l) { said.push_back(l); };
  o.add_dirs = {"/extra"};
  o.append_system_prompt = "Be brief.";
  // GEMINI_API_KEY is there to be taken out. The dump and log variables aren't on the filter's
  // list and get through to the agent, and PATH lets its script find node.
  o.env = EnvList{"PATH=" + std::string(std::getenv("PATH")), "AGY_ENV_DUMP=" + root_ + "/env",
                  "ACP_LOG=" + log_, "GEMINI_API_KEY=leak", "TMPDIR=/tmp"};
  // TMPDIR has three sources in this test: the inherited one, the profile's own, and this one,
  // which has to win.
  o.extra_env = {{"TMPDIR", root_ + "/mine"}};
  auto s = r.Start(Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(said, (std::vector<std::string>{"Downloading Antigravity 1.4.5 (0 MB)…", "Unpacking Antigravity…",
                                            "Antigravity 1.4.5 is installed."}));
  // The record names the release by its digest and not by its version.
  EXPECT_EQ(testing::ReadFile(D() + "/active.json"), R"({"releaseId":")" + rel.SHA256 + R"("})");
  EXPECT_EQ(testing::ReadFile(root_ + "/profile/antigravity-acp/settings.json"), kSettings);
  // The agent's process writes this file, so the test waits for it before reading it.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(root_ + "/env"); }));
  (void)(*s)->Close();
  auto env = envOf(root_ + "/env");
  EXPECT_FALSE(env.contains("GEMINI_API_KEY"));
  EXPECT_EQ(env["GEMINI_HOME"], root_ + "/profile");
  EXPECT_EQ(env["AGY_ACP_FORCE_FILE_STORAGE"], "1");
  EXPECT_EQ(env["ANTIGRAVITY_HARNESS_PATH"], D() + "/versions/" + rel.SHA256 + "/localharness_external");
  EXPECT_EQ(env["TMPDIR"], root_ + "/mine");  // the session's own variable wins
  EXPECT_EQ(env["BROWSER"], "/usr/bin/true");
  auto auth = sent(log_, "authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("params").at("methodId"), "oauth-personal");
  auto created = sent(log_, "session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(WriteJson(created[0].at("params").at("additionalDirectories")), R"(["/extra"])");
  // Version 1.4.5 is the last one that gets disabledTools, so both entries appear, in the order
  // Start adds them.
  EXPECT_EQ(WriteJson(created[0].at("params").at("_meta")),
            R"({"antigravity":{"systemPrompt":{"append":"Be brief."},"disabledTools":["run_workflow"]}})");

  // Already on disk: only a new active record, no download lines.
  fs::remove(D() + "/active.json");
  std::vector<std::string> again;
  auto [in, st] = r.Download(Context::Background(), [&](const std::string& l) { again.push_back(l); });
  ASSERT_TRUE(st);
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(fs::exists(D() + "/active.json"));
  auto probe = r.Probe(Context::Background(), "", {});
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.version, "1.4.5");
  // Installed, but the profile holds no token file, so signing in is the next step.
  EXPECT_EQ(probe.prepare, "sign_in");
}

// Three pins share one tools folder: 1.4.4 is installed, a broken 1.4.5 must leave it in use, and
// a good 1.4.5 must take over.
TEST_F(Download, AnOlderDownloadIsReplacedAndServesWhenTheNewOneFails) {
  if (!haveSDK()) GTEST_SKIP() << "the ACP SDK test peer is not installed (make npm)";
  Release old = serve("1.4.4");
  ASSERT_TRUE(runner(old).Download(Context::Background(), nullptr).second);
  StartOptions o;
  o.dir = root_;
  o.mode = "ask";
  o.env = EnvList{"PATH=" + std::string(std::getenv("PATH")), "AGY_ENV_DUMP=" + root_ + "/env",
                  "ACP_LOG=" + log_};

  Release broken = serve("1.4.5");
  // The pinned version differs from the installed one, so Start does try the download. The digest
  // can't match, and Start goes on with what it had found.
  broken.SHA256 = std::string(64, 'b');
  auto kept = runner(broken).Start(Context::Background(), o);
  ASSERT_TRUE(kept) << kept.error().message();
  (void)(*kept)->Close();
  // The harness path contains the release's digest, so it shows which release really ran.
  EXPECT_THAT(envOf(root_ + "/env")["ANTIGRAVITY_HARNESS_PATH"], HasSubstr(old.SHA256));

  // The same version is served again, this time with its true digest.
  Release fresh = serve("1.4.5");
  auto replaced = runner(fresh).Start(Context::Background(), o);
  ASSERT_TRUE(replaced) << replaced.error().message();
  (void)(*replaced)->Close();
  EXPECT_THAT(envOf(root_ + "/env")["ANTIGRAVITY_HARNESS_PATH"], HasSubstr(fresh.SHA256));
  EXPECT_EQ(versions().size(), 2u);  // the old release stays on disk
}

// Each release is wrong in one way and must be refused with its own sentence. All of them use the
// same tools folder, so anything left behind would show in a later round as well.
TEST_F(Download, BadReleasesLeaveNothingBehind) {
  Release good = serve("1.4.5");
  Release wrongDigest = good;
  // The size is still right, so only the digest can refuse this one.
  wrongDigest.SHA256 = std::string(64, 'a');
  Release wrongSize = good;
  // The server sends one byte less than the pin says.
  wrongSize.Size = good.Size + 1;
  Release third = serve("1.4.4", {testing::File("extra", "x")});
  Release badEntry = serve("1.4.3");
  // The archive's own size and digest are right here. Only the size of one entry is off by a byte,
  // which can't be seen before the archive is opened.
  badEntry.Harness.Size += 1;
  struct Case {
    Release rel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {wrongDigest, "The Antigravity download failed its size or SHA-256 check: nothing was installed."},
      {wrongSize,
       "The Antigravity download is not the size of the release Varnel expects: nothing was installed."},
      {third,
       "The Antigravity download holds something other than its server and harness: nothing was installed."},
      {badEntry,
       "The Antigravity download holds something other than its server and harness: nothing was installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [in, st] = runner(c.rel).Download(Context::Background(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The versions folder itself may stay, but no release folder may be in it.
    EXPECT_THAT(versions(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(D() + "/active.json"));
  }
  // A record naming an id in capitals counts as nothing installed.
  ASSERT_TRUE(runner(good).Download(Context::Background(), nullptr).second);
  std::string upper = good.SHA256;
  // On a disk that ignores case this id would still lead to the unpacked folder, so the spelling
  // in the record has to be refused by itself.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  testing::WriteFile(D() + "/active.json", R"({"releaseId":")" + upper + R"("})");
  Runner plain = runner(good);
  // The test's own pin is cleared, and the release on disk still must not be found through the
  // altered record.
  plain.Release.reset();
  EXPECT_TRUE(plain.Find("", {}).error().Is(kErrNotInstalled));
}

// A clock that moves on by `step` each time it is read.
class TickingClock : public Clock {
 public:
  explicit TickingClock(Duration step) : step_(step) {}
  MonoTime Now() const override {
    // Time passes only by being read, so the result depends on how often the code looks and not on
    // how fast the machine is. With a step of zero the clock stands still.
    fake_.Advance(step_);
    return fake_.Now();
  }
  WallTime Wall() const override { return fake_.Wall(); }
  // Timers run on the same fake clock, so readings bring their deadlines nearer too. At 1.5
  // seconds a reading, 45 minutes are used up after 1800 readings.
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override {
    return fake_.AfterFunc(d, std::move(fn));
  }

 private:
  // Now is const in the interface but has to move the clock, hence mutable.
  mutable FakeClock fake_;
  Duration step_;
};

std::vector<std::string> percents(const std::vector<std::string>& said) {
  std::vector<std::string> out;
  for (const auto& l : said) {
    // The ellipsis takes three bytes in UTF-8 and the blank one, which makes the 4. "Downloading
    // Antigravity… 10% of 3 MB" becomes "10% of 3 MB". The opening line has its version in that
    // place and doesn't match.
    if (l.starts_with("Downloading Antigravity… ")) out.push_back(l.substr(l.find("… ") + 4));
  }
  return out;
}

TEST_F(Download, ALargeReleaseStreamsWithALineForEachTensAtMostOnceASecond) {
  // Some 3 MiB of harness: the body comes in many pieces of at most 16 KiB.
  Release rel = serve("1.4.5", {}, testing::Noise(3 << 20));
  // Three MiB are 3145728 bytes. The division rounds down, so an archive even slightly smaller
  // would be announced as 2 MB and upset the lines below.
  ASSERT_EQ(rel.Size / 1048576, 3);
  struct Case {
    Duration step;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // More than a second between pieces: a line at each new tens digit.
      {milliseconds(1500),
       {"10% of 3 MB", "20% of 3 MB", "30% of 3 MB", "40% of 3 MB", "50% of 3 MB", "60% of 3 MB",
        "70% of 3 MB", "80% of 3 MB", "90% of 3 MB", "100% of 3 MB"}},
      // All within the first second, here behind two redirects: none.
      {Duration::zero(), {}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    TickingClock clock(cases[i].step);
    Release asked = rel;
    // The last part of the address starts with its slash, so this becomes "/hop/2/agy-1.4.5.zip".
    if (i == 1) asked.URL = peer_->URL("/hop/2" + rel.URL.substr(rel.URL.rfind('/')));
    // Each round has its own tools folder. In a shared one the second round would find the release
    // on disk and say nothing.
    Runner r = runner(asked, "/tools" + std::to_string(i));
    r.clock = &clock;
    std::vector<std::string> said;
    auto [in, st] = r.Download(Context::Background(), [&](const std::string& l) { said.push_back(l); });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(percents(said), cases[i].lines);
    EXPECT_EQ(said.front(), "Downloading Antigravity 1.4.5 (3 MB)…");
    EXPECT_EQ(said.back(), "Antigravity 1.4.5 is installed.");
    // The unpacked harness has its full length, so no piece of the stream was lost.
    EXPECT_EQ(fs::file_size(in->Harness), 3u << 20);
  }
}

// A broken connection and a silent one have to end alike: with an error, no version folder and no
// active record.
TEST_F(Download, ACutOrStalledBodyLeavesNothingBehind) {
  Release rel = serve("1.4.5", {}, testing::Noise(1 << 20));
  // The name keeps its leading slash, so it can be put straight after "/cut" or "/stall".
  const std::string name = rel.URL.substr(rel.URL.rfind('/'));
  Release cut = rel;
  cut.URL = peer_->URL("/cut" + name);
  auto [none, st] = runner(cut).Download(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("Antigravity could not be downloaded: "));
  EXPECT_THAT(versions(), ::testing::IsEmpty());

  // A body that stops coming ends with the fetch's 45 minutes.
  Release stall = rel;
  stall.URL = peer_->URL("/stall" + name);
  // This clock moves only when told to, so the 45 minutes pass at once and a slow machine can't
  // end the fetch early.
  FakeClock clock;
  Runner r = runner(stall);
  r.clock = &clock;
  Status stalled;
  // Download blocks until the deadline, so it runs beside the test. `stalled` is written on that
  // thread and must not be read before join.
  std::thread fetching([&] { stalled = r.Download(Context::Background(), nullptr).second; });
  // Tells whether some of the archive is on disk. The fetch makes and removes these folders
  // meanwhile, so errors are taken as codes and not thrown.
  auto partial = [&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(D() + "/versions", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code size;
      // On an error file_size gives the largest number there is, which is more than 0 too; the
      // error code has to be looked at as well.
      if (fs::file_size(it->path() / "download.zip", size) > 0 && !size) return true;
    }
    return false;
  };
  // Bytes on disk show that the fetch is under way. Moving the clock before that could pass the
  // time before the deadline was even set.
  ASSERT_TRUE(testing::WaitUntil(partial));
  // At 44 minutes and 59 seconds the partial file must still be there; the next second reaches the
  // limit.
  clock.Advance(minutes(45) - seconds(1));
  EXPECT_TRUE(partial());  // not yet
  clock.Advance(seconds(1));
  fetching.join();
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().message(), ::testing::StartsWith("Antigravity could not be downloaded: "));
  EXPECT_THAT(versions(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(D() + "/active.json"));
}

// Runs the person's own program instead of a download, first in a session and then through a
// probe, with the login gate open and then closed.
TEST_F(Download, TheCLIStartsAsAgyAcpAndProbesItsModels) {
  if (!haveSDK()) GTEST_SKIP() << "the ACP SDK test peer is not installed (make npm)";
  const std::string bin = root_ + "/bin";
  fakeAgy(bin);
  // NoPath stays false here, since the fake program is to be found on the PATH that o.env carries.
  Runner r;
  r.CLIPlaces = std::vector<std::string>{};
  r.Keychain = [] { return logins::Presence{.known = true, .present = true}; };
  // The gate gets its own way of reading variables, so the test's answer doesn't depend on the
  // real environment.
  r.Logins = logins::Gate::New({.getenv = [](const std::string& n) {
    return n == "VARNEL_READ_LOGINS" ? std::string("1") : std::string();
  }});
  StartOptions o;
  o.dir = root_;
  o.mode = "ask";
  // An argument with its value attached has to be refused just like the bare "--uid".
  o.extra_args = {"--uid=7"};
  o.env =
      EnvList{"PATH=" + bin + ":" + std::getenv("PATH"), "AGY_ENV_DUMP=" + root_ + "/env", "ACP_LOG=" + log_};
  auto refused = r.Start(Context::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "antigravity: Varnel sets --uid itself");
  o.extra_args.clear();
  auto s = r.Start(Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  (void)(*s)->Close();
  // The command-line program signs in by itself, so no authenticate request may be sent.
  EXPECT_TRUE(sent(log_, "authenticate").empty());
  // No system prompt was given and no tool is switched off for this kind of install, so the field
  // must be missing and not empty.
  EXPECT_FALSE(sent(log_, "session/new")[0].at("params").as_object().contains("_meta"));

  link::Agent a = r.Probe(Context::Background(), "", *o.env);
  EXPECT_TRUE(a.installed);
  EXPECT_TRUE(a.signed_in);
  EXPECT_EQ(a.version, "1.2.3");
  // Of the five lines the fake prints, two are skipped and the other three fold into gem-pro with
  // its low and high efforts. With the Default entry in front that makes two.
  ASSERT_EQ(a.models.size(), 2u);
  EXPECT_EQ(a.models[0].label, "Default");
  EXPECT_EQ(a.models[1].value, "gem-pro");
  EXPECT_EQ(a.models[1].efforts, (std::vector<std::string>{"low", "high"}));

  // A copy keeps everything but the two fields changed below, so only the gate can explain a
  // different result.
  Runner closed = r;
  closed.Logins = logins::Gate::New({.getenv = [](const std::string& n) {
    return n == "VARNEL_READ_LOGINS" ? std::string("0") : std::string();
  }});
  // A closed gate means the keychain isn't even asked, so a call is itself the failure, whatever
  // it returns.
  closed.Keychain = [] {
    ADD_FAILURE() << "the keychain was asked behind a closed gate";
    return logins::Presence{};
  };
  link::Agent c = closed.Probe(Context::Background(), "", *o.env);
  // Unasked, the agent counts as signed in, and `unchecked` tells the reader that this was
  // assumed.
  EXPECT_TRUE(c.signed_in);
  EXPECT_TRUE(c.unchecked);
}

}  // namespace
}  // namespace varnel::agent::antigravity
