// Installs and updates of agent programs, with stand-in curl, npm, pnpm,
// bun, brew and install commands on the agents' PATH: no maker's script is
// ever fetched and no real package manager runs.
#include "internal/accounts/installs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "internal/accounts/fakes_test.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kMachine = "Ada's Mac";

class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical because tests compare it with answered program paths, and the
    // temporary folder may itself be reached through a link.
    home_ = fs::canonical(testing::MakeTempDir("home")).string();
    bin_ = testing::MakeTempDir("bin");
    tools_ = testing::MakeTempDir("tools");
    log_file_ = bin_ + "/runs";
    // Every curl the tests reach is this one: it prints the script it was
    // given to print, and never fetches anything.
    script(bin_ + "/curl", "echo \"$@\" > '" + bin_ + "/curl.args'\ncat '" + bin_ + "/served.sh'\n");
    // A test that reaches curl without setting up a script gets a failing one, so the mistake
    // shows as an installer failure.
    testing::WriteFile(bin_ + "/served.sh", "echo 'no script was set up' >&2; exit 1\n");
  }
  void TearDown() override {
    for (const std::string& dir : {home_, bin_, tools_}) fs::remove_all(dir);
  }

  InstallParts parts() {
    InstallParts p;
    p.book = std::make_shared<AccountBook>(
        AccountSetup{.Name = std::string(kMachine), .Home = home_, .Env = env()});
    p.machine = kMachine;
    p.registry.Tools = tools_;
    p.log = log_;
    return p;
  }
  EnvList env() const { return {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_}; }

  // Fills the record that belongs to the kind. An empty sub sets neither, which is how the tests
  // send a request without its record.
  static Response ask(Handlers& h, const std::string& kind, const std::string& sub,
                      const Context& ctx = Context::Background()) {
    link::Request req;
    req.kind = kind;
    if (!sub.empty()) (kind == "provider_install" ? req.install : req.update) = RawJson{sub};
    Frame f;
    return h[kind](ctx, Ask{.frame = f, .req = req});
  }
  // Uses EXPECT and not ASSERT because a function that returns a value cannot stop the test. When
  // decoding fails, an empty record comes back and the caller's comparisons fail in turn.
  template <typename T>
  static T answer(const Response& r) {
    EXPECT_EQ(r.error, "");
    Result<T> got = DecodeJson<T>(r.data.text);
    EXPECT_TRUE(got) << r.data.text;
    return got ? *got : T{};
  }
  // The words of the commands that ran, one entry per logged line. A missing log means that
  // nothing ran. Every line must end in a newline, as echo writes it, for the walk to move on.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string text = fs::exists(log_file_) ? testing::ReadFile(log_file_) : "";
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  std::string home_, bin_, tools_, log_file_;
  std::shared_ptr<Logger> log_ = Logger::Memory();
};

TEST_F(Installs, TheMakersLinesFetchOverHttpsOnlyFromTheSettings) {
  const MakerScripts d = DefaultMakerScripts();
  EXPECT_EQ(nativeInstallLine("claude", d),
            "curl --proto '=https' --proto-redir '=https' -fsSL '" + d.claude + ".sh' | bash");
  EXPECT_EQ(nativeInstallLine("codex", d), "curl --proto '=https' --proto-redir '=https' -fsSL '" + d.codex +
                                               ".sh' | CODEX_NON_INTERACTIVE=1 sh");
  EXPECT_EQ(nativeInstallLine("antigravity", d),
            "curl --proto '=https' --proto-redir '=https' -fsSL '" + d.antigravity + ".sh' | bash");
  // A provider without a row in the table of natives has no line at all.
  EXPECT_EQ(nativeInstallLine("gemini", d), "");

  // Only plain https addresses are taken: one that is not, or that could
  // leave its quotes, keeps the maker's.
  bool refused = false;
  // The three addresses stand for claude, codex and antigravity in that order. The second is not
  // https, and the third holds a quote that would end the quoted part of the shell line, so both
  // fall back to the current values.
  MakerScripts s = CheckedMakerScripts(
      d, {"https://mirror.test/claude", "http://mirror.test/codex", "https://mirror.test/a'; rm -rf ~; '"},
      &refused);
  EXPECT_TRUE(refused);
  EXPECT_EQ(s.claude, "https://mirror.test/claude");
  EXPECT_EQ(s.codex, d.codex);
  EXPECT_EQ(s.antigravity, d.antigravity);
  // Here the mirror is the current value and the maker's the wanted one, so the result shows that
  // a good address replaces what was set. The flag still holds true from the call before, so the
  // false below shows that it is written when nothing is refused too.
  EXPECT_EQ(CheckedMakerScripts(s, d, &refused).claude, d.claude);
  EXPECT_FALSE(refused);
}

