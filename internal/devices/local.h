// This computer's device choices: whether its simulators and emulators are
// offered to other computers (kept in devices-host.json), whether those it
// offers them to may use them rather than watch, and which of the owner's
// plugged-in phones are offered too (both kept by a Keeper).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/link/devices.h"

namespace varnel::devices {

inline constexpr std::string_view kErrPhoneID =
    "devices: only a phone plugged into this computer can be offered";
inline constexpr std::string_view kErrTooManyPhones = "devices: offer at most 20 phones";
inline constexpr std::string_view kErrHostFile =
    "devices: devices-host.json could not be read; this computer's devices are not offered until it is chosen again";
inline constexpr std::string_view kHostFile = "devices-host.json";

// Inside the error of a reload whose read of devices-host.json failed for a
// passing reason (no descriptor or memory to spare): the file is not judged
// by it, the offer stands as it was, and the next reload reads it again.
extern const Error kErrHostFileLater;  // "devices: devices-host.json could not be read for now"

// Where shared use and the offered phones last.
class Keeper {
 public:
  virtual ~Keeper() = default;
  // Stores Phones and SharedUse.
  virtual Status Keep(const link::DeviceHostState& st) = 0;
  // Only Phones and SharedUse of the answer are used.
  virtual Result<link::DeviceHostState> Kept() = 0;
};

// Holds the choices for this run only.
class memKeeper final : public Keeper {
 public:
  Status Keep(const link::DeviceHostState& st) override VARNEL_EXCLUDES(mu_);
  Result<link::DeviceHostState> Kept() override VARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  link::DeviceHostState st_ VARNEL_GUARDED_BY(mu_);
};

// The validated phone ids: each "android:phone:" and a serial, 14 to 300
// bytes, no blank or control; repeats dropped; at most 20.
Result<std::vector<std::string>> CheckPhones(const std::vector<std::string>& ids);

class LocalStore {
 public:
  using edit = std::function<link::DeviceHostState(link::DeviceHostState)>;

  // `path` empty: the offer lives in memory only. A null keeper is a new
  // memKeeper.
  LocalStore(std::string path, std::shared_ptr<Keeper> keeper);

  // A copy of the choices.
  link::DeviceHostState Get() const VARNEL_EXCLUDES(mu_);
  // Called after each actual change, in the order added, outside mu_ but
  // inside io_: a listener may call Get, never Change or Reload.
  void OnChange(std::function<void()> fn) VARNEL_EXCLUDES(mu_);
  // The file is written at every change and waits for the disk, unless
  // `flush` says otherwise (see Flush::kNone for when that loses nothing).
  Status Change(const edit& fn, Flush flush = Flush::kToDisk) VARNEL_EXCLUDES(io_, mu_);
  Status Set(link::DeviceHostState st) VARNEL_EXCLUDES(io_, mu_);
  // Reads the file and the keeper again; a failure offers less, never more.
  // An empty file, or one of zero bytes alone (all a crash leaves of a
  // write that did not wait for the disk), offers nothing and is no error.
  // A file that could not be read for now (kErrHostFileLater) leaves the
  // offer as it was.
  Status Reload() VARNEL_EXCLUDES(io_, mu_);
  // The path is empty or the file exists, and is not one a crash left
  // empty.
  bool HasFile() const;

  // Lock order: io_ before mu_; the keeper's own lock inside io_.
 private:
  void store(link::DeviceHostState st) VARNEL_REQUIRES(io_) VARNEL_EXCLUDES(mu_);
  Status writeOffer(bool offer, Flush flush) const;
  Result<bool> readOffer() const;

  const std::string path_;
  const std::shared_ptr<Keeper> keeper_;
  Mutex io_;
  mutable Mutex mu_;
  link::DeviceHostState state_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::function<void()>> changed_ VARNEL_GUARDED_BY(mu_);
};

// The store on <folder>/devices-host.json, loaded once; it is usable even
// when the load's error is set.
std::pair<std::shared_ptr<LocalStore>, Status> OpenLocal(const std::string& folder,
                                                         std::shared_ptr<Keeper> keeper = nullptr);

}  // namespace varnel::devices
