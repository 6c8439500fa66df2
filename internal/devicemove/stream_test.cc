// The sealed stream against published vectors, a golden stream, damaged
// streams, and an independent sealer and opener on Node's own crypto
// (testing/peers/sealed_stream.js).
#include "internal/devicemove/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::devicemove {
namespace {

// Two digits make one byte, so "4e" becomes 78, the letter N. The bound i + 1 < h.size() drops a
// lone last digit, and an empty text gives an empty string. std::stoi throws where a pair does not
// start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: a byte such as 0xde held in a signed char would be
  // negative and index outside k. As it is, 0xde gives k[13] and k[14], "de".
  for (unsigned char c : b) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// RFC 7748, section 6.1.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Collects the stream in memory and never fails. The count of calls lets a test tell no write at
// all from a write of nothing, which out alone cannot show.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    ++writes;
    return OkStatus();
  }
  std::string out;
  int writes = 0;
};

// Hands out at most `chunk` bytes a read, so frames arrive in pieces; with
// `lend` it lends them as the hub's answer body does.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 1 << 20, bool lend = false)
      : data_(std::move(data)), chunk_(chunk), lend_(lend) {}
  Result<size_t> Read(std::span<char> into) override {
    // Goes through Lend so that both ways of reading share one position and the same piece size.
    // The result is dereferenced unchecked because this Lend has no failing path.
    const std::string_view got = *Lend(into.size());
    std::copy_n(got.data(), got.size(), into.data());
    return got.size();
  }
  bool Lends() const override { return lend_; }
  Result<std::string_view> Lend(size_t most) override {
    // The smallest of three limits: what the caller asks for, the piece size, and what is left. At
    // the end nothing is left, so the view is empty and Read returns 0. As n never exceeds the
    // rest, at_ cannot pass data_.size().
    const size_t n = std::min({most, chunk_, data_.size() - at_});
    const std::string_view out(data_.data() + at_, n);
    at_ += n;
    return out;
  }
  // Bytes handed out so far by Read and Lend together, so a test can check how far the opener went
  // into the stream.
  size_t taken() const { return at_; }

 private:
  // Lent views point into this string, so it must not change while the reader is in use.
  std::string data_;
  size_t chunk_;
  bool lend_;
  size_t at_ = 0;
};

Key keyOf(std::string_view private_hex) {
  auto k = Key::FromPrivate(unhex(private_hex));
  EXPECT_TRUE(k) << ErrText(k);
  return std::move(*k);
}

