#include "desktop/internal/riradur/riradur.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/random.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::desktop::riradur {
namespace {

namespace fs = std::filesystem;

constexpr char kStandIn[] = "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Riradur 0.2.8'\n";

struct Item {
  std::string name;
  std::string body;
  enum { kFile, kDir, kSymlink, kHardlink } kind = kFile;
  std::string link;
};

// An archive packed with libarchive's writer.
std::string pack(const std::vector<Item>& items, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::string out(4 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Item& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_perm(e, 0755);
    switch (it.kind) {
      case Item::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(it.body.size()));
        break;
      case Item::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Item::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.link.c_str());
        break;
      case Item::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.link.c_str());
        break;
    }
    archive_write_header(a, e);
    if (it.kind == Item::kFile) archive_write_data(a, it.body.data(), it.body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A release folder on loopback: the archives it serves by name.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    net::Router r;
    r.HandlePrefix("GET", "/rel/", [this](const net::ServerRequest& req) {
      gets_++;
      auto it = files_.find(req.path.substr(5));
      if (it == files_.end()) return net::ServerResponse{.status = 404, .body = "no"};
      return net::ServerResponse{.status = 200, .body = it->second};
    });
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    dir_ = testing::MakeTempDir("riradur");
    target_ = dir_ + "/profile/renderer";
  }
  void TearDown() override {
    if (server_) server_->Shutdown(seconds(1));
  }

  Installer installer(const std::string& archive, bool zip = false, std::string digest = "") {
    const std::string file = zip ? "riradur-x86_64-windows.zip" : "riradur-x86_64-linux.tar.gz";
    files_[file] = archive;
    return Installer{.BaseURL = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/rel/",
                     .Pins = {{zip ? "windows/amd64" : "linux/amd64",
                               Pin{file, digest.empty() ? Sha256Hex(archive) : digest}}},
                     .GOOS = zip ? "windows" : "linux",
                     .GOARCH = "amd64"};
  }
  // An earlier install that every refused one must leave in place.
  void earlier() {
    fs::create_directories(target_);
    testing::WriteFile(target_ + "/riradur", "earlier");
    testing::WriteFile(target_ + "/version", "0.2.7\n");
  }
  bool earlierKept() { return testing::ReadFile(target_ + "/riradur") == "earlier"; }
  // Nothing but the target is left beside it.
  std::vector<std::string> beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/profile"))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::unique_ptr<net::HttpServer> server_;
  std::map<std::string, std::string> files_;
  std::atomic<int> gets_{0};
  std::string dir_, target_;
};

mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Release, InstallsTheTwoProgramsAndReplacesAnEarlierOne) {
  earlier();
  const std::string tgz = pack({{"./riradur", kStandIn},
                                {"riradur-worker", "worker"},
                                {"README.md", "text"},
                                {"lib", "", Item::kDir},
                                {"lib/riradur", "nested"}},
                               false);
  std::vector<std::pair<int64_t, int64_t>> seen;
  Result<Status> st = installer(tgz).Install(Context::Background(), target_ + "/",
                                             [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Version, "0.2.8");
  EXPECT_EQ(st->Bin, target_ + "/riradur");
  EXPECT_EQ(testing::ReadFile(target_ + "/riradur"), kStandIn);
  EXPECT_EQ(testing::ReadFile(target_ + "/riradur-worker"), "worker");
  EXPECT_EQ(testing::ReadFile(target_ + "/version"), "0.2.8\n");
  EXPECT_FALSE(fs::exists(target_ + "/README.md"));
  EXPECT_FALSE(fs::exists(target_ + "/lib"));
  EXPECT_EQ(modeOf(target_), 0755u);
  EXPECT_EQ(modeOf(target_ + "/riradur"), 0755u);
  EXPECT_EQ(modeOf(target_ + "/version"), 0644u);
  EXPECT_EQ(beside(), std::vector<std::string>{"renderer"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(tgz.size(), tgz.size())));

  Status now = StatusOf(target_);
  EXPECT_TRUE(now.Installed);
  EXPECT_EQ(now.Version, "0.2.8");
  fs::remove(target_ + "/version");
  EXPECT_EQ(StatusOf(target_).Version, "");
  EXPECT_FALSE(StatusOf(dir_ + "/none").Installed);
  fs::remove(target_ + "/riradur");
  fs::create_directories(target_ + "/riradur");
  EXPECT_EQ(StatusOf(target_).Bin, "");
}

TEST_F(Release, AZipInstalls) {
  Installer in =
      installer(pack({{"riradur.exe", kStandIn}, {"riradur-worker.exe", "w"}, {"riradur", "x"}}, true), true);
  Result<Status> ok = in.Install(Context::Background(), target_, nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Bin, target_ + "/riradur.exe");
  EXPECT_EQ(testing::ReadFile(target_ + "/riradur-worker.exe"), "w");
  EXPECT_FALSE(fs::exists(target_ + "/riradur"));
  Result<Status> linked = installer(pack({{"riradur.exe", "", Item::kSymlink, "/bin/sh"}}, true), true)
                              .Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "The Riradur archive holds a link (riradur.exe); it was refused.");
  EXPECT_EQ(testing::ReadFile(target_ + "/riradur-worker.exe"), "w");
}

