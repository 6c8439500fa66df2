/*
 * Seals a byte stream for one receiving key and opens it again, as a header followed by
 * AES-256-GCM frames. Seal writes kMagic and an ephemeral X25519 public key, Key::Open reads them,
 * and both reach the same frame key through frameCipher, from the shared secret, the two public
 * keys and the move id. Sealer and Opener count frames in step, since the count and a final mark
 * make up each nonce. Frames before the final one are full and the final one is short, so the
 * writer has to call Close: a stream without its final frame is refused.
 */
#include "internal/devicemove/stream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <utility>

namespace varnel::devicemove {
namespace {

// The label of the frame key's derivation; the move id follows it.
constexpr std::string_view kLabel = "VNH1 handoff frame key ";
// The label goes into the key derivation, so any change to it yields other frame keys, and
// packages sealed before the change no longer open. The assertion guards its length, not its
// wording.
static_assert(kLabel.size() == 23);

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;

// Secret bytes on the stack, wiped however the scope ends.
template <size_t N>
struct Wiped {
  std::array<unsigned char, N> bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
};

// The OpenSSL error queue may name what failed inside the library; it never
// holds key material, but it is cleared so nothing stale is reported later.
Error cryptoError(std::string_view what) {
  ERR_clear_error();
  return Errorf("devicemove: {} failed", what);
}

// The frame number fills bytes 0 to 7, highest first, and byte 11 holds the final mark. Frame 258
// puts 1 in byte 6 and 2 in byte 7. Since the mark is part of the nonce, a frame sealed as final
// does not open as a middle one, or the other way round.
std::array<unsigned char, kNonceSize> nonceOf(uint64_t frame, bool final) {
  std::array<unsigned char, kNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(frame >> (56 - 8 * i));
  n[11] = final ? 1 : 0;
  return n;
}

// Highest byte first, as Opener::nextFrame puts it together again: 65552 is written as 0, 1, 0,
// 16.
void putLength(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The caller owns the returned key and has to free it on every path.
Result<EVP_PKEY*> publicKey(std::string_view raw) {
  if (raw.size() != kKeySize) return Failf("it has {} bytes, not {}", raw.size(), kKeySize);
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!k) return Fail(cryptoError("reading the X25519 public key"));
  return k;
}

// The X25519 secret of `own` and `peer` into `out`. OpenSSL refuses a
// result of all zeros (a peer key of low order).
Status agreeInto(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  if (!ctx) return Fail(cryptoError("X25519 agreement"));
  // Goes in as the room in `out` and comes back as the bytes written, so it is checked again after
  // the derivation.
  size_t len = kKeySize;
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out, &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(cryptoError("X25519 agreement"));
  return OkStatus();
}

Status hkdfInto(std::string_view secret, std::string_view salt, std::string_view info, unsigned char* out,
                size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(cryptoError("HKDF"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go before the context is
  // even checked.
  EVP_KDF_free(kdf);
  if (!ctx) return Fail(cryptoError("HKDF"));
  char digest[] = "SHA256";
  // The parameters only point at the caller's bytes, which have to stay alive until EVP_KDF_derive
  // returns. The casts are there because the constructors take non-const pointers; the derivation
  // only reads. A size of 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out, size, params) == 1;
  EVP_KDF_CTX_free(ctx);  // wipes its copy of the secret
  if (!ok) return Fail(cryptoError("HKDF"));
  return OkStatus();
}

// An AES-256-GCM context holding `key`, for nonces to be set frame by frame.
Result<EVP_CIPHER_CTX*> gcmContext(const unsigned char* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Fail(cryptoError("AES-256-GCM"));
  // Done in steps: the cipher is chosen, then the nonce length set, then the key loaded, with -1
  // keeping the direction from the first call. No nonce is set here, so each frame has to supply
  // its own before any data. The caller owns the context.
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, -1) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return Fail(cryptoError("AES-256-GCM"));
  }
  return ctx;
}

// The frame cipher of a stream from the secret of the two keys.
Result<EVP_CIPHER_CTX*> frameCipher(EVP_PKEY* own, EVP_PKEY* peer, std::string_view ephemeral,
                                    std::string_view receiver, std::string_view move_id, bool encrypt) {
  Wiped<kKeySize> secret, key;
  TRY(agreeInto(own, peer, secret.data()));
  std::string salt;
  salt.reserve(2 * kKeySize);
  // Both ends must join the keys in this order, ephemeral first. Seal passes the key it has just
  // made and the receiver's; Key::Open passes the key from the header and its own public key.
  salt.append(ephemeral).append(receiver);
  const std::string info = detail::keyInfo(move_id);
  TRY(hkdfInto(std::string_view(reinterpret_cast<const char*>(secret.data()), kKeySize), salt, info,
               key.data(), kKeySize));
  return gcmContext(key.data(), encrypt);
}

// Seals one frame into `buf`: the `held` bytes already there in place, then
// the bytes of `from` straight after them (GCM takes its input in any
// pieces), the tag last.
bool sealFrameInto(EVP_CIPHER_CTX* ctx, uint64_t frame, bool final, unsigned char* buf, size_t held,
                   std::string_view from) {
  const auto nonce = nonceOf(frame, final);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  int n = 0;
  // Encrypts in place, which works because GCM output is as long as its input. `buf` needs room
  // for `held`, `from` and the tag together. For an empty final frame both updates are skipped and
  // only the tag is produced.
  if (held > 0 && EVP_CipherUpdate(ctx, buf, &n, buf, static_cast<int>(held)) != 1) return false;
  const size_t plain = held + from.size();
  if (!from.empty() &&
      EVP_CipherUpdate(ctx, buf + held, &n, reinterpret_cast<const unsigned char*>(from.data()),
                       static_cast<int>(from.size())) != 1)
    return false;
  int tail = 0;
  return EVP_CipherFinal_ex(ctx, buf + plain, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, buf + plain) == 1;
}

// Reads exactly `into.size()` bytes; false when the stream ends or fails
// first.
bool readFull(Reader& in, std::span<char> into) {
  size_t got = 0;
  while (got < into.size()) {
    auto n = in.Read(into.subspan(got));
    // A read may bring fewer bytes than asked for, so the loop goes on; an error and an end of
    // stream look the same to the caller.
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace

// -- Reader ------------------------------------------------------------------

Result<std::string_view> Reader::Lend(size_t) {
  return Failf("devicemove: this reader does not lend its bytes");
}

// -- Key ---------------------------------------------------------------------

Key::Key(Key&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}

Key::~Key() { EVP_PKEY_free(pkey_); }

Result<Key> Key::FromPrivate(std::string_view scalar) {
  if (scalar.size() != kKeySize) return Failf("devicemove: a private key has {} bytes", kKeySize);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(scalar.data()), scalar.size());
  if (!k) return Fail(cryptoError("making the X25519 key"));
  return Key(k);
}

Result<Key> NewKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (!ctx) return Fail(cryptoError("making the X25519 key"));
  // Has to start as null: that makes EVP_PKEY_keygen allocate the key, which the returned Key then
  // owns.
  EVP_PKEY* k = nullptr;
  const bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &k) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(cryptoError("making the X25519 key"));
  return Key(k);
}

std::string Key::Public() const {
  std::string out(kKeySize, '\0');
  size_t len = out.size();
  // A key that was moved away, or one OpenSSL cannot export, gives an empty string instead of an
  // error.
  if (!pkey_ || EVP_PKEY_get_raw_public_key(pkey_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  return out;
}

Result<std::unique_ptr<Opener>> Key::Open(Reader& in, std::string_view move_id) const {
  std::array<char, kHeaderSize> header;
  // A stream shorter than the header counts as cut off, whatever it holds; kMagic is compared only
  // once all of it has arrived.
  if (!readFull(in, header)) return Fail(Error(std::string(kCutOff)));
  if (std::string_view(header.data(), kMagic.size()) != kMagic) return Fail(Error(std::string(kNotOurs)));
  // A view into `header`, used below as part of the salt, so it has to be the bytes exactly as
  // they came.
  const std::string_view ephemeral(header.data() + kMagic.size(), kKeySize);
  auto parsed = publicKey(ephemeral);
  if (!parsed) return Fail(Wrap(parsed.error(), "devicemove: the package's key is not one"));
  EVP_PKEY* peer = *parsed;
  auto cipher = frameCipher(pkey_, peer, ephemeral, Public(), move_id, false);
  // Freed before the result is looked at, so success and failure both release it.
  EVP_PKEY_free(peer);
  if (!cipher) return Fail(cipher.error());
  // The Opener takes over the cipher and goes on reading from `in`, which has to outlive it.
  return std::unique_ptr<Opener>(new Opener(in, *cipher));
}

// -- Sealer ------------------------------------------------------------------

Result<std::unique_ptr<Sealer>> Seal(Writer& out, std::string_view receiver, std::string_view move_id,
                                     const KeySource& ephemeral) {
  auto parsed = publicKey(receiver);
  if (!parsed) return Fail(Wrap(parsed.error(), "the other device's key is not one"));
  EVP_PKEY* peer = *parsed;
  // The ephemeral private key lives only as long as this call; the Sealer keeps just the cipher
  // made from it.
  auto own = ephemeral();
  if (!own) {
    EVP_PKEY_free(peer);
    return Fail(own.error());
  }
  const std::string eph = own->Public();
  auto cipher = frameCipher(own->pkey(), peer, eph, receiver, move_id, true);
  EVP_PKEY_free(peer);
  if (!cipher) return Fail(cipher.error());
  std::unique_ptr<Sealer> s(new Sealer(out, *cipher));
  std::string header;
  header.reserve(kHeaderSize);
  header.append(kMagic).append(eph);
  // Written only once the cipher exists, so a bad receiver key or a failed derivation leaves `out`
  // without a single byte. If this write fails, `s` frees the cipher on the way out.
  TRY(out.Write(header));
  return s;
}

Sealer::Sealer(Writer& out, EVP_CIPHER_CTX* cipher)
    : out_(out), cipher_(cipher), buf_(new unsigned char[kFrameMax]) {}

// Does not seal what is still held: bytes that wait in the buffer are lost unless Close was
// called.
Sealer::~Sealer() {
  EVP_CIPHER_CTX_free(cipher_);  // wipes the frame key
  OPENSSL_cleanse(buf_.get(), kFrameMax);
}

Status Sealer::Write(std::string_view data) {
  if (closed_) return Fail(Error(std::string(kClosed)));
  // A failure sticks. Part of a frame may already be in the output, so nothing that follows could
  // be read.
  if (!failed_) return failed_;
  while (!data.empty()) {
    // Between calls held_ stays below kFramePlain. With an empty buffer, two frames' worth plus 5
    // bytes seals two frames straight from `data` and leaves 5 bytes waiting.
    const size_t take = std::min(kFramePlain - held_, data.size());
    if (held_ + take < kFramePlain) {
      // Not a whole frame yet: whether it is the final one is not known
      // until it fills or the stream closes, so its bytes wait here.
      std::memcpy(buf_.get() + held_, data.data(), take);
      held_ += take;
      return OkStatus();
    }
    // The frame fills, so it is not the final one: it is sealed now, the
    // caller's bytes encrypted straight into the frame.
    TRY(sealFrame(false, data.substr(0, take)));
    data.remove_prefix(take);
  }
  return OkStatus();
}

Status Sealer::Close() {
  if (closed_) return OkStatus();
  if (!failed_) return failed_;
  // Set before sealing, so a second call cannot add another final frame.
  closed_ = true;
  // Always shorter than a full frame, even empty. After input of exactly kFramePlain bytes the
  // full frame has already gone out, and this one holds only its tag, which is what Opener needs
  // to see the end.
  return sealFrame(true, {});
}

Status Sealer::sealFrame(bool final, std::string_view more) {
  const size_t plain = held_ + more.size();
  if (!sealFrameInto(cipher_, frame_, final, buf_.get(), held_, more)) {
    // frame_ has not moved on yet, so sealing again would use the same nonce with the same key,
    // which GCM does not allow. Recording the failure here and below is what stops Write and Close
    // from trying.
    failed_ = Fail(cryptoError("sealing a frame"));
    return failed_;
  }
  unsigned char len[4];
  putLength(len, static_cast<uint32_t>(plain + kTagSize));
  Status st = out_.Write(std::string_view(reinterpret_cast<const char*>(len), sizeof len));
  if (st) st = out_.Write(std::string_view(reinterpret_cast<const char*>(buf_.get()), plain + kTagSize));
  if (!st) {
    failed_ = st;
    return st;
  }
  ++frame_;
  held_ = 0;
  return OkStatus();
}

// -- Opener ------------------------------------------------------------------

Opener::Opener(Reader& in, EVP_CIPHER_CTX* cipher)
    : in_(in), cipher_(cipher), buf_(new unsigned char[kFrameMax]) {}

Opener::~Opener() {
  EVP_CIPHER_CTX_free(cipher_);
  OPENSSL_cleanse(buf_.get(), kFrameMax);
}

Result<size_t> Opener::Read(std::span<char> into) {
  if (into.empty()) return 0;
  // Equal positions mean that the buffer is used up. The loop is needed because an empty final
  // frame yields no bytes and the end must still be checked.
  while (at_ == held_) {
    if (ended_) return 0;
    if (final_) {
      char extra;
      // After the final frame one more byte is asked for: if one comes, the package has something
      // behind its end and is refused.
      auto n = in_.Read(std::span<char>(&extra, 1));
      if (n && *n > 0) return Fail(Error(std::string(kTrailing)));
      ended_ = true;
      return 0;
    }
    // Room for any frame: it is opened straight into the caller's buffer.
    if (into.size() >= kFramePlain) {
      const size_t n = TRY(nextFrame(reinterpret_cast<unsigned char*>(into.data())));
      // This path leaves at_ and held_ alone, so they stay equal. A size of 0 can only be an empty
      // final frame, and returning it here would skip the check for trailing bytes.
      if (n > 0) return n;
      continue;
    }
    at_ = 0;
    held_ = TRY(nextFrame(buf_.get()));
  }
  const size_t n = std::min(into.size(), held_ - at_);
  std::memcpy(into.data(), buf_.get() + at_, n);
  at_ += n;
  return n;
}

// Opens the next frame into `dest`, which needs room for a full frame's plaintext. The bytes are
// written before the tag is checked, so they count only once a size is returned.
Result<size_t> Opener::nextFrame(unsigned char* dest) {
  unsigned char len[4];
  // Also reached when the stream stops neatly between two frames: no final frame was seen, so it
  // is cut off and not ended.
  if (!readFull(in_, std::span<char>(reinterpret_cast<char*>(len), sizeof len))) {
    return Fail(Error(std::string(kCutOff)));
  }
  const uint32_t l = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  // The lower bound keeps the subtraction below from wrapping, the upper one keeps the frame
  // inside buf_.
  if (l < kTagSize || l > kFrameMax) return Fail(Error(std::string(kDamaged)));
  const size_t plain = l - kTagSize;
  // Every frame but the final one holds a whole frame of plaintext, so its
  // length alone says which nonce it was sealed under.
  const bool final = plain < kFramePlain;
  const auto nonce = nonceOf(frame_, final);
  if (EVP_CipherInit_ex(cipher_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) {
    return Fail(cryptoError("opening a frame"));
  }
  unsigned char tag[kTagSize];
  if (in_.Lends()) {
    // Opened piece by piece where the reader holds it, straight into
    // `dest`: GCM takes its input in any pieces.
    for (size_t got = 0; got < plain;) {
      // A piece may be shorter than asked for, so each is decrypted at its own offset until
      // `plain` bytes are done. The tag follows them and is read separately.
      auto piece = in_.Lend(plain - got);
      if (!piece || piece->empty()) return Fail(Error(std::string(kCutOff)));
      int n = 0;
      if (EVP_CipherUpdate(cipher_, dest + got, &n, reinterpret_cast<const unsigned char*>(piece->data()),
                           static_cast<int>(piece->size())) != 1) {
        return Fail(cryptoError("opening a frame"));
      }
      got += piece->size();
    }
    if (!readFull(in_, std::span<char>(reinterpret_cast<char*>(tag), kTagSize)))
      return Fail(Error(std::string(kCutOff)));
  } else {
    // `dest` may be this same buffer, and then the frame is decrypted in place. The tag lies
    // behind the ciphertext and is not overwritten.
    unsigned char* sealed = buf_.get();
    if (!readFull(in_, std::span<char>(reinterpret_cast<char*>(sealed), l)))
      return Fail(Error(std::string(kCutOff)));
    int n = 0;
    if (plain > 0 && EVP_CipherUpdate(cipher_, dest, &n, sealed, static_cast<int>(plain)) != 1) {
      return Fail(cryptoError("opening a frame"));
    }
    std::memcpy(tag, sealed + plain, kTagSize);
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(cipher_, dest + plain, &tail) != 1) {
    // A failed tag is an expected answer: another receiver's key, another move id, a changed byte
    // or a frame out of its order all end here. The queue is cleared so that no later call reports
    // it.
    ERR_clear_error();
    return Fail(Error(std::string(kNotForUs)));
  }
  // Both change only after the tag has been accepted. Read looks at final_ to know when no further
  // frame may follow.
  final_ = final;
  ++frame_;
  return plain;
}

// -- Test vectors ------------------------------------------------------------

namespace detail {

// Label and move id are joined without a separator, which stays unambiguous because the label is
// fixed. Both ends have to use the same move id, or the frames do not open.
std::string keyInfo(std::string_view move_id) {
  std::string info(kLabel);
  info.append(move_id);
  return info;
}

Result<std::string> agree(const Key& own, std::string_view peer_public) {
  EVP_PKEY* peer = TRY(publicKey(peer_public));
  Wiped<kKeySize> secret;
  Status st = agreeInto(own.pkey(), peer, secret.data());
  EVP_PKEY_free(peer);
  // Looked at only after the peer key is freed, since TRY returns at once on an error.
  TRY(st);
  return std::string(reinterpret_cast<const char*>(secret.data()), kKeySize);
}

Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t size) {
  std::string out(size, '\0');
  TRY(hkdfInto(secret, salt, info, reinterpret_cast<unsigned char*>(out.data()), size));
  return out;
}

Result<std::string> sealGcm(std::string_view key, std::string_view nonce, std::string_view plain) {
  // The sizes are checked here because OpenSSL gets bare pointers and would read past a shorter
  // string.
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Failf("devicemove: bad GCM key or nonce");
  EVP_CIPHER_CTX* ctx = TRY(gcmContext(reinterpret_cast<const unsigned char*>(key.data()), true));
  std::string out(plain.size() + kTagSize, '\0');
  // Copied first so that encryption runs in place; the result is the ciphertext followed by the
  // tag, the layout sealFrameInto produces too.
  std::memcpy(out.data(), plain.data(), plain.size());
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
                        1) == 1 &&
      (plain.empty() || EVP_CipherUpdate(ctx, buf, &n, buf, static_cast<int>(plain.size())) == 1) &&
      EVP_CipherFinal_ex(ctx, buf + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, buf + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(cryptoError("AES-256-GCM"));
  return out;
}

}  // namespace detail
}  // namespace varnel::devicemove