// A xorshift generator with a fixed start, so the same n gives the same bytes on every run and a
// shorter text is a prefix of a longer one. The start must not be zero, or every byte would be
// zero.
std::string plainOf(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

Result<std::string> sealAll(std::string_view receiver, std::string_view move_id, std::string_view plain,
                            const KeySource& eph = NewKey) {
  // Declared before the sealer, which keeps a reference to it, so it is destroyed after it.
  StringWriter w;
  auto s = TRY(Seal(w, receiver, move_id, eph));
  // Odd pieces, so frames fill across writes.
  for (size_t at = 0; at < plain.size(); at += 40000) TRY(s->Write(plain.substr(at, 40000)));
  // Without Close the stream lacks its final frame and whatever is still held. For an empty
  // plaintext the loop above writes nothing, and Close alone makes the one frame.
  TRY(s->Close());
  return w.out;
}

// Reads the plaintext `read_size` bytes at a time: below a frame the opener
// hands out what it buffered, from a frame up it opens frames into the
// caller's buffer; from a reader that lends, it opens the frames where the
// reader holds them.
Result<std::string> openAll(const Key& key, std::string stream, std::string_view move_id,
                            size_t chunk = 1 << 20, size_t read_size = 10000, bool lend = false) {
  // The opener keeps a reference to r, so r must be declared first and outlive it.
  StringReader r(std::move(stream), chunk, lend);
  auto o = TRY(key.Open(r, move_id));
  std::string out;
  std::vector<char> buf(read_size);
  for (;;) {
    // An error leaves here and drops the plaintext gathered so far, so the caller gets the whole
    // text or an error, never a part.
    const size_t n = TRY(o->Read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(StreamVectors, X25519OfRfc7748) {
  Key alice = keyOf(kAlicePrivate), bob = keyOf(kBobPrivate);
  EXPECT_EQ(hex(alice.Public()), kAlicePublic);
  EXPECT_EQ(hex(bob.Public()), kBobPublic);
  // Each side combines its own private key with the other's public key; both must reach the same
  // secret, or sender and receiver would derive different frame keys.
  auto ab = detail::agree(alice, unhex(kBobPublic));
  auto ba = detail::agree(bob, unhex(kAlicePublic));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(*ab), kShared);
  EXPECT_EQ(hex(*ba), kShared);
}

// The 42 bytes asked for are more than one SHA-256 output of 32, so the derivation has to run a
// second block and cut it to 10 bytes.
TEST(StreamVectors, HkdfOfRfc5869) {
  // Test cases 1 and 3 (3: no salt, no info).
  auto okm = detail::hkdfSha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                                unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << ErrText(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  okm = detail::hkdfSha256(std::string(22, '\x0b'), "", "", 42);
  ASSERT_TRUE(okm) << ErrText(okm);
  EXPECT_EQ(hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(StreamVectors, AesGcmOfTheGcmPaper) {
  // Test case 15 of McGrew and Viega's GCM paper: AES-256, a
  // 96-bit nonce, no additional data.
  auto out = detail::sealGcm(
      unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
      unhex("cafebabefacedbaddecaf888"),
      unhex(
          "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16"
          "aedf5aa0de657ba637b391aafd255"));
  ASSERT_TRUE(out) << ErrText(out);
  // The last literal is the 16-byte tag and the two before it are the 64 bytes of ciphertext, so
  // this also pins that the tag follows the ciphertext.
  EXPECT_EQ(
      hex(*out),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
      "393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
}

TEST(Stream, AGoldenStreamMatchesByteForByte) {
  // A fixed ephemeral key makes the stream repeatable; with NewKey the header and the frame would
  // differ on each run.
  const KeySource alice = [] { return Key::FromPrivate(unhex(kAlicePrivate)); };
  auto s = sealAll(unhex(kBobPublic), "move-0001", "Varnel hands off.\n", alice);
  ASSERT_TRUE(s) << ErrText(s);
  // The length 0x22 is 34: 18 bytes of plaintext and 16 of tag. Any change to the header, the
  // nonce, the key derivation or its info changes these bytes, and streams sealed before such a
  // change would no longer open.
  EXPECT_EQ(hex(*s), "564e4831" + std::string(kAlicePublic) +
                         "00000022d2ebc974d32878752d93ecd1647810ed1653482b2de35626996675109c8ef6c11c02");
  EXPECT_EQ(std::string(detail::keyInfo("m")).size(), 24u);
  auto back = openAll(keyOf(kBobPrivate), *s, "move-0001");
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, "Varnel hands off.\n");
}

TEST(Stream, FramesAreLaidOutAsTheFormatSays) {
  Key key = keyOf(kBobPrivate);
  struct Case {
    size_t plain;
    std::vector<uint32_t> lengths;
  };
  // Empty plaintext still gives one frame, a bare tag of 16. Exactly 65,536 bytes fill a frame
  // that is not the final one, so an empty final frame follows. One byte more gives a final frame
  // of 1 + 16 = 17.
  for (const Case& c : std::vector<Case>{{0, {16}}, {65536, {65552, 16}}, {65537, {65552, 17}}}) {
    auto s = sealAll(key.Public(), "m-layout", plainOf(c.plain));
    ASSERT_TRUE(s) << ErrText(s);
    std::vector<uint32_t> lengths;
    // Starts behind the header and steps over length and frame. For 65,537 bytes it goes from 36
    // to 36 + 4 + 65,552 = 65,592, then by 4 + 17 to 65,613, the end.
    for (size_t at = kHeaderSize; at < s->size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(s->data() + at);
      // Bytes are read unsigned and widened before the shifts, so no sign bit gets in. The bytes
      // 00 01 00 10 give 65,536 + 16 = 65,552.
      const uint32_t l = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      lengths.push_back(l);
      at += 4 + l;
    }
    EXPECT_EQ(lengths, c.lengths) << c.plain;
    EXPECT_EQ(s->substr(0, 4), "VNH1");
  }
}

// Frames sealed from the caller's bytes and frames gathered from pieces are
// the same frames: however the plaintext is split into writes, the stream
// is byte for byte the one of a single write.
TEST(Stream, TheStreamDoesNotDependOnHowItWasWritten) {
  // The streams can only be compared because all of them use this one ephemeral key.
  const KeySource alice = [] { return Key::FromPrivate(unhex(kAlicePrivate)); };
  const std::string plain = plainOf(3 * kFramePlain + 777);
  const auto sealIn = [&](std::vector<size_t> pieces) {
    StringWriter w;
    auto s = Seal(w, unhex(kBobPublic), "m-split", alice);
    // An EXPECT, as gtest's ASSERT returns without a value and this lambda returns a string.
    EXPECT_TRUE(s) << ErrText(s);
    size_t at = 0;
    for (size_t i = 0; at < plain.size(); ++i) {
      // The sizes repeat in turn until the plaintext is used up, the last piece being cut to fit.
      // A list needs at least one size above zero, or the loop would never advance; the 0 in the
      // last list puts an empty write in mid-stream.
      const size_t n = std::min(pieces[i % pieces.size()], plain.size() - at);
      EXPECT_TRUE((*s)->Write(std::string_view(plain).substr(at, n)));
      at += n;
    }
    EXPECT_TRUE((*s)->Close());
    return w.out;
  };
  const std::string whole = sealIn({plain.size()});
  for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{
           {kFramePlain}, {1}, {kFramePlain - 1}, {kFramePlain + 1}, {100, 2 * kFramePlain, 0, 5}}) {
    EXPECT_EQ(sealIn(pieces), whole) << "first piece " << pieces[0];
  }
  auto back = openAll(keyOf(kBobPrivate), whole, "m-split");
  ASSERT_TRUE(back) << ErrText(back);
  // Compared inside EXPECT_TRUE so that a mismatch does not print nearly 200 KB of binary text, as
  // EXPECT_EQ would.
  EXPECT_TRUE(*back == plain);
}

TEST(Stream, RefusesKeysThatAreNoneWithNothingWritten) {
  // The first key has the wrong length. The second has the right one, so a check of the length
  // alone would not refuse it.
  for (const std::string& key : {std::string(31, '\x09'), std::string(32, '\0')}) {
    StringWriter w;
    auto s = Seal(w, key, "m-1");
    EXPECT_FALSE(s) << key.size();
    EXPECT_EQ(w.writes, 0);
    EXPECT_TRUE(w.out.empty());
  }
  StringWriter w;
  auto s = Seal(w, std::string(31, '\x09'), "m-1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the other device's key is not one: it has 31 bytes, not 32");
}

TEST(Stream, AClosedSealerRefusesWrites) {
  Key key = keyOf(kBobPrivate);
  StringWriter w;
  auto s = Seal(w, key.Public(), "m-1");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  const size_t written = w.out.size();
  // A second final frame would be bytes after the stream's end, which the opener refuses, so
  // closing again must succeed and add nothing.
  EXPECT_TRUE((*s)->Close());  // a second Close does nothing
  EXPECT_EQ(w.out.size(), written);
  auto st = (*s)->Write("more");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kClosed);
}

// Overwrites the four bytes of a frame's length in place, high byte first, leaving the stream's
// size as it was. The position must have four bytes from it on; 65,553 becomes 00 01 00 11.
void putLength(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 24), s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8), s[at + 3] = static_cast<char>(v);
}

TEST(Stream, EachDamageGivesItsOwnError) {
  Key key = keyOf(kBobPrivate);
  // Gives three full frames and a final one of 100 bytes, so there are whole frames to cut
  // between, damage and swap.
  const std::string plain = plainOf(3 * 65536 + 100);
  const std::string good = *sealAll(key.Public(), "m-good", plain);
  const size_t frame = 4 + kFrameMax;
  // With 4 + 65,552 = 65,556 bytes to a full frame, the first starts at 36 and the second at
  // 65,592.
  const size_t f0 = kHeaderSize, f1 = f0 + frame;
  struct Case {
    std::string name;
    std::string stream;
    std::string_view want;
    std::string move = "m-good";
  };
  std::vector<Case> cases;
  cases.push_back({"header cut", good.substr(0, 20), kCutOff});
  // The cut falls exactly between two frames and all that is left is intact; only the missing
  // final frame gives it away.
  cases.push_back({"cut after a full frame", good.substr(0, f1), kCutOff});
  cases.push_back({"cut inside a length", good.substr(0, f1 + 2), kCutOff});
  cases.push_back({"cut inside a frame", good.substr(0, f1 + 1000), kCutOff});
  cases.push_back({"final frame missing", good.substr(0, f0 + 3 * frame), kCutOff});
  {
    std::string s = good;
    // Skips the second frame's length, so the flip hits ciphertext and not the frame's size.
    s[f1 + 4 + 77] ^= 0x10;
    cases.push_back({"a flipped bit", s, kNotForUs});
  }
  {
    std::string s = good;
    s[f1 - 1] ^= 0x01;  // in the first frame's tag
    cases.push_back({"a flipped tag bit", s, kNotForUs});
  }
  {
    std::string s = good;
    // Both frames have the same size, so the layout stays valid. Each now opens under the other's
    // frame number, hence the wrong nonce, and its tag does not match.
    std::swap_ranges(s.begin() + f0, s.begin() + f1, s.begin() + f1);
    cases.push_back({"swapped frames", s, kNotForUs});
  }
  // The header still reads well, since the move id is not in it; the id goes into the frame key,
  // so the first frame fails to open.
  cases.push_back({"another move id", good, kNotForUs, "m-other"});
  {
    std::string s = good;
    // 15 is one less than a bare tag, and 65,553 below is one more than the largest frame, so the
    // two cases sit just outside both limits.
    putLength(s, f0, 15);
    cases.push_back({"length 15", s, kDamaged});
    s = good;
    putLength(s, f0, 65553);
    cases.push_back({"length 65553", s, kDamaged});
  }
  cases.push_back({"a byte after the end", good + "x", kTrailing});
  {
    std::string s = good;
    s[3] = '2';
    cases.push_back({"wrong magic", s, kNotOurs});
  }
  // Lending or copying, and reads below or at a frame's size, take different paths through the
  // opener; each must report the same error. With pieces of 7,000 bytes a full frame needs at
  // least ten.
  for (const bool lend : {false, true}) {
    for (const size_t read : {size_t{10000}, kFramePlain}) {
      for (const auto& c : cases) {
        auto got = openAll(key, c.stream, c.move, 7000, read, lend);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want) << c.name << ", reading " << read << (lend ? ", lent" : "");
      }
      // The undamaged stream has to open on the same path, or the errors above would prove nothing
      // about the damage.
      auto got = openAll(key, good, "m-good", 7000, read, lend);
      ASSERT_TRUE(got) << ErrText(got);
      EXPECT_TRUE(*got == plain);
    }
  }
}

TEST(Stream, ABadLengthIsRefusedBeforeItsBytesAreRead) {
  Key key = keyOf(kBobPrivate);
  std::string s = *sealAll(key.Public(), "m-1", plainOf(100));
  for (uint32_t bad : {15u, 65553u}) {
    std::string d = s.substr(0, kHeaderSize + 4);
    putLength(d, kHeaderSize, bad);
    // Enough bytes follow for either length, so a refusal cannot come from the stream running out.
    d += std::string(70000, 'z');
    StringReader r(d, 1);  // a byte a read, so the count is exact
    auto o = key.Open(r, "m-1");
    ASSERT_TRUE(o);
    char buf[16];
    auto n = (*o)->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), kDamaged);
    // 40 bytes: the header and the length. One more would mean the opener had begun to read a
    // frame whose length it should refuse.
    EXPECT_EQ(r.taken(), kHeaderSize + 4);
  }
}

