// The handoff's sealed stream and conversation rewriter beside the plain
// work they do, in the same run:
//   - sealing 256 MiB of varied bytes, written in 64 KiB pieces, against
//     bare EVP AES-256-GCM encrypting the same source frame by frame into
//     a frame buffer (the stream adds framing and a length per frame; both
//     encrypt from the source's bytes into the frame);
//   - opening against bare EVP over the same 64 KiB frames (the opener
//     decrypts from the reader's bytes into the caller's buffer);
//   - the peak memory of sealing and opening 10 MiB and 1 GiB streamed
//     through, which must not grow with the stream;
//   - the rewriter on a 100 MiB transcript that names no old path, against
//     one substring scan of the same bytes, and on one that names an old
//     path on every line, against the kit's JSON reader on the same lines.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "internal/base/json.h"
#include "internal/devicemove/rewriter.h"
#include "internal/devicemove/stream.h"

namespace varnel::devicemove {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class Discard : public Writer {
 public:
  Status Write(std::string_view data) override {
    bytes += data.size();
    if (!data.empty()) last = data.back();
    return OkStatus();
  }
  size_t bytes = 0;
  char last = 0;
};

class Collect : public Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    return OkStatus();
  }
  std::string out;
};

// A sealed stream of `total` bytes made as it is read: the sealer writes
// into a small buffer the reader drains, so nothing holds the whole stream.
class SealedSource : public Reader, public Writer {
 public:
  SealedSource(const std::string& receiver, size_t total) : left_(total), plain_(kFramePlain, 'p') {
    sealer_ = std::move(*Seal(*this, receiver, "m-bench"));
  }
  Status Write(std::string_view data) override {
    buf_.append(data);
    return OkStatus();
  }
  Result<size_t> Read(std::span<char> into) override {
    while (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
      if (done_) return 0;
      if (left_ == 0) {
        TRY(sealer_->Close());
        done_ = true;
        continue;
      }
      const size_t n = std::min(left_, plain_.size());
      TRY(sealer_->Write(std::string_view(plain_).substr(0, n)));
      left_ -= n;
    }
    const size_t n = std::min(into.size(), buf_.size() - at_);
    std::memcpy(into.data(), buf_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::unique_ptr<Sealer> sealer_;
  size_t left_;
  std::string plain_, buf_;
  size_t at_ = 0;
  bool done_ = false;
};

// The sealed stream in memory, lent as the hub's answer body is: the opener
// decrypts it where it lies.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(const std::string& s) : s_(s) {}
  Result<size_t> Read(std::span<char> into) override {
    const std::string_view got = *Lend(into.size());
    std::memcpy(into.data(), got.data(), got.size());
    return got.size();
  }
  bool Lends() const override { return true; }
  Result<std::string_view> Lend(size_t most) override {
    const size_t n = std::min(most, s_.size() - at_);
    const std::string_view out(s_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

// Seals the whole of `source`, written in 64 KiB pieces, into a writer that
// drops the frames.
double sealRate(const std::string& receiver, std::string_view source) {
  Discard out;
  const auto start = Clock::now();
  auto s = std::move(*Seal(out, receiver, "m-bench"));
  for (size_t done = 0; done < source.size(); done += kFramePlain)
    (void)s->Write(source.substr(done, kFramePlain));
  (void)s->Close();
  return source.size() / 1048576.0 / seconds(start);
}

// Bare EVP AES-256-GCM sealing `source` as the stream frames it: a nonce
// per frame, each 64 KiB of the source encrypted into one frame buffer, the
// tag after it.
double evpSealRate(std::string_view source) {
  unsigned char key[32] = {1}, nonce[12] = {0};
  std::vector<unsigned char> frame(kFrameMax);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, 1);
  const auto start = Clock::now();
  for (uint64_t i = 0; i * kFramePlain < source.size(); ++i) {
    std::memcpy(nonce, &i, sizeof i);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
    const size_t n = std::min(kFramePlain, source.size() - i * kFramePlain);
    int out = 0;
    EVP_CipherUpdate(ctx, frame.data(), &out,
                     reinterpret_cast<const unsigned char*>(source.data()) + i * kFramePlain,
                     static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, frame.data() + out, &out);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + n);
  }
  EVP_CIPHER_CTX_free(ctx);
  return source.size() / 1048576.0 / seconds(start);
}

// Bytes that differ all through, as a package's are, made once.
std::string variedBytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

size_t drain(Opener& o) {
  std::vector<char> buf(kFramePlain);
  size_t total = 0;
  for (;;) {
    auto n = o.Read(buf);
    if (!n) {
      std::fprintf(stderr, "open failed: %s\n", n.error().message().c_str());
      return total;
    }
    if (*n == 0) return total;
    total += *n;
  }
}

double openRate(const Key& key, const std::string& stream, size_t plain) {
  const auto start = Clock::now();
  MemoryReader in(stream);
  auto o = std::move(*key.Open(in, "m-bench"));
  if (drain(*o) != plain) std::fprintf(stderr, "short open\n");
  return plain / 1048576.0 / seconds(start);
}

// Bare EVP AES-256-GCM opening the same frames: a nonce per frame, the
// frame in place, the tag beside it. With `frames` each frame is first
// copied into the buffer from frames sealed here before, as a reader that
// does not lend must; without, the one buffer is opened again and again.
// `sealInto` seals that many bytes of one buffer's frames into it instead,
// to make `frames`.
double evpOpenRate(size_t total, const std::string* frames, std::string* sealInto = nullptr) {
  unsigned char key[32] = {1}, nonce[12] = {0};
  std::vector<unsigned char> buf(kFrameMax, 'p');
  const bool encrypt = sealInto != nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, encrypt);
  size_t failed = 0;
  const auto start = Clock::now();
  for (uint64_t i = 0; i * kFramePlain < total; ++i) {
    std::memcpy(nonce, &i, sizeof i);
    if (frames) std::memcpy(buf.data(), frames->data() + i * kFrameMax, kFrameMax);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt);
    int n = 0;
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), kFramePlain);
    if (encrypt) {
      EVP_CipherFinal_ex(ctx, buf.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + kFramePlain);
      sealInto->append(reinterpret_cast<char*>(buf.data()), kFrameMax);
      std::fill(buf.begin(), buf.end(), 'p');
    } else {
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + kFramePlain);
      failed += EVP_CipherFinal_ex(ctx, buf.data() + n, &n) != 1;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  if (frames && failed) std::fprintf(stderr, "%zu frames did not open\n", failed);
  return total / 1048576.0 / seconds(start);
}

