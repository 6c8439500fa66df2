/*
 * Runs the installer against release archives that pack() builds in memory, then compares the
 * target folder and the exact error texts with what is expected. In the fixture tests,
 * Release::installer() puts an archive into files_, which the loopback server reads, and returns
 * an Installer pinned to that archive's digest. So installer() must run before Install(), and a
 * later call for the same platform replaces what is served. The tests of declared lengths use a
 * raw socket server instead, and the last ones call the version check, the name check and the pin
 * table directly.
 */
#include "desktop/internal/riradur/riradur.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "internal/base/random.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::desktop::riradur {
namespace {

namespace fs = std::filesystem;

// A shell script that plays the program: it prints its version only when the first argument is
// --version. Its capital R also shows that the version check's comparison with "riradur" ignores
// case.
constexpr char kStandIn[] = "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Riradur 0.2.8'\n";

// The tests fill this by position, so the order of the fields matters: {"riradur", "",
// Item::kSymlink, "/bin/sh"} is a link, and {name, body} alone is a regular file.
struct Item {
  std::string name;
  std::string body;
  enum { kFile, kDir, kSymlink, kHardlink } kind = kFile;
  std::string link;
  std::int64_t zeros = 0;  // a file of this many zero bytes in place of body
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
  // The writer works in this fixed buffer of 4 MiB and keeps the number of bytes written in used,
  // so a packed archive has to fit in it.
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
        // The size goes into the entry before its header is written, since the header carries it
        // and libarchive takes no more data for the entry than was declared. A non-zero zeros wins
        // over the length of body.
        archive_entry_set_size(e,
                               static_cast<la_int64_t>(it.zeros ? it.zeros : std::int64_t(it.body.size())));
        break;
      case Item::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Item::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.link.c_str());
        break;
      case Item::kHardlink:
        // A hard link has no file type of its own in libarchive: it is a regular entry with a link
        // target set. Code that looks only at the type would take it for a plain file.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.link.c_str());
        break;
    }
    archive_write_header(a, e);
    if (it.kind == Item::kFile && it.zeros) {
      const std::string chunk(1 << 20, '\0');
      // Writes the zeros in pieces of 1 MiB, so a huge file never sits in memory whole. For
      // kMaxFile + 1 that is 600 full pieces and a last one of a single byte.
      for (std::int64_t left = it.zeros; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<std::int64_t>(left, std::int64_t(chunk.size())));
        archive_write_data(a, chunk.data(), n);
        left -= static_cast<std::int64_t>(n);
      }
    } else if (it.kind == Item::kFile) {
      archive_write_data(a, it.body.data(), it.body.size());
    }
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the archive's trailer into the buffer, so used is final
  // only after it. Cutting out to that length earlier would lose the end of the archive.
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
      // Drops the five characters of "/rel/", so "/rel/riradur-x86_64-windows.zip" is looked up as
      // "riradur-x86_64-windows.zip". A name not in files_ gets the 404 that one test relies on.
      auto it = files_.find(req.path.substr(5));
      if (it == files_.end()) return net::ServerResponse{.status = 404, .body = "no"};
      return net::ServerResponse{.status = 200, .body = it->second};
    });
    // Port 0 lets the system pick a free port; installer() asks the server for it when it builds
    // the base URL.
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    dir_ = testing::MakeTempDir("riradur");
    // The parent folder "profile" is not created here. Unless a test calls earlier() first,
    // Install has to make it.
    target_ = dir_ + "/profile/renderer";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so server_ may still be null
    // here.
    if (server_) server_->Shutdown(seconds(1));
  }

  // Pins the archive's true digest unless another is given, so that a refusal comes from the
  // contents and not from the checksum. HTTP and Check stay empty and take their defaults, which
  // means the packed script is really started.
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
    // The contents differ from anything the tests pack, so a look at the program file tells an
    // untouched folder from a replaced one.
    fs::create_directories(target_);
    testing::WriteFile(target_ + "/riradur", "earlier");
    testing::WriteFile(target_ + "/version", "0.2.7\n");
  }
  bool earlierKept() { return testing::ReadFile(target_ + "/riradur") == "earlier"; }
  // Nothing but the target is left beside it.
  std::vector<std::string> beside() {
    // Finds download or unpacking leftovers next to the target. The "profile" folder must exist by
    // now, or the iterator throws. The order of entries is unspecified, which does no harm while a
    // single name is expected.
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
  // The mask removes the file type and keeps the permission bits, including set-uid, set-gid and
  // sticky. A path that cannot be read gives 0, which matches none of the expected modes.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Release, InstallsTheTwoProgramsAndReplacesAnEarlierOne) {
  earlier();
  // "./riradur" has to land as riradur, while "lib/riradur" must not be taken for the program
  // although its last part matches. The other entries are harmless and are skipped without an
  // error.
  const std::string tgz = pack({{"./riradur", kStandIn},
                                {"riradur-worker", "worker"},
                                {"README.md", "text"},
                                {"lib", "", Item::kDir},
                                {"lib/riradur", "nested"}},
                               false);
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The target is passed with a trailing slash, yet Bin below is expected with a single one, so
  // Install has to normalise the path.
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
  // The last progress report must give the whole archive as both done and total, as the server's
  // answer declares its length.
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(tgz.size(), tgz.size())));

  Status now = StatusOf(target_);
  EXPECT_TRUE(now.Installed);
  EXPECT_EQ(now.Version, "0.2.8");
  // From here on StatusOf is tried on damaged folders: without the version file the version is
  // empty, and a folder named riradur does not count as the program.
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
  // On Windows the program names end in .exe, so the plain riradur entry is just another file to
  // skip.
  EXPECT_FALSE(fs::exists(target_ + "/riradur"));
  Result<Status> linked = installer(pack({{"riradur.exe", "", Item::kSymlink, "/bin/sh"}}, true), true)
                              .Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "The Riradur archive holds a link (riradur.exe); it was refused.");
  // The worker of the first install is still there, so the refused archive replaced nothing.
  EXPECT_EQ(testing::ReadFile(target_ + "/riradur-worker.exe"), "w");
}

