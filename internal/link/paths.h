// Sensitive places that another machine may not read or write through a
// linked call: system secrets, the credential folders and files of the home
// folder, and files whose names mark keys and environment files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::link {

// Whether names are compared as the file system compares them. macOS folds
// case (~/.SSH is ~/.ssh there); Linux does not.
enum class FoldCase { kNo, kYes };

inline constexpr FoldCase kPlatformFoldCase =
#ifdef __APPLE__
    FoldCase::kYes;
#else
    FoldCase::kNo;
#endif

// True when `path` is a sensitive place by its text alone, compared exactly
// as passed. `home` may be empty; `extra` holds further sensitive places of
// the caller.
bool SecretPathText(std::string_view path, std::string_view home, const std::vector<std::string>& extra,
                    FoldCase fold = FoldCase::kNo);

// What opening `path` reaches: every symbolic link along it followed (a
// dangling one too, since writing through it creates its target), and the
// part below the deepest existing folder appended lexically. A relative path
// is taken from the working folder. Loops end the walk where they start.
std::string RealPath(std::string_view path);

// The check for anything another machine asks to read or write: true when
// the path as passed (callers pass a cleaned absolute path) or the real path
// of what it reaches is a sensitive place, with the places themselves taken
// both as written and as resolved, and names folded where the file system
// folds them. A text check alone would let a link into ~/.ssh, or ~/.SSH on
// macOS, through.
bool SecretPath(std::string_view path, std::string_view home, const std::vector<std::string>& extra,
                FoldCase fold = kPlatformFoldCase);

}  // namespace varnel::link