TEST_F(Installs, AClaudeInLocalBinIsFoundAndNothingRuns) {
  const std::string claude = script(home_ + "/.local/bin/claude", "echo '2.1.3 (Claude Code)'\n");
  InstallParts p = parts();
  // The hook would leave a line in the log if it were asked and its command run; the empty log
  // below shows that finding the program ended the request first.
  p.install_command = [this](const std::string&) {
    return std::vector<std::string>{script(bin_ + "/install", "echo ran >> '" + log_file_ + "'\n")};
  };
  Handlers h = installHandlers(std::move(p));
  auto got = answer<ProviderInstalled>(ask(h, "provider_install", R"({"provider":"claude"})"));
  EXPECT_EQ(got.version, "2.1.3");
  EXPECT_EQ(got.command, claude);
  EXPECT_EQ(got.output, "Claude Code is installed already.");
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(bin_ + "/curl.args"));

  // The hub's runtime for the default login names the program looked for.
  const std::string own = script(home_ + "/tools/claude", "echo 2.2.0\n");
  InstallParts q = parts();
  // The program in ~/.local/bin is still there and tells 2.1.3, so the answer 2.2.0 can come only
  // from the runtime's binary, whose "~/" must have been expanded.
  q.book->setRuntimes({ProviderRuntime{.provider = "claude", .binary = "~/tools/claude"}});
  Handlers hq = installHandlers(std::move(q));
  got = answer<ProviderInstalled>(ask(hq, "provider_install", R"({"provider":"claude"})"));
  EXPECT_EQ(got.version, "2.2.0");
  EXPECT_EQ(got.command, own);
}

TEST_F(Installs, CodexRunsTheMakersLineNonInteractively) {
  // Nothing exists at this path yet, so the first lookup fails and the maker's line has to run.
  // The script served below creates the program, and the second lookup finds it.
  const std::string codex = home_ + "/.local/bin/codex";
  // What the stand-in curl hands the shell: it installs only when it is
  // told not to ask questions.
  testing::WriteFile(bin_ + "/served.sh",
                     "[ \"$CODEX_NON_INTERACTIVE\" = 1 ] || { echo 'a question' >&2; exit 7; }\n"
                     "mkdir -p '" +
                         home_ +
                         "/.local/bin'\n"
                         "printf '#!/bin/sh\\necho codex-cli 0.46.0\\n' > '" +
                         codex +
                         "'\n"
                         "chmod +x '" +
                         codex +
                         "'\n"
                         "echo 'Codex is ready.'\n");
  InstallParts p = parts();
  // Only the codex address changes; it has no ".sh", which the install line adds, as the recorded
  // curl words show.
  p.scripts.codex = "https://mirror.test/codex";
  Handlers h = installHandlers(std::move(p));
  auto got = answer<ProviderInstalled>(ask(h, "provider_install", R"({"provider":"codex"})"));
  EXPECT_EQ(got.version, "0.46.0");
  EXPECT_EQ(got.command, codex);
  // Curl's own output goes into the shell as the script, so the answer holds just what that script
  // printed, without the last newline.
  EXPECT_EQ(got.output, "Codex is ready.");
  // The shell has taken the quotes off by the time curl sees its words, so they are missing here.
  EXPECT_EQ(testing::ReadFile(bin_ + "/curl.args"),
            "--proto =https --proto-redir =https -fsSL https://mirror.test/codex.sh\n");
  EXPECT_TRUE(log_->Has("runner: installed an agent with its maker's script"));
}