TEST(Stream, PlaintextComesOutBeforeTheEndIsKnown) {
  Key key = keyOf(kBobPrivate);
  const std::string plain = plainOf(65536 + 10);
  std::string s = *sealAll(key.Public(), "m-1", plain);
  // Keeps 36 + 4 + 65,552 bytes, all of the first frame and nothing after it.
  s.resize(kHeaderSize + 4 + kFrameMax);  // the final frame is gone
  StringReader r(s);
  auto o = key.Open(r, "m-1");
  ASSERT_TRUE(o);
  std::vector<char> buf(65536);
  auto n = (*o)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65536u);
  EXPECT_EQ(std::string(buf.data(), 65536), plain.substr(0, 65536));
  // The missing end shows up as an error, not as a 0. A caller may therefore treat the plaintext
  // it got as complete only once Read has returned 0.
  n = (*o)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), kCutOff);
}

// The Node peer: seal or open with the independent implementation.
Result<RunOutput> node(std::vector<std::string> args, std::string_view input) {
  ProcessOptions o;
  o.argv = {"node", testing::SourceDir() + "/testing/peers/sealed_stream.js"};
  // The mode, the key in hex and the move id follow the script's path; the stream or plaintext
  // itself goes through stdin.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(120)));
  return Run(ctx, std::move(o), input, 64 << 20);
}

