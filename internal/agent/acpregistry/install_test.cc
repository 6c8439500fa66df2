// The registry read and installs, against an HTTPS server on loopback that
// a test certificate authority signs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "testing/files_peer.h"
#include "testing/support.h"

namespace varnel::agent::acpregistry {
namespace {

namespace fs = std::filesystem;
using testing::File;
using ::testing::HasSubstr;

// Hashes the whole text in one Add, so what comes back is the digest a registry entry has to
// declare for exactly these bytes.
std::string sha(const std::string& bytes) {
  Sha256 s;
  s.Add(bytes);
  return s.Hex();
}

// The fixture has the same name as the registry document type and hides it in this namespace,
// which is why the code below spells the type `acpregistry::Registry`. Each test gets fresh served
// and tools folders, so an install can't be seen by another test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = testing::MakeTempDir("served");
    tools_ = testing::MakeTempDir("tools");
    // The peer is given the path of served_, so that folder has to be made first. Files written
    // there later can be fetched by their name.
    peer_ = std::make_unique<testing::FilesPeer>(served_);
  }

  // Serves an archive of a program that prints its version, and gives its digest.
  std::string serveArchive(const std::string& name, const std::string& version, size_t filler = 0) {
    const std::string path = served_ + "/" + name;
    // The mode 0755 travels in the archive. Without filler the program is the only entry.
    std::vector<testing::Entry> entries = {File("bin/agent", "#!/bin/sh\necho " + version + "\n", 0755)};
    if (filler > 0) entries.push_back(File("share/data", testing::Noise(filler)));
    testing::WriteArchive(path, entries, "tar.gz");
    // The digest is taken from the finished file, not from the entries, because the installer
    // checks the archive's own bytes.
    return sha(testing::ReadFile(path));
  }

  // Only the registry read is replaced here; download, check and unpacking are the real ones. The
  // document is decoded without FetchWith's filter, so entries reach Install unfiltered.
  Installer installer(std::string doc) {
    Installer in;
    in.Tools = tools_;
    // A fixed key makes the documents below match on whatever machine runs the tests.
    in.PlatformKey = "darwin-aarch64";
    // `doc` is captured by copy, so the installer can be used after this function has returned.
    in.Fetcher = [doc](const Context&) -> Result<acpregistry::Registry> {
      return DecodeJson<acpregistry::Registry>(doc);
    };
    return in;
  }

  std::string binaryDoc(const std::string& version, const std::string& url, const std::string& digest) {
    // Doubled braces come out as single ones. The three places left are filled in order: the
    // agent's version, the archive's address and its digest.
    return fmt::format(
        R"({{"version":"1","agents":[{{"id":"tool","name":"Tool","version":"{}","distribution":{{"binary":{{"darwin-aarch64":{{"archive":"{}","cmd":"./bin/agent","args":["--acp"],"sha256":"{}"}}}}}}}}]}})",
        version, url, digest);
  }

  // A missing folder makes directory_iterator throw, so a caller that isn't sure of the folder
  // checks it first. Nothing is filtered out: a temporary file left in the folder shows up in the
  // comparison.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // The order of directory_iterator is unspecified, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string served_, tools_;
  std::unique_ptr<testing::FilesPeer> peer_;
};

