/*
 * Finds the Mac apps that can open a path and builds the argument list of the open command for one
 * of them. Detect turns the table in known() and the folders from Dirs into a list of App. Resolve
 * follows links and accepts a path only inside one of the given roots. Command takes that list and
 * the Resolved value; it relies on their flags and does not look at the disk, so Resolve has to
 * run first.
 */
#include "desktop/internal/openwith/openwith.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

namespace varnel::desktop::openwith {

namespace {

namespace fs = std::filesystem;

constexpr char kOutside[] = "Varnel only opens files in the folders it works in.";
constexpr char kGone[] = "That file is not there any more.";
constexpr char kUnreadable[] = "That file could not be read.";
constexpr char kNotInstalled[] = "That app is not installed on this Mac.";
constexpr char kProgramExtension[] = "Varnel does not run programs. Reveal it in Finder instead.";
constexpr char kProgram[] =
    "This file is a program, and Varnel does not run programs. Open it in an editor or reveal it in Finder.";

struct Known {
  const char* id;
  const char* name;
  bool files, folders;
  std::vector<const char*> bundles;
};

// Built once and kept for the life of the program. Row order is the order Detect returns, and
// within a row the preferred bundle name comes first.
const std::vector<Known>& known() {
  static const std::vector<Known> apps = {
      {"vscode", "VS Code", true, true, {"Visual Studio Code.app"}},
      {"vscode-insiders", "VS Code Insiders", true, true, {"Visual Studio Code - Insiders.app"}},
      {"vscodium", "VSCodium", true, true, {"VSCodium.app"}},
      {"cursor", "Cursor", true, true, {"Cursor.app"}},
      {"windsurf", "Windsurf", true, true, {"Windsurf.app"}},
      {"zed", "Zed", true, true, {"Zed.app", "Zed Preview.app"}},
      {"sublime", "Sublime Text", true, true, {"Sublime Text.app"}},
      {"nova", "Nova", true, true, {"Nova.app"}},
      {"bbedit", "BBEdit", true, true, {"BBEdit.app"}},
      {"xcode", "Xcode", true, true, {"Xcode.app"}},
      {"intellij",
       "IntelliJ IDEA",
       true,
       true,
       {"IntelliJ IDEA.app", "IntelliJ IDEA Ultimate.app", "IntelliJ IDEA CE.app",
        "IntelliJ IDEA Community Edition.app"}},
      {"goland", "GoLand", true, true, {"GoLand.app"}},
      {"webstorm", "WebStorm", true, true, {"WebStorm.app"}},
      {"pycharm",
       "PyCharm",
       true,
       true,
       {"PyCharm.app", "PyCharm Professional Edition.app", "PyCharm CE.app",
        "PyCharm Community Edition.app"}},
      {"rustrover", "RustRover", true, true, {"RustRover.app"}},
      {"clion", "CLion", true, true, {"CLion.app"}},
      {"phpstorm", "PhpStorm", true, true, {"PhpStorm.app"}},
      {"rider", "Rider", true, true, {"Rider.app"}},
      {"fleet", "Fleet", true, true, {"Fleet.app"}},
      {"textedit", "TextEdit", true, false, {"TextEdit.app"}},
      {"terminal", "Terminal", false, true, {"Terminal.app"}},
      {"iterm", "iTerm", false, true, {"iTerm.app"}},
      {"ghostty", "Ghostty", false, true, {"Ghostty.app"}},
      {"warp", "Warp", false, true, {"Warp.app"}},
  };
  return apps;
}

// Types refused for the default app even without an execute bit. Entries are lower case with the
// dot, the form extension() returns. The count must match the list: spare places would be null
// pointers, which Command's comparison cannot take.
constexpr std::array<const char*, 14> kProgramExtensions = {
    ".app",  ".command", ".tool",  ".terminal",    ".workflow", ".action",  ".pkg",
    ".mpkg", ".scpt",    ".scptd", ".applescript", ".webloc",   ".inetloc", ".fileloc"};

bool isFolder(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names on the outside, folders on the inside, so a preferred name in the last folder beats a
// lesser one in the first: "Zed.app" in the home folder's Applications wins over "Zed Preview.app"
// in /Applications.
std::string find(const std::vector<const char*>& bundles, const std::vector<std::string>& dirs) {
  for (const char* b : bundles) {
    for (const std::string& d : dirs) {
      const std::string p = d + "/" + b;
      if (isFolder(p)) return p;
    }
  }
  return "";
}

// The extension of the path's last element, in lower case, dot included.
std::string extension(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is the name.
  const std::string base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The path with its links resolved, or nullopt.
std::optional<std::string> real(const std::string& p) {
  std::error_code ec;
  // canonical fails for a path that does not exist, which is how Resolve learns that a file is
  // gone. ".." is taken out textually first, before links are followed.
  fs::path r = fs::canonical(fs::path(p).lexically_normal(), ec);
  if (ec) return std::nullopt;
  return r.string();
}

}  // namespace

std::vector<std::string> Dirs(const std::string& home) {
  std::vector<std::string> dirs = {"/Applications", "/Applications/Utilities", "/System/Applications",
                                   "/System/Applications/Utilities"};
  // An empty home would add "/Applications" a second time.
  if (!home.empty()) dirs.push_back(home + "/Applications");
  return dirs;
}

std::vector<App> Detect(const std::vector<std::string>& dirs) {
  std::vector<App> out;
  for (const Known& k : known()) {
    std::string path = find(k.bundles, dirs);
    if (!path.empty()) out.push_back({k.id, k.name, k.files, k.folders, std::move(path)});
  }
  // These two have no bundle, so Path is empty; Command handles their ids before it would use
  // Path.
  out.push_back({"default", "Default app", true, false, ""});
  out.push_back({"finder", "Reveal in Finder", true, true, ""});
  return out;
}

bool Inside(const std::string& path, const std::string& root) {
  // Compared by path element, not by character: "/a/b" under "/a" gives "b", "/a" itself gives
  // ".", and "/ab" gives "../ab", which is refused. A child named "..x" still counts as inside,
  // hence the slash in the test for "../".
  const fs::path rel = fs::path(path).lexically_relative(root);
  if (rel.empty()) return false;
  const std::string r = rel.string();
  return r != ".." && !r.starts_with("../");
}

Result<Resolved> Resolve(const std::string& path, const std::vector<std::string>& roots) {
  if (!path.starts_with("/")) return Fail(Error(kOutside));
  std::optional<std::string> p = real(path);
  if (!p) return Fail(Error(kGone));
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    // Roots are resolved like the path, or a root reached through a link would not match. One that
    // is missing is skipped.
    std::optional<std::string> r = real(root);
    if (!r || !Inside(*p, *r)) continue;
    struct stat st;
    if (::stat(p->c_str(), &st) != 0) return Fail(Error(kUnreadable));
    const bool folder = S_ISDIR(st.st_mode);
    // Any of the three execute bits counts: 0755 & 0111 is not zero, 0644 & 0111 is. On a folder
    // those bits mean search, so a folder is not marked as a program.
    return Resolved{*p, folder, !folder && (st.st_mode & 0111) != 0};
  }
  return Fail(Error(kOutside));
}

Result<std::vector<std::string>> Command(const std::vector<App>& apps, const std::string& id,
                                         const Resolved& r) {
  const App* app = nullptr;
  for (const App& a : apps)
    if (a.id == id) app = &a;
  if (app == nullptr) return Fail(Error(kNotInstalled));
  if (r.folder && !app->folders) return Fail(Error(app->name + " does not open folders."));
  if (!r.folder && !app->files) return Fail(Error(app->name + " does not open files."));
  // Comes before the program checks, since revealing a file does not run it.
  if (id == "finder") return std::vector<std::string>{"open", "-R", r.path};
  if (id == "default") {
    const std::string ext = extension(r.path);
    // A .webloc without an execute bit is stopped here; a script without a listed extension is
    // stopped by the bit below.
    for (const char* e : kProgramExtensions)
      if (ext == e) return Fail(Error(kProgramExtension));
    if (r.program) return Fail(Error(kProgram));
    return std::vector<std::string>{"open", r.path};
  }
  return std::vector<std::string>{"open", "-a", app->Path, r.path};
}

}  // namespace varnel::desktop::openwith
