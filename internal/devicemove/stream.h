// The sealed handoff stream: a package travels from the sending device
// through the hub to the receiving device sealed to a key only the receiver
// holds, so the hub merely carries it and the receiver notices a package
// that was cut short, changed, reordered or sealed for another device.
//
//   "VNH1" | sender's ephemeral X25519 public key (32) | frames
//   frame:  length L (4, big-endian) | AES-256-GCM output (L = plaintext + 16)
//
// Every frame but the last holds 65,536 bytes of plaintext; the last, the
// final frame, holds 0 to 65,535 and is always there. The nonce is the frame
// number (8 bytes, big-endian), three zero bytes and a final flag, so the
// end of the stream is authenticated too. The frame key is HKDF-SHA256 of
// the X25519 secret, salted with both public keys, with the move id in the
// info: a package sealed for one move does not open as another's.
//
// Private keys, shared secrets and frame keys stay in memory, are wiped when
// freed and never appear in an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace varnel::devicemove {

// Where sealed bytes go. A failed write ends the stream.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Where sealed bytes come from: up to `into.size()` bytes, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> into) = 0;

  // A reader that already holds its bytes in memory may lend them, so the
  // layer above works on them where they lie instead of copying them out
  // first. Lend hands out up to `most` bytes, taken as read and valid until
  // the reader is next called; empty at the end. Read and Lend may be mixed.
  virtual bool Lends() const { return false; }
  virtual Result<std::string_view> Lend(size_t most);
};

inline constexpr size_t kFramePlain = 65536;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kFrameMax = kFramePlain + kTagSize;
inline constexpr size_t kHeaderSize = 36;
inline constexpr std::string_view kMagic = "VNH1";

// The texts of the stream's failures.
inline constexpr std::string_view kCutOff = "the handoff's package was cut off";
inline constexpr std::string_view kNotOurs = "the handoff's package is not one Varnel made";
inline constexpr std::string_view kDamaged = "the handoff's package is damaged";
inline constexpr std::string_view kNotForUs = "the handoff's package is damaged or not for this device";
inline constexpr std::string_view kTrailing = "the handoff's package goes on after its end";
inline constexpr std::string_view kClosed = "the package is closed";

class Opener;

// An X25519 private key: the receiver's for one handoff, or a sender's
// ephemeral one. Only in memory; freed (and so wiped) with the object.
class Key {
 public:
  Key() = default;
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // The key made from 32 private bytes (RFC 7748's scalar), for a fixed
  // ephemeral key in tests; the bytes are the caller's to wipe.
  static Result<Key> FromPrivate(std::string_view scalar);
  friend Result<Key> NewKey();

  explicit operator bool() const { return pkey_ != nullptr; }

  // The 32-byte public key.
  std::string Public() const;

  // Reads the stream's header from `in` and returns the reader of its
  // plaintext. The Opener uses the key only here: it may outlive it.
  Result<std::unique_ptr<Opener>> Open(Reader& in, std::string_view move_id) const;

  EVP_PKEY* pkey() const { return pkey_; }

 private:
  explicit Key(EVP_PKEY* pkey) : pkey_(pkey) {}
  EVP_PKEY* pkey_ = nullptr;
};

// A fresh key from the system's cryptographic random source.
Result<Key> NewKey();

// Makes the sender's ephemeral key: NewKey, or a fixed key in tests.
using KeySource = std::function<Result<Key>()>;

// The writer Seal returns. Close seals the rest as the final frame; it does
// not close the downstream writer.
class Sealer : public Writer {
 public:
  ~Sealer() override;
  Status Write(std::string_view data) override;
  Status Close();

 private:
  friend Result<std::unique_ptr<Sealer>> Seal(Writer&, std::string_view, std::string_view, const KeySource&);
  Sealer(Writer& out, EVP_CIPHER_CTX* cipher);
  // Seals the held bytes and then `more` as one frame and writes it.
  Status sealFrame(bool final, std::string_view more);

  Writer& out_;
  EVP_CIPHER_CTX* cipher_;
  // The frame being filled: the plaintext that came in pieces, sealed in
  // place, and the rest encrypted into it from the caller's bytes; room for
  // a frame and its tag, made once.
  std::unique_ptr<unsigned char[]> buf_;
  size_t held_ = 0;
  uint64_t frame_ = 0;
  bool closed_ = false;
  Status failed_;
};

// Writes the header of a stream sealed to `receiver` (a 32-byte public key)
// for `move_id` and returns its writer. Nothing is written when the key is
// refused.
Result<std::unique_ptr<Sealer>> Seal(Writer& out, std::string_view receiver, std::string_view move_id,
                                     const KeySource& ephemeral = NewKey);

// The reader Open returns: plaintext frame by frame, then the end.
class Opener : public Reader {
 public:
  ~Opener() override;
  Result<size_t> Read(std::span<char> into) override;

 private:
  friend class Key;
  Opener(Reader& in, EVP_CIPHER_CTX* cipher);
  // Reads and opens the next frame into `dest`; its plaintext size.
  Result<size_t> nextFrame(unsigned char* dest);

  Reader& in_;
  EVP_CIPHER_CTX* cipher_;
  // A sealed frame read from a reader that does not lend, or the plaintext
  // of one opened for a caller with less room than a frame.
  std::unique_ptr<unsigned char[]> buf_;
  size_t at_ = 0, held_ = 0;  // the plaintext not yet handed out
  uint64_t frame_ = 0;
  bool final_ = false;
  bool ended_ = false;
};

namespace detail {

// The pieces, for their published test vectors.
Result<std::string> agree(const Key& own, std::string_view peer_public);
Result<std::string> hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t size);
// AES-256-GCM with a 12-byte nonce and no AAD: ciphertext then tag.
Result<std::string> sealGcm(std::string_view key, std::string_view nonce, std::string_view plain);
// The info of the frame key's derivation for a move.
std::string keyInfo(std::string_view move_id);

}  // namespace detail
}  // namespace varnel::devicemove