TEST_F(Release, RefusalsKeepTheEarlierInstall) {
  struct Case {
    std::string what;
    std::vector<Item> items;
    std::string error;
  };
  // An unsafe name or a link condemns the whole archive, even when the entry is not one of the two
  // programs or follows a good riradur, as in "deeper". The last case unpacks without complaint
  // and fails only when the program is run, which must therefore happen before the swap.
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
  // The earlier install is set up once for all the cases, so each refusal has to leave it whole
  // for the next one.
  for (const Case& c : cases) {
    Result<Status> st = installer(pack(c.items, false)).Install(Context::Background(), target_, nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_TRUE(earlierKept()) << c.what;
    EXPECT_EQ(beside(), std::vector<std::string>{"renderer"}) << c.what;
  }
  // Both names mean the same file once "./" is dropped. The second must fail to be created rather
  // than overwrite the first, hence the system's "File exists" in the message.
  Result<Status> twice = installer(pack({{"riradur", kStandIn}, {"./riradur", kStandIn}}, false))
                             .Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("File exists"), std::string::npos) << twice.error().message();

  const std::string good = pack({{"riradur", kStandIn}}, false);
  for (const std::string& digest : {std::string(64, '0'), std::string()}) {
    Installer in = installer(good);
    // The digest is changed after installer() returns, because its own parameter treats an empty
    // digest as a request to compute the right one.
    in.Pins.begin()->second.SHA256 = digest;  // a wrong pin, and an unfilled one
    Result<Status> st = in.Install(Context::Background(), target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "The Riradur download does not match its pinned checksum; it was refused.");
  }
  Installer missing = installer(good);
  // Emptying files_ after the pin is made leaves a valid pin for an archive the server no longer
  // has, which gives the 404.
  files_.clear();
  Result<Status> st = missing.Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Riradur could not be downloaded: the server answered 404 Not Found.");
  // With Pins left empty the built-in table is used, and it has no entry for this platform.
  Installer none{.GOOS = "plan9", .GOARCH = "mips"};
  EXPECT_EQ(none.Install(Context::Background(), target_, nullptr).error().message(),
            "Riradur has no build for plan9/mips.");
  EXPECT_TRUE(earlierKept());
  EXPECT_EQ(beside(), std::vector<std::string>{"renderer"});
}

// A worker of exactly 600 MiB unpacks; one byte more is refused and the
// earlier install stays. (Zeros pack small, so the archive stays small.)
TEST_F(Release, AFileOfSixHundredMiBAndNoMore) {
  earlier();
  // Zeros shrink by a factor of about a thousand under gzip, to well under 1 MiB, so neither the
  // buffer in pack() nor the download limit comes into play, only the limit on one unpacked file.
  Result<Status> at =
      installer(pack({{"riradur", kStandIn}, {"riradur-worker", "", Item::kFile, "", kMaxFile}}, false))
          .Install(Context::Background(), target_, nullptr);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(target_ + "/riradur-worker")), kMaxFile);
  // Removes the 600 MiB install, so that the second half starts from the small earlier one again.
  fs::remove_all(target_);
  earlier();
  Result<Status> past =
      installer(pack({{"riradur", kStandIn}, {"riradur-worker", "", Item::kFile, "", kMaxFile + 1}}, false))
          .Install(Context::Background(), target_, nullptr);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "A file in the Riradur archive is larger than expected.");
  EXPECT_TRUE(earlierKept());
  EXPECT_EQ(beside(), std::vector<std::string>{"renderer"});
}