TEST_F(Release, RefusalsKeepTheEarlierInstall) {
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dot dot",
       {{"../x", "x"}, {"riradur", kStandIn}},
       "The Riradur archive holds an unsafe path (../x); it was refused."},
      {"deeper",
       {{"riradur", kStandIn}, {"a/../../x", "x"}},
       "The Riradur archive holds an unsafe path (a/../../x); it was refused."},
      {"backslash", {{"a\\x", "x"}}, "The Riradur archive holds an unsafe path (a\\x); it was refused."},
      {"drive", {{"C:x", "x"}}, "The Riradur archive holds an unsafe path (C:x); it was refused."},
      {"symlink",
       {{"riradur", "", Item::kSymlink, "/bin/sh"}},
       "The Riradur archive holds a link (riradur); it was refused."},
      {"hard link",
       {{"riradur-worker", "w"}, {"riradur", "", Item::kHardlink, "riradur-worker"}},
       "The Riradur archive holds a link (riradur); it was refused."},
      {"sub-folder only",
       {{"bin/riradur", kStandIn}},
       "The Riradur archive does not hold the riradur program."},
      {"not a program",
       {{"riradur", "#!/bin/sh\necho chromium\n"}},
       "Riradur was downloaded but does not run on this computer. It needs glibc (Alpine, which uses musl, "
       "cannot run it)."},
  };
  earlier();
  for (const Case& c : cases) {
    Result<Status> st = installer(pack(c.items, false)).Install(Context::Background(), target_, nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_TRUE(earlierKept()) << c.what;
    EXPECT_EQ(beside(), std::vector<std::string>{"renderer"}) << c.what;
  }
  Result<Status> twice = installer(pack({{"riradur", kStandIn}, {"./riradur", kStandIn}}, false))
                             .Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("File exists"), std::string::npos) << twice.error().message();

  const std::string good = pack({{"riradur", kStandIn}}, false);
  for (const std::string& digest : {std::string(64, '0'), std::string()}) {
    Installer in = installer(good);
    in.Pins.begin()->second.SHA256 = digest;  // a wrong pin, and an unfilled one
    Result<Status> st = in.Install(Context::Background(), target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "The Riradur download does not match its pinned checksum; it was refused.");
  }
  Installer missing = installer(good);
  files_.clear();
  Result<Status> st = missing.Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Riradur could not be downloaded: the server answered 404 Not Found.");
  Installer none{.GOOS = "plan9", .GOARCH = "mips"};
  EXPECT_EQ(none.Install(Context::Background(), target_, nullptr).error().message(),
            "Riradur has no build for plan9/mips.");
  EXPECT_TRUE(earlierKept());
  EXPECT_EQ(beside(), std::vector<std::string>{"renderer"});
}

TEST(Riradur, UnsafeNamesAndPins) {
  for (const char* bad : {"/x", "\\x", "a\\b", "C:x", "..", "../x", "a/../../x", "a/.."})
    EXPECT_TRUE(Unsafe(bad)) << bad;
  for (const char* fine : {"riradur", "./riradur", "a/b", "..a", "a..", "a/...b"})
    EXPECT_FALSE(Unsafe(fine)) << fine;
  EXPECT_EQ(PinTable().size(), 5u);
  EXPECT_EQ(PinTable().at("darwin/arm64").File, "riradur-aarch64-macos.tar.gz");
  EXPECT_EQ(PinTable().at("windows/amd64").File, "riradur-x86_64-windows.zip");
}

}  // namespace
}  // namespace varnel::desktop::riradur