TEST_F(Installs, InstallerFailuresAndTheirTail) {
  struct Case {
    std::string provider;
    std::string body;  // of the install command; none: it gives no words
    std::string error;
  };
  // Three ways to fail: a good exit that leaves no program behind, a hook that gives no words, and
  // a bad exit with text on the error stream. The second message ends in a space because the place
  // for the output stays empty.
  const std::vector<Case> cases = {
      {"antigravity", "echo 'all done'\n",
       "The Antigravity installer finished, but Varnel cannot find the program."},
      {"codex", "", "The Codex installer failed: there is no command to run. "},
      {"claude", "echo 'the disk is full' >&2; exit 3\n",
       "The Claude Code installer failed: exit status 3. the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    InstallParts p = parts();
    // The hook refers to the loop's case, which is sound because the handlers that hold it are
    // gone before the next round.
    p.install_command = [&](const std::string& provider) {
      EXPECT_EQ(provider, c.provider);
      if (c.body.empty()) return std::vector<std::string>{};
      return std::vector<std::string>{script(bin_ + "/install", c.body)};
    };
    Handlers h = installHandlers(std::move(p));
    EXPECT_EQ(ask(h, "provider_install", R"({"provider":")" + c.provider + R"("})").error, c.error);
  }

  // Both streams feed one tail of the last 4000 bytes.
  InstallParts p = parts();
  // The script prints 6000 letters and then the 9 bytes of " ERR-END" and its newline, 6009 in
  // all, so the first 2009 bytes must be dropped.
  p.install_command = [this](const std::string&) {
    return std::vector<std::string>{
        script(bin_ + "/install", "head -c 6000 /dev/zero | tr '\\0' o\necho ' ERR-END' >&2\nexit 3\n")};
  };
  Handlers h = installHandlers(std::move(p));
  const std::string prefix = "The Claude Code installer failed: exit status 3. ";
  const std::string error = ask(h, "provider_install", R"({"provider":"claude"})").error;
  ASSERT_THAT(error, StartsWith(prefix));
  const std::string output = error.substr(prefix.size());
  // Of the 4000 bytes kept, 9 belong to the last line, which leaves 3991 letters; the newline is
  // then trimmed. A maker's script output gets no "…" in front, unlike an update's.
  EXPECT_EQ(output, std::string(4000 - 9, 'o') + " ERR-END");
}

TEST_F(Installs, WhatCannotBeInstalled) {
  Handlers h = installHandlers(parts());
  // The first two differ in what is sent, no record and an empty provider, but not in the answer.
  // The last three show which name the sentence uses: the provider's display name when it is
  // known, else the id as it came.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Name the agent to install."},
      {R"({"provider":""})", "Name the agent to install."},
      {R"({"provider":"gemini"})", "Varnel cannot install Gemini from the ACP registry."},
      {R"({"provider":"acp-local:mine"})", "Varnel cannot install mine from the ACP registry."},
      {R"({"provider":"nobody"})", "Varnel cannot install nobody from the ACP registry."},
  };
  for (const auto& [sub, error] : cases) EXPECT_EQ(ask(h, "provider_install", sub).error, error) << sub;
}

// A program at `place` (under the home) that tells the version in
// `<bin>/version`, reached through the link `~/links/<name>`.
class Places : public Installs {
 protected:
  std::string placed(const std::string& name, const std::string& place) {
    const std::string target = script(home_ + "/" + place,
                                      "case \"$1\" in\n"
                                      "--version) echo \"v$(cat '" +
                                          bin_ +
                                          "/version')\";;\n"
                                          "update) echo \"self $*\" >> '" +
                                          log_file_ + "'; echo 2.0.0 > '" + bin_ +
                                          "/version'; echo ' updated to 2.0.0 ';;\n"
                                          "esac\n");
    const std::string link = home_ + "/links/" + name;
    fs::create_directories(home_ + "/links");
    fs::create_symlink(target, link);
    return link;
  }
  // A package manager that logs its words and moves the version on.
  void tool(const std::string& name, const std::string& extra = "") {
    // The extra lines run after the log entry and the version change but before the last message,
    // so an extra "exit 1" gives a command that was started and then failed.
    script(bin_ + "/" + name, "echo \"" + name + " $*\" >> '" + log_file_ + "'\necho 2.0.0 > '" + bin_ +
                                  "/version'\n" + extra + "echo ' updated to 2.0.0 '\n");
  }
};