void stream() {
  Key key = std::move(*NewKey());
  const std::string pub = key.Public();
  // Memory: the peak after 10 MiB through both sides, then after 1 GiB.
  const auto through = [&](size_t total) {
    SealedSource src(pub, total);
    auto o = std::move(*key.Open(src, "m-bench"));
    if (drain(*o) != total) std::fprintf(stderr, "short stream\n");
  };
  const long base = peakKiB();
  through(10u << 20);
  const long small = peakKiB();
  through(1u << 30);
  const long large = peakKiB();
  std::printf("memory: peak %ld KiB before, %ld KiB after 10 MiB, %ld KiB after 1 GiB sealed and opened\n",
              base, small, large);

  constexpr size_t kSize = 256u << 20;
  const std::string source = variedBytes(kSize);
  double seal = 0, evp_seal = 0, open = 0, evp_open = 0, copy_open = 0;
  Collect sealed;
  {
    auto s = std::move(*Seal(sealed, pub, "m-bench"));
    for (size_t done = 0; done < kSize; done += kFramePlain) (void)s->Write(source.substr(done, kFramePlain));
    (void)s->Close();
  }
  std::string evp_frames;
  evpOpenRate(kSize, nullptr, &evp_frames);
  const std::string before = bench::LoadAverage();
  for (int round = 0; round < 3; ++round) {
    seal = std::max(seal, sealRate(pub, source));
    evp_seal = std::max(evp_seal, evpSealRate(source));
    open = std::max(open, openRate(key, sealed.out, kSize));
    evp_open = std::max(evp_open, evpOpenRate(kSize, nullptr));
    copy_open = std::max(copy_open, evpOpenRate(kSize, &evp_frames));
  }
  std::printf(
      "sealed stream, 256 MiB of varied bytes, best of 3 rounds taking turns (load before %s, after %s)\n",
      before.c_str(), bench::LoadAverage().c_str());
  std::printf(
      "seal  %6.0f MiB/s   EVP from the source into a frame buffer %6.0f MiB/s (ratio %.2f, goal >= 0.9)\n",
      seal, evp_seal, seal / evp_seal);
  std::printf(
      "open  %6.0f MiB/s   EVP in place %6.0f MiB/s (ratio %.2f)   EVP with the frame copied in %6.0f MiB/s (ratio %.2f)\n",
      open, evp_open, open / evp_open, copy_open, open / copy_open);
}

