// Files written so that a reader sees either the old or the new content,
// never a torn one, and private folders made safely in shared places.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel {

// Reported (through wrapping) when a file or folder does not exist.
extern const Error kErrNotExist;  // "file does not exist"

// How the temporary file of an atomic write is named.
enum class TempName {
  // prefix + random text + suffix, created exclusively.
  kRandom,
  // "<path>" + temp_suffix (".tmp" when that is empty), made anew: what held
  // the name before is removed and the file is created exclusively, never
  // through a link. Writes through it are taken one at a time, so two
  // overlapping saves of one file never mix.
  kFixed,
};

// Whether an atomic write waits until what it put in place is on disk.
enum class Flush {
  // The file and its folder are flushed before the write returns: the new
  // content survives a crash or a power loss.
  kToDisk,
  // Nothing waits for the disk, and a crash may leave the old content or an
  // empty file; readers still see the old or the new content, never a torn
  // one. Only for files where that loses nothing: one that describes the
  // running process and is removed when it ends (core.json, sessions.json),
  // content that says no more than an empty or an older file would, or a
  // new file holding only defaults that the next start sets again the same
  // way, whose reader takes an empty one as absent (LeftEmptyByCrash).
  kNone,
};

struct WriteOptions {
  mode_t mode = 0600;
  // Name start of the temporary file; "" means "." + the file's stem + "-"
  // (".settings-" for settings.json).
  std::string temp_prefix;
  // Name end after the random text: ".json" names core.json's temporary
  // file ".core-<random>.json". With TempName::kFixed, what follows the
  // file's own name (".varnel-tmp" names "<path>.varnel-tmp").
  std::string temp_suffix;
  TempName temp_name = TempName::kRandom;
  Flush flush = Flush::kToDisk;
};

// Writes a temporary file in the same folder (named as opts says), flushes
// it to disk, renames it over `path` and flushes the folder (the flushes
// left out for Flush::kNone), so a reader sees the old or the new
// content, never a torn one. The temporary file is removed on any failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// Whether `content`, a file's whole content, is all a crash can have left
// of a file written with Flush::kNone: nothing, or zero bytes alone (its
// size reached the disk, its content did not). A reader of such a file
// takes it as absent.
bool LeftEmptyByCrash(std::string_view content);

// The whole file; fails when it is larger than `limit` bytes.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
// The rest of an open file, to its end; `path` only names it in errors.
Result<std::string> ReadOpen(int fd, const std::string& path, size_t limit = SIZE_MAX);

// The names in a folder ("." and ".." left out) in lexical order; none
// when it cannot be read.
std::vector<std::string> SortedNames(const std::string& dir);

// `path` when nothing is there (a link counts, dangling or not), else the
// first of "<path>-2", "<path>-3", ... that is free.
std::string FreePath(const std::string& path);

// Makes the folder and its missing parents with `mode`; a folder that
// already exists is fine.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// A new folder of mode 0700 under $TMPDIR (else /tmp) named prefix plus
// random text; made with mkdir, so no one else can have made or linked it
// first.
Result<std::string> MakePrivateTempDir(std::string_view prefix);

// $HOME, else the password database's home folder, else "/".
std::string HomeDir();

// The user's configuration folder: "Library/Application Support" in the
// home folder on macOS, else $XDG_CONFIG_HOME when absolute, else ".config"
// in the home folder; "" when it cannot be determined.
std::string UserConfigDir();

}  // namespace varnel
