// What the update tests share: zips written with libarchive, app bundles in
// temporary folders, the codesign and plutil stand-ins, and a loopback
// release server.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/update/install.h"
#include "internal/base/random.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::desktop::update::rig {
namespace fs = std::filesystem;

// One member of a test zip. `perm` counts for files only, as WriteZip gives folders 0755 and links
// 0777, and a folder's `data` is not used.
struct Entry {
  enum Kind { kFile, kDir, kLink };
  std::string name;
  Kind kind = kFile;
  std::string data;  // a file's content, a link's target
  int perm = 0644;
};

// Names and link targets go in as given, ".." included, so tests can build zips that Unzip must
// refuse. A failed ASSERT returns from this function only; the caller runs on.
inline void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.kind == Entry::kDir) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.kind == Entry::kLink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_perm(en, 0777);
      archive_entry_set_symlink(en, e.data.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.perm);
      // Set before the header is written, because libarchive takes the amount of data to expect
      // from the entry.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    // An empty file consists of its header alone.
    if (e.kind == Entry::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(en);
  }
  // Closing writes the zip's central directory, so the file is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string Stub(const std::string& name) { return testing::SourceDir() + "/testing/stubs/" + name; }
// Replaces the /usr/bin defaults of SignTools, so tests run the stubs from the source tree.
inline SignTools Tools() { return {.codesign = Stub("codesign"), .plutil = Stub("plutil")}; }

// The identifier is inserted unescaped, so it must not hold XML characters such as "&" or "<". The
// display name is fixed, which lets a test see a restamped title.
inline std::string Plist(const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         id + "</string>\n\t<key>CFBundleDisplayName</key>\n\t<string>Varnel</string>\n</dict>\n</plist>\n";
}

// The entries of an app bundle named `app` ("Varnel.app") whose main
// program is the shell script `program`.
inline std::vector<Entry> AppEntries(const std::string& app, const std::string& id,
                                     const std::string& program) {
  // Only the top folder has an entry of its own; the folders below it must be made by Unzip. The
  // link's target counts from Contents/Frameworks, so "../Resources" is Contents/Resources and
  // stays inside the bundle.
  return {{.name = app + "/", .kind = Entry::kDir},
          {.name = app + "/Contents/Info.plist", .data = Plist(id)},
          {.name = app + "/Contents/MacOS/Varnel", .data = program, .perm = 0755},
          {.name = app + "/Contents/Resources/varnel-core", .data = "#!/bin/sh\nexit 0\n", .perm = 0755},
          {.name = app + "/Contents/Frameworks/Current", .kind = Entry::kLink, .data = "../Resources"}};
}

// Runs the codesign stand-in's ad-hoc signing on a bundle folder.
inline void Sign(const std::string& bundle) {
  // The same arguments as the last step of Restamp. The path stands in single quotes for the
  // shell, so it must not contain one.
  const std::string cmd = Stub("codesign") + " --force --deep --sign - '" + bundle + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Lays an app bundle out as files under `dir`.
inline std::string MakeApp(const std::string& dir, const std::string& app, const std::string& id,
                           const std::string& program, bool sign = true) {
  // The random part keeps calls in the same folder apart. The zip is removed again, because tests
  // list `dir` and expect only the bundle.
  const std::string zip = dir + "/.make-" + RandomHex(4) + ".zip";
  WriteZip(zip, AppEntries(app, id, program));
  EXPECT_TRUE(Unzip(zip, dir));
  fs::remove(zip);
  const std::string bundle = dir + "/" + app;
  // Signed once all files are in place; a later change to them makes the check fail.
  if (sign) Sign(bundle);
  return bundle;
}

// A zip of a signed app, as a release carries it.
inline std::string SignedAppZip(const std::string& dir, const std::string& id, const std::string& program) {
  const std::string work = dir + "/.zipwork-" + RandomHex(4);
  fs::create_directories(work);
  MakeApp(work, "Varnel.app", id, program);
  std::vector<Entry> entries;
  // This iterator does not descend into linked folders, so what lies behind Frameworks/Current is
  // packed once, under Resources.
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(work).string();
    // Asked before is_directory, which follows links: Current would otherwise be packed as a real
    // folder.
    if (it->is_symlink()) {
      entries.push_back({.name = rel, .kind = Entry::kLink, .data = fs::read_symlink(it->path()).string()});
    } else if (it->is_directory()) {
      // The trailing slash is how a zip marks a folder.
      entries.push_back({.name = rel + "/", .kind = Entry::kDir});
    } else {
      struct stat st;
      ::stat(it->path().c_str(), &st);
      // Keeping the permission bits leaves the scripts executable after the app is unpacked again.
      entries.push_back(
          {.name = rel, .data = testing::ReadFile(it->path()), .perm = static_cast<int>(st.st_mode & 0777)});
    }
  }
  const std::string zip = dir + "/new-" + RandomHex(4) + ".zip";
  WriteZip(zip, entries);
  fs::remove_all(work);
  return zip;
}

// A loopback server: the hub's release route and the files it points at.
class ReleaseServer {
 public:
  ReleaseServer() {
    net::Router r;
    // The handlers capture `this` and take the lock, since requests may arrive while the test
    // thread changes or reads the same fields.
    r.Handle("GET", "/api/v1/releases/latest", [this](const net::ServerRequest& req) {
      std::lock_guard lock(mu_);
      asks_.push_back(req.target);
      return net::ServerResponse{.status = latest_status_, .body = latest_};
    });
    r.HandlePrefix("GET", "/files/", [this](const net::ServerRequest& req) {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so a request that ends in 404 counts as well.
      downloads_++;
      auto it = files_.find(req.path);
      if (it == files_.end()) return net::ServerResponse{.status = 404};
      return net::ServerResponse{.status = 200, .body = it->second};
    });
    // Port 0 lets the system pick a free port, which URL then reports; servers of parallel tests
    // do not collide.
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(r), {.max_body = 1 << 20});
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  // Stopped before the members go, because the handlers use them.
  ~ReleaseServer() { server_->Shutdown(seconds(1)); }
  std::string URL() const { return "http://" + server_->Addr(); }
  // Serves `data` at /files/<name> and gives its address.
  std::string Put(const std::string& name, std::string data) {
    std::lock_guard lock(mu_);
    // A second Put under the same name replaces the content.
    files_["/files/" + name] = std::move(data);
    return URL() + "/files/" + name;
  }
  void SetLatest(int status, std::string body) {
    std::lock_guard lock(mu_);
    // Status and body change under one lock, so a request sees both old or both new.
    latest_status_ = status;
    latest_ = std::move(body);
  }
  int Downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<std::string> Asks() const {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  mutable std::mutex mu_;
  // Until SetLatest is called, the release route answers 404 with an empty body.
  int latest_status_ = 404;
  std::string latest_;
  std::map<std::string, std::string> files_;
  int downloads_ = 0;
  std::vector<std::string> asks_;
  // Declared last and so destroyed first, ahead of the mutex and maps its handlers use.
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace varnel::desktop::update::rig
