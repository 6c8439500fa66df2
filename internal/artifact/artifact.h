// App builds between machines: the checks and file work at both ends. The
// sending end checks that the app lies in the session's folders, packs it
// (an .apk as it is, a simulator .app as a zip of its folder) and hashes
// it; the receiving end checks the file name, stores the download with its
// size and digest checked, and unpacks a zipped simulator app only after
// every entry passed its checks. Every error is a whole sentence for
// people. Files are streamed through fixed buffers; no app is held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::artifact {

inline constexpr int64_t kMostBytes = 268435456;
inline constexpr size_t kMostEntries = 50000;
inline constexpr size_t kMostName = 200;
inline constexpr std::string_view kZipSignature = "PK\x03\x04";

// The size message, for the file sent, the file received and the unpacked
// contents alike.
const std::string& sizeMessage();

inline constexpr std::string_view kErrWholePath = "Give the app's whole path.";
inline constexpr std::string_view kErrNoFile = "There is no such file on the session's computer.";
inline constexpr std::string_view kErrOutside =
    "Only an app inside the session's own folder can be used; build it there (for iOS: xcodebuild "
    "-derivedDataPath build).";
inline constexpr std::string_view kErrNotApk = "That file is not an Android app (.apk).";
inline constexpr std::string_view kErrNotZippedApp = "That file is not a zipped iOS app.";
inline constexpr std::string_view kErrPackFolder = "A folder for packing the app could not be made.";
inline constexpr std::string_view kErrIOSKind =
    "An iOS Simulator needs a built .app (a folder) or a zipped one (.app.zip); an .apk is for Android.";
inline constexpr std::string_view kErrAndroidKind =
    "An Android device needs an .apk; a .app is for an iOS Simulator.";
inline constexpr std::string_view kErrKind =
    "Only an Android .apk or an iOS Simulator .app can be sent to a device.";
inline constexpr std::string_view kErrName = "The app's name is not one Varnel takes.";
inline constexpr std::string_view kErrNameChars =
    "The app's name may hold only letters, digits, dots, dashes and underscores.";
inline constexpr std::string_view kErrRead = "The app could not be read.";
inline constexpr std::string_view kErrNoPlist = "That .app has no Info.plist: it is not a built app.";
inline constexpr std::string_view kErrPack = "The app could not be packed.";
inline constexpr std::string_view kErrLink =
    "The .app holds a link to elsewhere; Varnel sends only plain files.";
inline constexpr std::string_view kErrSave = "The app could not be saved on this computer.";
inline constexpr std::string_view kErrNotWhole = "The app did not arrive whole; try again.";
inline constexpr std::string_view kErrNotOneApp = "That zip does not hold one .app.";
inline constexpr std::string_view kErrLeaves = "That zip holds a path that leaves its folder.";
inline constexpr std::string_view kErrSpecial =
    "That zip holds a link or a special file; Varnel takes only plain files.";
inline constexpr std::string_view kErrUnpack = "The app could not be unpacked.";

// The name, or an error for people.
Result<std::string> Name(std::string_view name);
// The text made into a possible file name.
std::string cleanName(std::string_view text);
// The path with its links resolved, when it lies in one of `dirs`.
Result<std::string> InDirs(const std::string& path, const std::vector<std::string>& dirs);
// Whether `path` is `dir` or lies in it, lexically.
bool inside(const std::string& dir, const std::string& path);

struct packed {
  std::string file;
  std::string name;
  // Removes what packing made; never null.
  std::function<void()> cleanup;
};
// The file to send for the app at `path` (links resolved) on `platform`.
Result<packed> Pack(const std::string& path, std::string_view platform);
bool startsWith(const std::string& path, std::string_view prefix);

struct hashed {
  // Lower-case hexadecimal.
  std::string sha256;
  // At most kMostBytes + 1: one more tells the file is too large.
  int64_t bytes = 0;
};
Result<hashed> Hash(const std::string& path);
// Zips the .app folder `app` into the new file `zip`.
Status zipApp(const std::string& app, const std::string& zip);

// The next piece of a body, "" at its end.
using pieceReader = std::function<Result<std::string>()>;
// Creates `path` with the body, which must be exactly `size` bytes whose
// SHA-256 in lower-case hexadecimal is `sha256`; else nothing is left.
Status Save(const std::string& path, const pieceReader& body, int64_t size, std::string_view sha256);
// Unpacks the zipped simulator app `zip` into `dir` and gives the path of
// its .app folder there.
Result<std::string> UnpackApp(const std::string& zip, const std::string& dir);

}  // namespace varnel::artifact
