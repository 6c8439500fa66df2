// Opening a file or folder of the person's projects in an installed app:
// the apps this Mac has, where a path really lies, and the `open` command
// for it. Programs are never run: the default app refuses them.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop::openwith {

struct App {
  std::string id;
  std::string name;
  bool files = false;
  bool folders = false;
  std::string Path;  // the app bundle; never in JSON
};
VARNEL_RECORD(App, FIELD(id), FIELD(name), FIELD(files), FIELD(folders));

// The folders apps are looked for in, <home>/Applications last.
std::vector<std::string> Dirs(const std::string& home);

// The known apps found in `dirs`, in their fixed order, then "default" and
// "finder".
std::vector<App> Detect(const std::vector<std::string>& dirs);

struct Resolved {
  std::string path;  // with its links resolved
  bool folder = false;
  bool program = false;  // a file with an execute bit
};

// Where `path` really lies, when that is inside one of `roots` (each with
// its links resolved too); refused with the sentence for the person
// otherwise.
Result<Resolved> Resolve(const std::string& path, const std::vector<std::string>& roots);

// True when `path` is `root` or lies below it (lexically).
bool Inside(const std::string& path, const std::string& root);

// The argument list that opens `r` with the app `id`, or the sentence
// that refuses it.
Result<std::vector<std::string>> Command(const std::vector<App>& apps, const std::string& id,
                                         const Resolved& r);

}  // namespace varnel::desktop::openwith
