// A session's files saved from the hub: an edited text file saved only over
// the version the person opened, plans stored under docs/plans, and the
// folders both make inside the session's folder without following a link
// out of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/link/request.h"

namespace varnel::tools {

// The "write" sub-record of "write_file".
struct WriteFile {
  std::string path;  // relative to the session's folder; one leading "/" is ignored
  std::string text;
  std::string base;  // the text hash the edit started from
};
VARNEL_RECORD(WriteFile, FIELD(path), FIELD(text), FIELD(base));

// The answers of "write_file" (`conflict`: the file changed, nothing was
// written) and "save_plan".
using link::Saved;
using link::SavedPlan;

// What saveFile answers: the values, or a refusal.
struct SaveAnswer {
  Saved saved;
  std::string error;       // "" when saved (or in conflict)
  bool not_found = false;  // the file is gone
};

// The "plan" sub-record of "save_plan".
struct SavePlan {
  std::string text;
  std::string title;
  std::string date;  // YYYY-MM-DD
};
VARNEL_RECORD(SavePlan, FIELD(text), FIELD_OMIT(title), FIELD(date));

inline constexpr size_t kMaxSavedText = 1 << 20;

// SHA-256 of the text as 64 lower-case hex digits.
std::string TextHash(std::string_view text);
// The text in lower case with runs of anything but a-z and 0-9 made one
// "-", at most 60 characters, no "-" at either end; `fallback` when empty.
std::string Slug(std::string_view text, std::string_view fallback);
// The slug of a plan's title, "plan" when empty.
std::string PlanSlug(std::string_view title);
// Go's path.Clean of a relative or absolute path.
std::string CleanPath(std::string_view path);

// Saves `w` in the session's folder `dir` (a real path). Saves of one file
// are taken one at a time from the read to the rename.
SaveAnswer SaveFile(const std::string& dir, const WriteFile* w);
// Replaces the file's content through a temporary file and a rename; the
// file gets exactly the permission bits `perm`.
Status ReplaceFile(const std::string& path, std::string_view content, unsigned perm);
// Stores the plan as docs/plans/<date>-<slug>.md (-2 … -99 when taken)
// and gives that relative path.
Result<std::string> SavePlanFile(const std::string& dir, const SavePlan* plan);

// Makes the folder `rel` ("docs/plans") inside the session's folder `dir`
// (a real path), each missing part with mode 0755, and gives its real
// path. A part whose real path leaves the session's folder is refused.
Result<std::string> MakeInside(const std::string& dir, const std::string& rel);

}  // namespace varnel::tools
