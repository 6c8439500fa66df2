// The updater's heavy paths beside the plain tools doing the same work, in
// the same run:
//   - download and verify 512 MiB from a loopback server, against curl -o
//     then sha256sum of the same file (target: at least 0.8x their rate),
//     with the peak resident memory's growth (target: under 16 MiB);
//   - Unzip of a 300 MiB bundle-shaped zip (20,000 files, links), against
//     unzip -q (target: at least 0.7x);
//   - the deploy job log hiding 50 mask values in 100 MiB of command
//     output, against the same writer with no value to hide (target: at
//     least 0.5x).
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/internal/update/update.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/net/http.h"
#include "internal/vadeploy/internal.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;

// Times each of the updater's jobs against a reference on the same input and turns the two times
// into a ratio, reference over ours, so that above 1 means faster than the reference. Each of the
// three benchmarks builds its own input under the directory it is given, prints its figures and
// returns how many targets it missed, or 1 when a step it checks fails. main adds these up into
// the exit status.
double since(Mono::time_point t) { return std::chrono::duration<double>(Mono::now() - t).count(); }

// The highest resident size this process has reached, in KiB on Linux; it never falls. A
// difference of two readings therefore shows just what went beyond the earlier peak. Child
// processes are not included.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Waits for the command, so it can be timed. The line goes through the shell unquoted, so paths in
// it must hold no spaces or shell characters.
bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// Returns 0 or 1 so that results can be summed. With 6 s for the reference and 10 s for ours, the
// ratio 0.60 misses a target of 0.80 and gives 1.
int verdict(const char* what, double ratio, double target) {
  std::printf("%-28s %.2fx (target %.2fx) %s\n", what, ratio, target, ratio >= target ? "ok" : "BELOW");
  return ratio >= target ? 0 : 1;
}