// Of the four entries two are dropped by their id alone: "Bad" has a capital, and 65 letters are
// one more than the 64 the id rule allows.
TEST_F(Registry, ReadsTheDocumentWithItsLimits) {
  testing::WriteFile(served_ + "/r.json",
                     R"({"version":"7","agents":[{"id":"Bad"},{"id":"good","name":"Good"},{"id":")" +
                         std::string(65, 'a') + R"("},{"id":"nodist"}]})");
  auto r = FetchWith(Context::Background(), nullptr, peer_->URL("/r.json"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->agents.size(), 2u);
  EXPECT_EQ(r->agents[0].id, "good");
  EXPECT_EQ(r->agents[1].id, "nodist");
  // An entry without a distribution stays in the list. Whether it can be installed is decided only
  // in Install.
  EXPECT_FALSE(r->agents[1].distribution.binary);

  // 204 is a success status too, yet only 200 counts as an answer that carries the document.
  auto none = FetchWith(Context::Background(), nullptr, peer_->URL("/status/204"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the ACP registry answered 204 No Content");

  // Exactly 16 MiB is read; one byte more is refused.
  std::string big = R"({"agents":[],"version":")";
  // The opening text is 24 bytes and the closing quote and brace are 2, so the filler is
  // kMaxRegistry - 26 bytes and the whole document ends exactly on the limit.
  big += std::string(kMaxRegistry - big.size() - 2, 'v') + "\"}";
  ASSERT_EQ(big.size(), kMaxRegistry);
  testing::WriteFile(served_ + "/big.json", big);
  EXPECT_TRUE(FetchWith(Context::Background(), nullptr, peer_->URL("/big.json")));
  // A trailing blank leaves the JSON valid, so the size is the only thing that can refuse this
  // document.
  testing::WriteFile(served_ + "/bigger.json", big + " ");
  auto bigger = FetchWith(Context::Background(), nullptr, peer_->URL("/bigger.json"));
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().message(), "the ACP registry is larger than Varnel reads");

  ::setenv("VARNEL_ACP_REGISTRY_URL", "", 1);
  // A variable that is set but empty counts as not set, and the public address is used.
  EXPECT_EQ(URL(), kPublicRegistry);
  ::setenv("VARNEL_ACP_REGISTRY_URL", peer_->URL("/r.json").c_str(), 1);
  // Fetch reads the variable at the time of the call. It is unset afterwards, since the
  // environment belongs to the whole process and later tests would see it.
  EXPECT_TRUE(Fetch(Context::Background()));
  ::unsetenv("VARNEL_ACP_REGISTRY_URL");
}

// Three installs run one after another on the same tools folder, and each step relies on what the
// one before left on disk: 1.1.0 is installed, a bad 1.2.0 is refused, then a good 1.2.0 takes
// over.
TEST_F(Registry, AGoodArchiveInstallsAndAFailedReinstallKeepsTheWorkingVersion) {
  const std::string digest = serveArchive("tool-1.tar.gz", "1.1.0");
  std::vector<std::string> said;
  // A new Installer is made for each install, so nothing but the tools folder carries state from
  // one to the next.
  auto got = installer(binaryDoc("1.1.0", peer_->URL("/tool-1.tar.gz"), digest))
                 .Install(Context::Background(), "tool", [&](const std::string& l) { said.push_back(l); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Version, "1.1.0");
  // The command comes back with its symbolic links resolved. The expected path goes through
  // canonical too, or a temporary folder behind a link would make the two differ.
  EXPECT_EQ(got->Command, fs::canonical(tools_ + "/tool/1.1.0/bin/agent").string());
  EXPECT_EQ(got->Args, (std::vector<std::string>{"--acp"}));
  EXPECT_EQ(said, (std::vector<std::string>{"Downloading Tool 1.1.0…", "Unpacking Tool…",
                                            "Tool 1.1.0 is installed."}));
  EXPECT_EQ(testing::ReadFile(tools_ + "/tool/active.json"), R"({"version":"1.1.0"})");
  // The list is exact, so a leftover archive or half-unpacked folder would fail here.
  EXPECT_EQ(entries(tools_ + "/tool"), (std::vector<std::string>{"1.1.0", "active.json"}));

  // A newer version whose download differs from its digest is refused and
  // leaves nothing behind.
  serveArchive("tool-2.tar.gz", "1.2.0");
  // Sixty-four times "a" has the form of a digest, so the refusal has to come from comparing it
  // with the downloaded bytes and not from ValidDigest.
  auto bad = installer(binaryDoc("1.2.0", peer_->URL("/tool-2.tar.gz"), std::string(64, 'a')))
                 .Install(Context::Background(), "tool");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "The download of Tool failed its SHA-256 check: nothing was installed.");
  EXPECT_EQ(entries(tools_ + "/tool"), (std::vector<std::string>{"1.1.0", "active.json"}));
  // The active record still names 1.1.0: a failed install must not touch it before the new version
  // is whole.
  EXPECT_EQ(Active(tools_, "tool")->Version, "1.1.0");

  // The same with its digest in capitals installs beside the old one.
  const std::string two = sha(testing::ReadFile(served_ + "/tool-2.tar.gz"));
  std::string upper = two;
  // toupper leaves the digits alone and changes a to f only. The installer has to compare without
  // regard to case, because ValidDigest accepts both.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The address also goes through three redirects, which is within what a download follows; ten
  // are refused in the next test.
  auto good = installer(binaryDoc("1.2.0", peer_->URL("/hop/3/tool-2.tar.gz"), upper))
                  .Install(Context::Background(), "tool");
  ASSERT_TRUE(good) << good.error().message();
  // The old version's folder stays beside the new one. What changes is the version active.json
  // names, and the agent is still listed once.
  EXPECT_EQ(entries(tools_ + "/tool"), (std::vector<std::string>{"1.1.0", "1.2.0", "active.json"}));
  EXPECT_EQ(Active(tools_, "tool")->Version, "1.2.0");
  EXPECT_EQ(InstalledIDs(tools_), (std::vector<std::string>{"tool"}));
}

