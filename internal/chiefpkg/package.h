// A chief chat's conversation package: the agent's conversation files with a
// manifest, as one zstd stream over a tar archive, so a chat whose
// conversation the hub keeps between turns can continue on any of the
// person's machines. The package is neither sealed nor enciphered; a digest
// of it travels beside it.
//
// Layout: one zstd stream; inside, one ustar archive (PAX headers only for
// names that do not fit) whose first entry is "manifest.json" and whose
// other entries are "conversation/<rel>", in the manifest's order. Every
// entry is a regular file of mode 0600 with time, owner and group zero.
//
// Both ends work wholly in memory; the caller's caps bound that memory,
// together with the limit on the number of files here. A package from
// outside is hostile until Unpack has checked it: nothing else is allowed in
// it, and nothing of a refused package is returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::chiefpkg {

struct Manifest {
  int version = 0;  // written as 2 by the packer; not checked when read
  std::string from_os;
  std::string from_home;
  std::string from_dir;
  std::string provider;
  std::string session_id;
  // Names relative to the agent's configuration folder, '/' between
  // elements, in the order of the archive's entries.
  std::vector<std::string> conversation;
};
VARNEL_RECORD(Manifest, FIELD(version), FIELD(from_os), FIELD(from_home), FIELD(from_dir),
              FIELD_OMIT(provider), FIELD_OMIT(session_id), FIELD_OMIT(conversation));

// One conversation file.
struct File {
  std::string Rel;
  std::string Data;
};

struct Unpacked {
  Manifest manifest;
  std::vector<File> files;  // in the manifest's order
};

inline constexpr int kVersion = 2;
// Files a package may hold besides its manifest.
inline constexpr size_t kMaxFiles = 20000;
// The decompressor may use at least this much memory, whatever the cap.
inline constexpr uint64_t kMinWindow = 1 << 20;

// The package of `files`, which must match the manifest's conversation one
// to one, in order, with clean names ("chiefpkg: the files are not the
// manifest's" otherwise).
Result<std::string> Pack(const Manifest& manifest, const std::vector<File>& files);

// Checks and opens a package. `cap` bounds the sum of the entries' declared
// sizes, the manifest's included, and (raised to kMinWindow) the memory the
// decompressor may use.
Result<Unpacked> Unpack(std::string_view package, uint64_t cap);

// Whether `name` is a clean relative name: not empty, not absolute, no "\",
// and no empty, "." or ".." element.
bool cleanRel(std::string_view name);

}  // namespace varnel::chiefpkg