TEST(StreamPeer, CrossesBothWaysWithNodesCrypto) {
  const std::string receiver_private = plainOf(32);
  Key key = *Key::FromPrivate(receiver_private);
  // An empty text, an exact frame, one byte more, and 10 MiB, which is 160 full frames and an
  // empty final one.
  for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}, size_t{10} << 20}) {
    const std::string plain = plainOf(size);
    // Ours sealed, Node opens.
    auto sealed = sealAll(key.Public(), "move-cross", plain);
    ASSERT_TRUE(sealed) << ErrText(sealed);
    auto opened = node({"open", hex(receiver_private), "move-cross"}, *sealed);
    ASSERT_TRUE(opened) << ErrText(opened);
    ASSERT_TRUE(opened->status.Ok()) << size << ": " << opened->err;
    EXPECT_TRUE(opened->out == plain) << size;
    // Node sealed, ours opens.
    auto theirs = node({"seal", hex(key.Public()), "move-cross"}, plain);
    ASSERT_TRUE(theirs) << ErrText(theirs);
    ASSERT_TRUE(theirs->status.Ok()) << size << ": " << theirs->err;
    for (const bool lend : {false, true}) {
      // The odd size, 65,537, is read in pieces below a frame and the even ones a frame at a time,
      // so Node's streams go through both ways of reading.
      auto back = openAll(key, theirs->out, "move-cross", 50000, size % 2 ? 10000 : kFramePlain, lend);
      ASSERT_TRUE(back) << size << ": " << ErrText(back);
      EXPECT_TRUE(*back == plain) << size;
    }
    // Node refuses ours for another move.
    auto other = node({"open", hex(receiver_private), "move-other"}, *sealed);
    // The process itself must have run; the refusal is then read from its exit status, so a
    // failure to start Node does not pass for one.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->status.Ok());
  }
}

}  // namespace
}  // namespace varnel::devicemove