TEST_F(Places, UpdatesRunTheCommandOfEachPlace) {
  for (const char* t : {"brew", "pnpm", "bun", "npm"}) tool(t);
  struct Case {
    std::string provider, place;
    std::vector<std::string> command;  // "@" stands for the found path
  };
  // The place decides the command, not the provider alone: the three claude rows give brew for the
  // cask and the program's own update for the other two.
  const std::vector<Case> cases = {
      {"claude", "opt/Caskroom/claude-code/2.1.3/claude", {"brew", "upgrade", "--cask", "claude-code"}},
      {"claude", "lib/node_modules/@anthropic-ai/claude-code/cli.js", {"@", "update"}},
      {"claude", ".local/share/claude/versions/2.1.3", {"@", "update"}},
      {"gemini",
       "pnpm/global/5/node_modules/@google/gemini-cli/dist/index.js",
       {"pnpm", "add", "-g", "@google/gemini-cli@latest"}},
      {"gemini",
       ".bun/install/global/node_modules/@google/gemini-cli/dist/index.js",
       {"bun", "add", "-g", "@google/gemini-cli@latest"}},
      {"gemini",
       "lib/node_modules/@google/gemini-cli/dist/index.js",
       {"npm", "install", "-g", "@google/gemini-cli@latest"}},
      {"codex", "opt/Cellar/codex/0.46.0/bin/codex", {"brew", "upgrade", "codex"}},
  };
  Handlers h = installHandlers(parts());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.place);
    // Providers repeat in the table, so the row number keeps the links apart: claude0, claude1,
    // claude2.
    const std::string name = c.provider + std::to_string(i);
    const std::string link = placed(name, c.place);
    // The row before left 2.0.0 in the version file and its command in the log; both are reset so
    // that each row is judged by its own run.
    testing::WriteFile(bin_ + "/version", "1.0.0\n");
    fs::remove(log_file_);
    std::vector<std::string> want = c.command;
    // The found path is the link, so a program that updates itself is expected to be started
    // through it.
    if (want[0] == "@") want[0] = link;
    auto got = answer<ProviderUpdated>(ask(
        h, "provider_update", R"({"provider":")" + c.provider + R"(","binary":"~/links/)" + name + R"("})"));
    EXPECT_EQ(got.before, "1.0.0");
    EXPECT_EQ(got.after, "2.0.0");
    EXPECT_EQ(got.command, want);
    EXPECT_EQ(got.output, "updated to 2.0.0");
    std::vector<std::string> ran = want;
    if (ran[0] == link) ran[0] = "self";
    // One element means that the update ran exactly one command; the version reads leave no line
    // in the log.
    EXPECT_THAT(runs(), ElementsAre(fmt::format("{}", fmt::join(ran, " "))));
  }
  EXPECT_TRUE(log_->Has("runner: updated an agent program"));

  // Without a binary the provider's own name is looked up on the PATH.
  fs::create_symlink(home_ + "/opt/Cellar/codex/0.46.0/bin/codex", bin_ + "/codex");
  testing::WriteFile(bin_ + "/version", "1.0.0\n");
  // The PATH now leads to the codex program that the last row made, so its Cellar place gives the
  // brew command again.
  auto got = answer<ProviderUpdated>(ask(h, "provider_update", R"({"provider":"codex"})"));
  EXPECT_THAT(got.command, ElementsAre("brew", "upgrade", "codex"));
}

TEST_F(Places, WhatCannotBeUpdated) {
  // The program is found, but no rule gives a command for claude in the Cellar, so the refusal
  // names the path and asks for an update by hand.
  const std::string cellar = placed("claude", "opt/Cellar/claude/2.1.3/bin/claude");
  // The link lies in ~/links, which is not on the PATH. A request without a binary therefore does
  // not find gemini, while the one further down that names the link does.
  placed("gemini", "lib/node_modules/@google/gemini-cli/dist/index.js");
  testing::WriteFile(bin_ + "/version", "1.0.0\n");
  tool("npm", "echo 'no network' >&2\nexit 1\n");
  Handlers h = installHandlers(parts());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Name the program to update."},
      {R"({"provider":"antigravity"})",
       "Varnel updates antigravity by itself when a session starts; to update it by hand, use its own installer."},
      {R"({"provider":"gemini"})", "gemini is not installed on Ada's Mac (gemini)."},
      {R"({"provider":"claude","binary":"~/links/claude"})",
       "Varnel cannot tell how " + cellar + " was installed on Ada's Mac: update it by hand."},
  };
  for (const auto& [sub, error] : cases) EXPECT_EQ(ask(h, "provider_update", sub).error, error) << sub;
  // Without a binary in the request, the configured program's is looked up.
  InstallParts p = parts();
  // The name in brackets in the refusal is the one that was searched for, which tells the
  // configured program from the provider's id.
  p.programs["gemini"].binary = "my-gemini";
  Handlers configured = installHandlers(std::move(p));
  EXPECT_EQ(ask(configured, "provider_update", R"({"provider":"gemini"})").error,
            "gemini is not installed on Ada's Mac (my-gemini).");

  const std::string error =
      ask(h, "provider_update", R"({"provider":"gemini","binary":"~/links/gemini"})").error;
  // The refusal puts the command and its exit status on the first line and the command's output
  // after it, so the error stream's text is found below.
  EXPECT_THAT(error, StartsWith("npm install -g @google/gemini-cli@latest failed: exit status 1\n"));
  EXPECT_THAT(error, HasSubstr("no network"));
}