// A Claude Code-like transcript of about `size` bytes; `old` goes into the
// cwd of every line when given.
std::vector<std::string> transcriptLines(size_t size, const std::string& old) {
  std::vector<std::string> lines;
  const std::string cwd = old.empty() ? "/Users/someone/code/project" : old + "/project";
  size_t total = 0;
  for (int i = 0; total < size; ++i) {
    std::string l =
        R"({"parentUuid":"1b4c9a3e-5f1d-4e2a-9c7b-)" + std::to_string(100000000000 + i) +
        R"(","isSidechain":false,"userType":"external","cwd":")" + cwd +
        R"(","sessionId":"5b0c2f4e-1a2b-4c3d-8e9f-0123456789ab","version":"2.1.358","type":"assistant",)"
        R"("message":{"role":"assistant","content":[{"type":"text","text":"Reading the file and )"
        R"(checking what it does with the \"options\" it is given, line )" +
        std::to_string(i) +
        R"(.\nThen the tests."},{"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":")" +
        cwd + R"(/src/main.cc","limit":200}}]},"timestamp":"2026-12-27T10:00:00.000Z"})";
    total += l.size() + 1;
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s.append(l).push_back('\n');
  return s;
}

void rewriter() {
  constexpr size_t kSize = 100u << 20;
  const Rewriter r =
      NewRewriter("darwin", "darwin", {{"/Users/old", "/Users/new"}, {"/Users/old/project", "/w/p"}});
  {
    const std::string content = joined(transcriptLines(kSize, ""));
    double ours = 1e9, scan = 1e9;
    for (int round = 0; round < 3; ++round) {
      std::string in = content;  // Lines takes its content
      auto start = Clock::now();
      auto out = r.Lines(std::move(in));
      ours = std::min(ours, seconds(start));
      if (!out || out->size() != content.size()) std::fprintf(stderr, "rewrite failed\n");
      start = Clock::now();
      const void* hit = memmem(content.data(), content.size(), "/Users/old", 10);
      scan = std::min(scan, seconds(start));
      if (hit) std::fprintf(stderr, "unexpected hit\n");
    }
    const double mib = content.size() / 1048576.0;
    std::printf("rewrite, no old path:    %7.0f MiB/s   substring scan %7.0f MiB/s   ratio %.2f\n",
                mib / ours, mib / scan, scan / ours);
  }
  {
    const auto lines = transcriptLines(kSize, "/Users/old");
    const std::string content = joined(lines);
    double ours = 1e9, parse = 1e9;
    for (int round = 0; round < 3; ++round) {
      std::string in = content;
      auto start = Clock::now();
      auto out = r.Lines(std::move(in));
      ours = std::min(ours, seconds(start));
      if (!out || out->find("/Users/old") != std::string::npos) std::fprintf(stderr, "rewrite failed\n");
      start = Clock::now();
      size_t ok = 0;
      for (const auto& l : lines) ok += ParseJson(l).has_value();
      parse = std::min(parse, seconds(start));
      if (ok != lines.size()) std::fprintf(stderr, "parse failed\n");
    }
    const double mib = content.size() / 1048576.0;
    std::printf("rewrite, path each line: %7.0f MiB/s   kit JSON read  %7.0f MiB/s   ratio %.2f\n",
                mib / ours, mib / parse, parse / ours);
  }
}

}  // namespace
}  // namespace varnel::devicemove

int main() {
  varnel::devicemove::stream();
  varnel::devicemove::rewriter();
}
