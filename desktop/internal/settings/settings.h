// settings.json of the profile folder: what the desktop app remembers across
// restarts. One Store per process owns the file. Every read hands out a copy,
// and every change runs under the store's lock and rewrites the whole file,
// so the file and the copy in memory never disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/frame/frame.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"

namespace varnel::desktop::settings {

// One account switched away from. Its fields mirror the top-level fields of
// the same names in Settings (the shown account).
struct Account {
  std::string hub_url;
  std::string user_id;
  std::string name;
  std::string email;
  std::string machine_id;
  std::string machine_name;
  bool token_in_file = false;
  std::vector<std::string> folders;
  std::string own;

  bool operator==(const Account&) const = default;
};

VARNEL_RECORD(Account, FIELD(hub_url), FIELD(user_id), FIELD_OMIT(name), FIELD_OMIT(email), FIELD(machine_id),
              FIELD_OMIT(machine_name), FIELD_OMIT(token_in_file), FIELD(folders), FIELD_OMIT(own));

// A pinned release of Antigravity's ACP server ("antigravity_release"), as
// its maker publishes it: the version, the zip archive's https address, the
// archive's SHA-256 digest (64 lower-case hexadecimal digits) and size, and
// the sizes of the server and harness programs inside it. Without one the
// core never downloads Antigravity.
struct AntigravityRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t executable_bytes = 0;
  std::int64_t harness_bytes = 0;

  bool operator==(const AntigravityRelease&) const = default;
};

VARNEL_RECORD(AntigravityRelease, FIELD(version), FIELD(url), FIELD(sha256), FIELD(size),
              FIELD(executable_bytes), FIELD(harness_bytes));

// The whole file. Every key but `folders` is left out when empty.
struct Settings {
  std::string hub_url;               // the hub this computer uses (the shown account's)
  std::string machine_id;            // this computer's id on the hub, from pairing
  std::string user_id;               // the paired person
  std::string machine_name;          // the computer's name as paired
  bool token_in_file = false;        // the keychain refused the machine token
  std::vector<std::string> folders;  // the person's work folders; always written
  int port = 0;                      // the window proxy's loopback port
  bool notifications_off = false;
  bool awake_off = false;
  bool ports_off = false;
  bool fast_shots = false;
  std::string open_with;              // the app last used to open a file (never "finder")
  std::optional<frame::Rect> window;  // the window's last frame
  std::string screen_mark;            // ties the keychain's remote-desktop switch to this folder
  std::string devices_mark;           // ties the keychain's device-host choices to this folder
  bool devices_offer_written = false;
  bool devices_offer_notice = false;
  std::string name;                                       // the paired person's name
  std::string email;                                      // the paired person's e-mail address
  std::string own;                                        // the shown account's own label
  std::vector<Account> accounts;                          // switched away from, the latest last
  std::optional<AntigravityRelease> antigravity_release;  // set by a packager, never by the app

  bool operator==(const Settings&) const = default;

  // The hub, the machine and the person are all known.
  bool Paired() const;
  // The top-level account fields as one account.
  Account Shown() const;
  // Sets the top-level account fields from `a`.
  void Show(const Account& a);
  // Keeps `a` last in `accounts`, in place of any kept account of the same
  // hub and person.
  void Keep(const Account& a);
  // Removes and returns the first kept account of exactly this hub and
  // person; nullopt (and nothing changed) when there is none.
  std::optional<Account> Take(const std::string& hub_url, const std::string& user_id);
};

VARNEL_RECORD(Settings, FIELD_OMIT(hub_url), FIELD_OMIT(machine_id), FIELD_OMIT(user_id),
              FIELD_OMIT(machine_name), FIELD_OMIT(token_in_file), FIELD(folders), FIELD_OMIT(port),
              FIELD_OMIT(notifications_off), FIELD_OMIT(awake_off), FIELD_OMIT(ports_off),
              FIELD_OMIT(fast_shots), FIELD_OMIT(open_with), FIELD_OMIT(window), FIELD_OMIT(screen_mark),
              FIELD_OMIT(devices_mark), FIELD_OMIT(devices_offer_written), FIELD_OMIT(devices_offer_notice),
              FIELD_OMIT(name), FIELD_OMIT(email), FIELD_OMIT(own), FIELD_OMIT(accounts),
              FIELD_OMIT(antigravity_release));

// The file's exact text: two-space indent and a final line feed.
Result<std::string> Encode(const Settings& s);

// Thread-safe. Lock order: mu_ is the innermost lock; a change function runs
// under it and must not call Get or Update.
class Store {
 public:
  // Opens the store of a profile folder (made 0700 when missing). A missing
  // file is an empty start and nothing is written yet, and so is an empty
  // one, or one of zero bytes alone: all a crash leaves of a first start's
  // save, which waits for no disk (see Save). A file that does not decode
  // is an error and is left untouched.
  static Result<std::shared_ptr<Store>> Open(const std::string& dir);

  const std::string& Dir() const { return dir_; }
  // Whether the profile had settings when the store was opened: false for
  // a new profile (or one whose first save a crash lost).
  bool Found() const { return found_; }

  // A copy of the current settings that shares nothing with the store.
  Settings Get() const;

  // Applies `change` to a copy and rewrites the file, all under the lock. On
  // success the copy becomes the settings and a copy of it is returned; on
  // failure the file and the settings stay as they were (Get shows them) and
  // the change is lost.
  // While the store is held (Hold until Save), Update changes the settings
  // alone and leaves the file as it is.
  Result<Settings> Update(const std::function<void(Settings&)>& change);

  // Holds the file's writes until Save: a start makes several changes to a
  // new profile's settings before anyone sees them, and each saved on its
  // own would flush the file and its folder to disk again.
  void Hold();
  // Ends a hold: the changes made meanwhile, if any, are written to the file
  // once. On failure the settings keep them and the next Update writes them.
  // On a new profile (not Found) with nothing written yet, the save waits
  // for no disk: what a start sets by itself before anyone sees the core
  // (the first offer of the devices, the hub, the window's port) is set
  // again the same way by the next start if a crash loses it, and Open
  // takes the empty file a crash leaves as absent. Every Update waits for
  // the disk.
  Status Save();

  // `found`: the profile had settings (Found).
  explicit Store(std::string dir, Settings s, bool found = true)
      : dir_(std::move(dir)), found_(found), s_(std::move(s)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  // Constant after construction.
  const std::string dir_;
  const bool found_;
  // Held across the whole file write.
  mutable Mutex mu_;
  Settings s_ VARNEL_GUARDED_BY(mu_);
  bool held_ VARNEL_GUARDED_BY(mu_) = false;
  bool unsaved_ VARNEL_GUARDED_BY(mu_) = false;
  // This store has written the file.
  bool wrote_ VARNEL_GUARDED_BY(mu_) = false;

  Status write(const std::string& text, Flush flush = Flush::kToDisk) VARNEL_REQUIRES(mu_);
};

}  // namespace varnel::desktop::settings