TEST_F(Places, ALongUpdateOutputKeepsItsEnd) {
  placed("gemini", "lib/node_modules/@google/gemini-cli/dist/index.js");
  testing::WriteFile(bin_ + "/version", "1.0.0\n");
  // Prints 4990 letters and then 11 bytes: " the end", two spaces and a newline, 5001 in all.
  script(bin_ + "/npm", "head -c 4990 /dev/zero | tr '\\0' x\necho ' the end  '\n");
  Handlers h = installHandlers(parts());
  auto got = answer<ProviderUpdated>(
      ask(h, "provider_update", R"({"provider":"gemini","binary":"~/links/gemini"})"));
  // The cut comes before the trim: the last 4000 bytes are 3989 letters and the 11 bytes of the
  // last line, of which the two spaces and the newline then go. The mark is not counted in the
  // 4000.
  EXPECT_EQ(got.output, "…" + std::string(4000 - 11, 'x') + " the end");
}

// Installs and updates are ended with their process group when their limit
// passes on the runner's clock.
TEST_F(Places, TheLimitsEndTheRun) {
  placed("gemini", "lib/node_modules/@google/gemini-cli/dist/index.js");
  testing::WriteFile(bin_ + "/version", "1.0.0\n");
  // The pid is written once its line is printed, so the limit passes only
  // after the line is in the output the error carries.
  const std::string hang = "echo 'working'\necho $$ > '" + bin_ + "/pid'\nexec sleep 600\n";
  // The script ends in exec, so the sleep keeps the shell's pid and the number in the file names
  // the very process that has to be gone at the end.
  script(bin_ + "/npm", hang);
  struct Case {
    std::string kind, sub;
    Duration limit;
    std::string error;
  };
  // The same output is placed differently: an install trims it and sets it after a full stop, an
  // update puts it as printed on the lines below.
  const std::vector<Case> cases = {
      {"provider_install", R"({"provider":"claude"})", kInstallLimit,
       "The Claude Code installer failed: it did not finish in time. working"},
      {"provider_update", R"({"provider":"gemini","binary":"~/links/gemini"})", kUpdateLimit,
       "npm install -g @google/gemini-cli@latest failed: it did not finish in time\nworking\n"},
  };
  // The loop compares the clock with the constants themselves and would accept any value, so their
  // lengths are pinned here.
  EXPECT_EQ(kInstallLimit, seconds(885));
  EXPECT_EQ(kUpdateLimit, seconds(285));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A pid file left from the round before would end the wait below before the new script has
    // started.
    fs::remove(bin_ + "/pid");
    FakeClock clock;
    InstallParts p = parts();
    p.clock = &clock;
    p.install_command = [&](const std::string&) {
      return std::vector<std::string>{script(bin_ + "/install", hang)};
    };
    Handlers h = installHandlers(std::move(p));
    Response r;
    // The request blocks until the clock is moved, so it runs on a thread of its own; its response
    // is read only after the join.
    std::thread asker([&] { r = ask(h, c.kind, c.sub); });
    // The shell creates the file before echo writes to it, so the test waits for content and not
    // just for the file.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return fs::exists(bin_ + "/pid") && fs::file_size(bin_ + "/pid") > 0; }));
    // The deadline has to be waiting on the fake clock before time is moved. Nothing has advanced
    // that clock yet, so the next deadline must be the whole limit away.
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(clock.NextIn(), c.limit);
    clock.Advance(c.limit);
    asker.join();
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(testing::ProcessGone(std::stoi(testing::ReadFile(bin_ + "/pid"))));
  }
}