// Each case must end with its own sentence and leave no file. The digest is right in all of them,
// so it can't be the reason for a refusal.
TEST_F(Registry, DownloadsStayOnHttpsAndWithinTheirCap) {
  // Larger than one read, so the cap is counted across pieces.
  const std::string digest = serveArchive("t.tar.gz", "1.0.0", 200 << 10);
  struct Case {
    std::string url;
    std::int64_t cap;
    std::string error;
  };
  // The size of the finished archive, not of the filler, is the number the cap is measured
  // against. The cast turns the unsigned file size into the type MaxDownload takes.
  const auto size = static_cast<std::int64_t>(fs::file_size(served_ + "/t.tar.gz"));
  // The rows with a cap of 0 expect a refusal that has nothing to do with size. Those with size -
  // 1 are one byte short, and their sentence says 0 MB because the cap is below one megabyte.
  const std::vector<Case> cases = {
      {peer_->URL("/to-http/t.tar.gz"), 0,
       "Tool could not be downloaded: a redirect to a address that is not https"},
      {peer_->URL("/hop/10/t.tar.gz"), 0, "Tool could not be downloaded: too many redirects"},
      {peer_->URL("/status/404"), 0, "Tool could not be downloaded: the server answered 404 Not Found"},
      {peer_->URL("/t.tar.gz"), size - 1,
       "The download of Tool is larger than Varnel takes (0 MB): nothing was installed."},
      {peer_->URL("/nolength/t.tar.gz"), size - 1,
       "The download of Tool is larger than Varnel takes (0 MB): nothing was installed."},
      {"http://localhost/t.tar.gz", 0,
       "The registry's download for Tool is not an https address: nothing was installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Installer in = installer(binaryDoc("1.0.0", c.url, digest));
    in.MaxDownload = c.cap;
    auto r = in.Install(Context::Background(), "tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Some refusals come before a folder is made and others after. If the folder is there it has
    // to be empty; entries() would throw if it weren't there at all.
    if (fs::exists(tools_ + "/tool")) {
      EXPECT_THAT(entries(tools_ + "/tool"), ::testing::IsEmpty());
    }
  }
  // A body cut off half way is refused and leaves nothing either.
  auto cut = installer(binaryDoc("1.0.0", peer_->URL("/cut/t.tar.gz"), digest))
                 .Install(Context::Background(), "tool");
  ASSERT_FALSE(cut);
  // Only the start of the sentence is fixed here, as the rest is the transport's own wording for a
  // broken body.
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("Tool could not be downloaded: "));
  EXPECT_THAT(entries(tools_ + "/tool"), ::testing::IsEmpty());

  Installer exact = installer(binaryDoc("1.0.0", peer_->URL("/nolength/t.tar.gz"), digest));
  // The cap is inclusive: the same archive that was refused at size - 1 installs at size.
  exact.MaxDownload = size;
  EXPECT_TRUE(exact.Install(Context::Background(), "tool"));
}

// Each row is refused for one reason, and its document is otherwise good enough to get that far.
// No row's archive is on the peer, so the refusal must come before a download.
TEST_F(Registry, WhatIsNotInstalled) {
  struct Case {
    std::string id, doc, error;
  };
  // The first two ids are refused whatever the document says: with "{}" a later check could only
  // answer that the agent is not in the registry. The last row carries a well-formed digest so
  // that the command "../a" is what gets refused.
  const std::vector<Case> cases = {
      {"gemini", "{}", "Varnel runs this agent itself: it is not installed from the registry."},
      {"Tool", "{}", R"("Tool" is not an ACP registry id.)"},
      {"tool", R"({"agents":[]})", "tool is not in the ACP registry."},
      {"tool", R"({"agents":[{"id":"tool","version":"1 0"}]})",
       R"(The registry's version of tool ("1 0") is not one Varnel can keep.)"},
      {"tool",
       R"({"agents":[{"id":"tool","name":"T","version":"1","distribution":{"binary":{"darwin-aarch64":{"archive":"https://x/a","cmd":"a"}}}}]})",
       "The registry gives no checksum for T's download, so Varnel will not install it. Install it yourself, then "
       "Varnel finds it on this device."},
      {"tool",
       R"({"agents":[{"id":"tool","name":"T","version":"1","distribution":{"uvx":{"package":"t"}}}]})",
       "T is a Python package (uvx), which Varnel does not install yet. Install it yourself, then Varnel finds it on "
       "this device."},
      {"tool", R"({"agents":[{"id":"tool","name":"T","version":"1"}]})",
       "The registry has no T for this device (darwin-aarch64). Install it yourself, then Varnel finds it on this "
       "device."},
      {"tool",
       R"({"agents":[{"id":"tool","name":"T","version":"1","distribution":{"npx":{"package":"-rf"}}}]})",
       "The registry's package for T is not valid: nothing was installed."},
      {"tool",
       R"({"agents":[{"id":"tool","name":"T","version":"1","distribution":{"binary":{"darwin-aarch64":{"archive":"https://x/a","cmd":"../a","sha256":")" +
           std::string(64, 'a') + R"("}}}}]})",
       "The registry's command for T is not a path inside its folder: nothing was installed."},
  };
  for (const auto& c : cases) {
    // The expected sentence serves as the trace, since several rows share the id "tool".
    SCOPED_TRACE(c.error);
    auto r = installer(c.doc).Install(Context::Background(), c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The install is laid out by hand, first whole and then with one thing wrong in its record at a
// time. Folder, program and active.json stay as they are throughout.
TEST_F(Registry, ActiveFindsOnlyWholeInstalls) {
  const std::string d = tools_ + "/tool";
  fs::create_directories(d + "/1.0.0/bin");
  // The content "x" is no program, and that is enough: Active looks at the files and doesn't run
  // them.
  testing::WriteFile(d + "/1.0.0/bin/agent", "x");
  testing::WriteFile(d + "/active.json", R"({"version":"1.0.0"})");
  // Each call overwrites the same record, so every check below judges only the latest one.
  auto rec = [&](const std::string& id, const std::string& cmd) {
    testing::WriteFile(
        d + "/1.0.0/.varnel-install.json",
        R"({"id":")" + id + R"(","version":"1.0.0","kind":"binary","command":")" + cmd + R"("})");
  };
  rec("tool", "bin/agent");
  EXPECT_TRUE(Active(tools_, "tool"));
  // The record's id has to match the folder it lies in.
  rec("other", "bin/agent");
  EXPECT_FALSE(Active(tools_, "tool"));
  // "bin" exists, but it is a folder and not a file that could be run.
  rec("tool", "bin");
  EXPECT_FALSE(Active(tools_, "tool"));
  // From the version's folder this path climbs out of the tool's own folder.
  rec("tool", "../../x");
  EXPECT_FALSE(Active(tools_, "tool"));
  // 65537 bytes are one more than 64 KiB, and all of them are blanks.
  testing::WriteFile(d + "/1.0.0/.varnel-install.json", std::string(65537, ' '));
  EXPECT_FALSE(Active(tools_, "tool"));
  // A folder with an active.json but no usable record isn't listed, so the list and Active agree.
  EXPECT_THAT(InstalledIDs(tools_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace varnel::agent::acpregistry
