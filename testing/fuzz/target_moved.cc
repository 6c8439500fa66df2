// What moves between machines as outside bytes: the archive inside a chief
// conversation package, and the session files an import reads.
#include <zstd.h>

#include <string>

#include "internal/chiefpkg/package.h"
#include "internal/sessionimport/sessionimport.h"
#include "testing/fuzz/properties.h"

namespace varnel::fuzz {

namespace {

constexpr uint64_t kCap = 1 << 20;

// The input is the archive; the package is that archive compressed, so the
// mutations reach the archive reader rather than the stream's checksum.
std::string compressed(std::string_view tar) {
  std::string out(ZSTD_compressBound(tar.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

// An opened package holds exactly its manifest's clean names within the
// cap, and packs again into a package that opens the same.
std::optional<Finding> CheckChiefPackage(std::string_view input) {
  Result<chiefpkg::Unpacked> u = chiefpkg::Unpack(compressed(input), kCap);
  if (!u) {
    if (!u.error().message().starts_with("chiefpkg: "))
      return Broke("errors name the package", u.error().message());
    return std::nullopt;
  }
  if (u->files.size() != u->manifest.conversation.size())
    return Broke("files are the manifest's", std::to_string(u->files.size()) + " files");
  uint64_t total = 0;
  for (size_t i = 0; i < u->files.size(); ++i) {
    if (u->files[i].Rel != u->manifest.conversation[i] || !chiefpkg::cleanRel(u->files[i].Rel))
      return Broke("files are the manifest's clean names", Quote(u->files[i].Rel));
    total += u->files[i].Data.size();
  }
  if (total > kCap) return Broke("within the cap", std::to_string(total));
  Result<std::string> again = chiefpkg::Pack(u->manifest, u->files);
  if (!again) return Broke("an opened package packs again", again.error().message());
  Result<chiefpkg::Unpacked> reopened = chiefpkg::Unpack(*again, kCap);
  if (!reopened || EncodeJson(reopened->manifest) != EncodeJson(u->manifest) ||
      reopened->files.size() != u->files.size())
    return Broke("a repacked package opens the same", ErrText(reopened));
  for (size_t i = 0; i < u->files.size(); ++i) {
    if (reopened->files[i].Data != u->files[i].Data)
      return Broke("a repacked package opens the same", Quote(u->files[i].Rel));
  }
  return std::nullopt;
}

// A session read as either agent's gives bounded items whose texts are cut
// and whose record reads back as written.
std::optional<Finding> CheckSession(std::string_view input) {
  for (auto read : {sessionimport::ReadClaudeFrom, sessionimport::ReadCodexFrom}) {
    std::string_view left = input;
    Result<sessionimport::Session> s = read([&](char* buf, size_t n) -> Result<size_t> {
      n = std::min(n, left.size());
      std::copy_n(left.data(), n, buf);
      left.remove_prefix(n);
      return n;
    });
    if (!s) return Broke("a held session reads", s.error().message());
    if (s->items.size() > sessionimport::kKeepItems)
      return Broke("items are bounded", std::to_string(s->items.size()));
    for (const sessionimport::Item& item : s->items) {
      const size_t most = sessionimport::kCutBytes + std::string_view("… (cut)").size();
      if (item.text.size() > most || item.output.size() > most)
        return Broke("texts are cut", Quote(item.text));
      if (!item.input.empty() && !ParseJson(item.input.text))
        return Broke("input is JSON", Quote(item.input.text));
      if (auto f = RoundTrip<sessionimport::Item>(EncodeJson(item))) return f;
    }
  }
  return std::nullopt;
}

}  // namespace varnel::fuzz