int download(const std::string& dir) {
  const size_t size = size_t{512} << 20;
  const std::string file = dir + "/serve/release.zip";
  fs::create_directories(dir + "/serve");
  {
    // One random 1 MiB block written 512 times. Holding the whole file in memory would raise this
    // process's peak and hide the growth measured below.
    std::string block = RandomBytes(1 << 20);
    FILE* f = std::fopen(file.c_str(), "wb");
    for (size_t done = 0; done < size; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  auto digest = Run(Context::Background(), {.argv = {"sha256sum", file}, .pipe_stdout = true});
  // sha256sum prints 64 hex digits and then the file name.
  const std::string sha = digest->out.substr(0, 64);
  // A server in a process of its own, so its memory is not counted here.
  auto server =
      Process::Start(Context::Background(), {.argv = {"python3", "-u", "-m", "http.server", "--bind",
                                                      "127.0.0.1", "0", "--directory", dir + "/serve"},
                                             .pipe_stdout = true});
  // Port 0 lets the system choose, so the port is taken from the server's first line, which -u
  // keeps from staying in a buffer. From "... port 43211 (..." the text between "port " and the
  // next space is 43211. That line also shows that the server is listening.
  std::string line;
  char c;
  while (::read((*server)->StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  const size_t at = line.find("port ");
  const std::string port = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
  const std::string url = "http://127.0.0.1:" + port + "/release.zip";

  auto t = Mono::now();
  if (!sh("curl -s -o " + dir + "/curl.zip " + url + " && sha256sum " + dir + "/curl.zip >/dev/null"))
    return 1;
  const double ref = since(t);
  fs::remove(dir + "/curl.zip");

  net::HttpClient client;
  // Read after the input is written and the client is made, so that their memory is already in the
  // peak.
  const long before = peakKiB();
  t = Mono::now();
  auto got = desktop::update::DownloadAs(Context::Background(), client, dir + "/updates", ".zip",
                                         {.url = url, .sha256 = sha});
  const double ours = since(t);
  const long grew = peakKiB() - before;
  if (!got) {
    std::printf("download failed: %s\n", got.error().message().c_str());
    return 1;
  }
  std::printf("download 512 MiB: ours %.2fs, curl + sha256sum %.2fs, peak RSS growth %ld KiB\n", ours, ref,
              grew);
  int bad = verdict("download and verify", ref / ours, 0.8);
  std::printf("%-28s %ld KiB (target under 16384 KiB) %s\n", "peak RSS growth", grew,
              grew < 16384 ? "ok" : "ABOVE");
  // Speed and memory count separately, so the result is 0, 1 or 2.
  return bad + (grew < 16384 ? 0 : 1);
}

int unzip(const std::string& dir) {
  const std::string zip = dir + "/bundle.zip";
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, zip.c_str());
  // Random bytes do not shrink: the zip holds about 300 MiB.
  const std::string noise = RandomBytes(15 << 10);
  const std::string text(512, 'v');
  for (int i = 0; i < 20'000; i++) {
    struct archive_entry* e = archive_entry_new();
    const std::string name =
        "Varnel.app/Contents/Resources/d" + std::to_string(i % 200) + "/f" + std::to_string(i);
    archive_entry_set_pathname(e, name.c_str());
    // True for 99, 199 and so on up to 19,999, which makes 200 links; a link carries a target and
    // no data.
    if (i % 100 == 99) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, ("f" + std::to_string(i - 1)).c_str());
      archive_write_header(a, e);
    } else {
      const std::string data = noise + text;
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      // The size belongs to the entry's header, so it is set before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, without which the file cannot be read below.
  archive_write_close(a);
  archive_write_free(a);

  auto t = Mono::now();
  if (!sh("unzip -q " + zip + " -d " + dir + "/ref")) return 1;
  const double ref = since(t);
  t = Mono::now();
  Status st = desktop::update::Unzip(zip, dir + "/ours");
  const double ours = since(t);
  if (!st) {
    std::printf("unzip failed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("unzip %lld MiB: ours %.2fs, unzip -q %.2fs\n",
              static_cast<long long>(fs::file_size(zip) >> 20), ours, ref);
  return verdict("unzip", ref / ours, 0.7);
}

// The mask values do not occur in the text, so the ratio shows the cost of looking for them, not
// of replacing them.
int masking(const std::string& dir) {
  vadeploy::Options o{.Dir = dir + "/deploy", .Log = Logger::Stderr()};
  vadeploy::Options plain = o;
  link::DeployJob job{.id = "masked"};
  for (int i = 0; i < 50; i++) job.mask.push_back("secret-value-" + RandomHex(8));
  link::DeployJob none{.id = "plain"};
  // Whole lines are added until the piece reaches 64 KiB, so it ends a little above that, always
  // at a line end. Both runs write the same piece.
  std::string piece;
  while (piece.size() < (64 << 10))
    piece += "Step 4/9 : RUN npm ci --omit=dev && echo building layer " + RandomHex(4) + "\n";
  const size_t total = size_t{100} << 20;
  auto run = [&](const vadeploy::Options& opts, const link::DeployJob& j) {
    vadeploy::LogWriter w(opts, j);
    auto t = Mono::now();
    for (size_t done = 0; done < total; done += piece.size()) (void)w.Write(piece);
    // Closed inside the timed part, so that work the writer leaves until then is counted.
    w.close();
    return since(t);
  };
  const double ref = run(plain, none);
  const double ours = run(o, job);
  std::printf("mask 100 MiB with 50 values: ours %.2fs, plain copy %.2fs\n", ours, ref);
  return verdict("masking", ref / ours, 0.5);
}

}  // namespace
}  // namespace varnel

int main() {
  // Line buffering shows each result as it is ready, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto dir = varnel::MakePrivateTempDir("varnel-update-bench-");
  if (!dir) return 2;
  // A plain sum, so a missed target in one benchmark does not keep the others from running. The
  // exit status is 0 when all targets are met, 1 otherwise, and 2 when there was no directory to
  // work in.
  int bad = varnel::download(*dir) + varnel::unzip(*dir) + varnel::masking(*dir);
  std::error_code ec;
  // With an error code, a failed removal does not throw and leaves the exit status as it is.
  std::filesystem::remove_all(*dir, ec);
  return bad == 0 ? 0 : 1;
}