// A release server written by hand, to declare lengths it never sends.
class RawServer {
 public:
  enum Then { kHold, kClose };
  // Answers every connection with `head` and then `body`, then holds it
  // open until the client goes, or closes it.
  RawServer(std::string head, std::string body, Then then)
      : head_(std::move(head)), body_(std::move(body)), then_(then) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The address was bound with port 0, so the port the system chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known. It serves one connection at a
    // time and ends when accept() fails, which the destructor brings about by shutting the socket
    // down.
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        // A blank line ends the request's headers, and a GET has no body after it. The path is
        // never looked at, so any file name in a pin will do.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string out = head_ + body_;
        (void)!::write(c, out.data(), out.size());
        sent_ += 1;
        // With kHold this read blocks until the client hangs up. A client waiting for the declared
        // body would get nothing more, so a prompt refusal must rest on the headers alone.
        while (then_ == kHold && ::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rel/"; }
  int Answered() const { return sent_; }

 private:
  std::string head_, body_;
  Then then_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> sent_{0};
  // Declared last, so it is destroyed and joined first, while the members its loop uses still
  // exist. The join waits for a held connection, so the client must have gone by then.
  std::jthread thread_;
};

TEST(Riradur, DeclaredLengthsAndProgress) {
  const std::string dir = testing::MakeTempDir("riradur-len");
  const std::string tgz = pack({{"riradur", kStandIn}}, false);
  Installer in{
      .Pins = {{"linux/amd64", Pin{"r.tar.gz", Sha256Hex(tgz)}}}, .GOOS = "linux", .GOARCH = "amd64"};
  // 300 MiB and a byte declared: refused before any of the body is read.
  RawServer big("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxDownload + 1) + "\r\n\r\n", "",
                RawServer::kHold);
  in.BaseURL = big.URL();
  Result<Status> refused = in.Install(Context::Background(), dir + "/renderer", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The Riradur download is larger than expected; it was refused.");
  EXPECT_FALSE(fs::exists(dir + "/renderer"));
  // No length declared: progress sees -1 as the total.
  RawServer open("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", tgz, RawServer::kClose);
  // This answer has neither a length nor chunks, so the closing of the connection marks the end of
  // the body. The digest still has to match.
  in.BaseURL = open.URL();
  std::vector<std::int64_t> totals;
  std::int64_t last = 0;
  Result<Status> st =
      in.Install(Context::Background(), dir + "/renderer", [&](std::int64_t d, std::int64_t t) {
        totals.push_back(t);
        last = d;
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(last, static_cast<std::int64_t>(tgz.size()));
  ASSERT_FALSE(totals.empty());
  for (std::int64_t t : totals) EXPECT_EQ(t, -1);
}

TEST(Riradur, TheVersionCheck) {
  const std::string dir = testing::MakeTempDir("riradur-check");
  struct Case {
    std::string script;
    bool ok;
  };
  // Both the text and the exit status count: the third script prints the right version but exits
  // with 3 and is refused. The last file cannot be run as a program at all.
  const std::vector<Case> cases = {
      {kStandIn, true},
      {"#!/bin/sh\necho 'Chromium 156'\n", false},
      {"#!/bin/sh\necho 'Riradur 0.2.8'; exit 3\n", false},
      {"not a program", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = dir + "/p" + std::to_string(i++);
    testing::WriteFile(p, c.script);
    // Without the execute permission even the good script could not start.
    fs::permissions(p, fs::perms::owner_all);
    varnel::Status st = VersionCheck(p, "linux");
    EXPECT_EQ(bool(st), c.ok) << c.script;
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("Riradur was downloaded but does not run")) << c.script;
    }
  }
}

TEST(Riradur, UnsafeNamesAndPins) {
  // ".." is refused only as a whole part of a path: "a/.." is unsafe, while "..a", "a.." and
  // "a/...b" are ordinary names. Backslashes and drive letters are refused on every platform,
  // since the function is not told which one it serves.
  for (const char* bad : {"/x", "\\x", "a\\b", "C:x", "..", "../x", "a/../../x", "a/.."})
    EXPECT_TRUE(Unsafe(bad)) << bad;
  for (const char* fine : {"riradur", "./riradur", "a/b", "..a", "a..", "a/...b"})
    EXPECT_FALSE(Unsafe(fine)) << fine;
  EXPECT_EQ(PinTable().size(), 5u);
  // The table's keys say darwin/arm64 where the file name says aarch64 and macos, so the one
  // cannot be derived from the other by joining strings.
  EXPECT_EQ(PinTable().at("darwin/arm64").File, "riradur-aarch64-macos.tar.gz");
  EXPECT_EQ(PinTable().at("windows/amd64").File, "riradur-x86_64-windows.zip");
}

}  // namespace
}  // namespace varnel::desktop::riradur