// The registry installer with a stand-in npm: what the registry lists is
// installed into the tools folder, and an update installs it again.
TEST_F(Installs, RegistryCopiesInstallAndReinstall) {
  // The version is shared with the fetcher below, so the test can change what the registry lists
  // between the install and the update.
  auto version = std::make_shared<std::string>("1.0.0");
  const std::string npm = script(
      bin_ + "/registry-npm",
      "prefix=$3\nmkdir -p \"$prefix/node_modules/@qwen-code/qwen-code\" \"$prefix/node_modules/.bin\"\n"
      "echo '{\"bin\":{\"qwen\":\"cli.js\"}}' > \"$prefix/node_modules/@qwen-code/qwen-code/package.json\"\n"
      "printf '#!/bin/sh\\necho 0\\n' > \"$prefix/node_modules/.bin/qwen\"\nchmod +x \"$prefix/node_modules/.bin/qwen\"\n"
      "echo 'added 1 package'\n");
  InstallParts p = parts();
  p.registry.Npm = npm;
  // Builds the registry's answer anew on each call with the version of that moment; the doubled
  // braces are fmt's way to print single ones.
  p.registry.Fetcher = [version](const Context&) {
    return DecodeJson<agent::acpregistry::Registry>(fmt::format(
        R"({{"version":"1","agents":[{{"id":"qwen-code","name":"Qwen Code","version":"{}","distribution":{{"npx":{{"package":"@qwen-code/qwen-code"}}}}}}]}})",
        *version));
  };
  Handlers h = installHandlers(std::move(p));

  auto got = answer<ProviderInstalled>(ask(h, "provider_install", R"({"provider":"qwen-code"})"));
  EXPECT_EQ(got.version, "1.0.0");
  // The answered path has its links resolved, so the tools folder is made canonical before the two
  // are compared.
  EXPECT_THAT(got.command, StartsWith(fs::canonical(tools_).string() + "/qwen-code/"));
  EXPECT_THAT(got.output, HasSubstr("added 1 package"));
  EXPECT_TRUE(log_->Has("runner: installed an agent from the ACP registry"));

  *version = "1.1.0";
  // No binary is named and no package manager is set up on the PATH: the active copy is enough to
  // send the update to the registry.
  auto updated = answer<ProviderUpdated>(ask(h, "provider_update", R"({"provider":"qwen-code"})"));
  EXPECT_EQ(updated.before, "1.0.0");
  EXPECT_EQ(updated.after, "1.1.0");
  EXPECT_THAT(updated.command, ElementsAre("varnel", "install", "qwen-code"));
  // The new version must also be the active one in the tools folder, not just the one in the
  // answer.
  EXPECT_EQ(agent::acpregistry::Active(tools_, "qwen-code")->Version, "1.1.0");
}

// The runner answers both kinds with its own options: its install command,
// login home and environment.
TEST_F(Installs, TheRunnerAnswersWithItsOptions) {
  const std::string agy = home_ + "/.local/bin/agy";
  Options o;
  o.UserID = "u1";
  o.Name = std::string(kMachine);
  o.Home = home_;
  o.Env = env();
  o.Log = log_;
  o.Commands = [](Host&, const Context&, const Frame&) {};
  // The hook creates agy in ~/.local/bin, so the answer is complete only if the runner passes on
  // its hook, its home and its environment together.
  o.InstallCommand = [&](const std::string& provider) {
    return std::vector<std::string>{script(
        bin_ + "/install", "mkdir -p '" + home_ + "/.local/bin'\nprintf '#!/bin/sh\\necho 1.4.5\\n' > '" +
                               agy + "'\nchmod +x '" + agy + "'\necho " + provider + " is in\n")};
  };
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  // The outbox may hold other frames too, so only responses with the asked id are picked, as
  // copies.
  auto responses = [&](const std::string& id) {
    std::vector<Frame> got;
    for (Frame& f : r->outbox().frames()) {
      if (f.type == "response" && f.id == id) got.push_back(f);
    }
    return got;
  };
  r->handle(Context::Background(),
            Frame{"request", "i1", "", "u1",
                  RawJson{R"({"kind":"provider_install","install":{"provider":"antigravity"}})"}});
  // The response is looked for in the outbox until it appears, since handle gives nothing back
  // here to wait on.
  ASSERT_TRUE(testing::WaitUntil([&] { return !responses("i1").empty(); }));
  EXPECT_EQ(responses("i1")[0].data.text,
            R"({"data":{"version":"1.4.5","command":")" + agy + R"(","output":"antigravity is in"}})");
  r->handle(Context::Background(),
            Frame{"request", "u1", "", "u1",
                  RawJson{R"({"kind":"provider_update","update":{"provider":"codex"}})"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return !responses("u1").empty(); }));
  // A refusal travels as an error alone, without a data part, and names the machine from the
  // runner's options.
  EXPECT_EQ(responses("u1")[0].data.text, R"({"error":"codex is not installed on Ada's Mac (codex)."})");
}

}  // namespace
}  // namespace varnel::runner
