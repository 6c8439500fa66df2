// For download tests: an HTTPS file server on loopback with a test
// certificate authority (testing/peers/files_peer.js), and archives written
// with libarchive, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

// A certificate for localhost that the process trusts (SSL_CERT_FILE) for
// as long as the peer lives.
class FilesPeer {
 public:
  explicit FilesPeer(std::string root) : root_(std::move(root)) {
    const std::string dir = MakeTempDir("cert");
    cert_ = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    ProcessOptions c;
    c.argv = {"openssl",  "req",           "-x509",   "-newkey",
              "rsa:2048", "-nodes",        "-keyout", key,
              "-out",     cert_,           "-days",   "2",
              "-subj",    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
    auto made = Run(Context::Background(), c);
    if (!made || !made->status.Ok()) {
      ADD_FAILURE() << "openssl could not make a test certificate";
      return;
    }
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    ProcessOptions o;
    o.argv = {"node", SourceDir() + "/testing/peers/files_peer.js", cert_, key, root_};
    o.pipe_stdout = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) {
      ADD_FAILURE() << "cannot start node: " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!got.starts_with("PORT ")) {
      ADD_FAILURE() << "the files peer did not start: " << proc_->ErrorTail();
      return;
    }
    port_ = std::stoi(got.substr(5));
  }
  ~FilesPeer() {
    if (proc_) {
      proc_->KillGroup();
      (void)proc_->Wait();
    }
  }
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_, cert_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// One entry of a test archive.
struct Entry {
  enum Kind { kFile, kDir, kLink, kHardLink, kFifo } kind = kFile;
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
};

inline Entry File(std::string name, std::string content, int mode = 0644) {
  return {Entry::kFile, std::move(name), std::move(content), mode};
}
inline Entry Dir(std::string name) { return {Entry::kDir, std::move(name), "", 0755}; }
inline Entry Link(std::string name, std::string to) {
  return {Entry::kLink, std::move(name), std::move(to), 0777};
}
inline Entry HardLink(std::string name, std::string to) {
  return {Entry::kHardLink, std::move(name), std::move(to), 0644};
}

// `n` bytes that do not compress, the same in every run: archives of them
// are as large as their content.
inline std::string Noise(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Writes the entries as a zip ("zip"), a gzipped tar ("tar.gz") or a tar
// ("tar"), names exactly as given.
inline void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                         const std::string& kind) {
  struct archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == "tar.gz") archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::kLink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::kHardLink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace varnel::testing
