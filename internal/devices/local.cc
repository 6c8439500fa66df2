/*
 * Keeps this computer's device-sharing settings: the offer in a small JSON file, the phones and
 * shared use with a Keeper. Change and Reload hold io_ for their whole run, so file, keeper and
 * memory move together, while mu_ guards only the state in memory and the listener list. Both end
 * in store, which swaps the state and tells the listeners if it differs. Reading fails towards
 * sharing less, except that a passing shortage leaves the offer as it was.
 */
#include "internal/devices/local.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/devices/device.h"
#include "internal/devices/errors.h"

namespace varnel::devices {
namespace {

constexpr size_t kMostPhones = 20;
constexpr size_t kLongestPhoneID = 300;
constexpr size_t kMostFile = 1 << 20;

// The field is optional so that a file without it still decodes; readOffer then takes the offer as
// off.
struct offerFile {
  std::optional<bool> offer;
};
VARNEL_RECORD(offerFile, FIELD(offer));

// Errors of a system short of descriptors or memory for a moment: they say
// nothing of the file.
bool passing(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EAGAIN;
}

// Wraps the sentinel as the cause, which lets Reload recognise the error with Is while the message
// still tells what went wrong.
Error later(std::string_view why) {
  return Error::WithCause(fmt::format("{}: {}", kErrHostFileLater.message(), why), kErrHostFileLater);
}

}  // namespace

const Error kErrHostFileLater = Error::Sentinel("devices: devices-host.json could not be read for now");

Status memKeeper::Keep(const link::DeviceHostState& st) {
  MutexLock lock(mu_);
  // The offer is dropped because its home is the file; Reload takes only the phones and shared use
  // from a keeper.
  st_ = {.offer = false, .phones = st.phones, .shared_use = st.shared_use};
  return OkStatus();
}

Result<link::DeviceHostState> memKeeper::Kept() {
  MutexLock lock(mu_);
  return st_;
}

// Returns the ids in their first order without duplicates. The limit is counted after that, so 21
// ids with one repeated pass as 20.
Result<std::vector<std::string>> CheckPhones(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The explicit length of 5 puts the NUL character into the set; without it the view would end
    // before it.
    if (id.size() < kPhonePrefix.size() || id.size() > kLongestPhoneID || !id.starts_with(kPhonePrefix) ||
        id.find_first_of(std::string_view(" \n\r\t\0", 5)) != std::string::npos) {
      return Fail(Error(std::string(kErrPhoneID)));
    }
    if (seen.insert(id).second) out.push_back(id);
  }
  if (out.size() > kMostPhones) return Fail(Error(std::string(kErrTooManyPhones)));
  return out;
}

LocalStore::LocalStore(std::string path, std::shared_ptr<Keeper> keeper)
    : path_(std::move(path)), keeper_(keeper ? std::move(keeper) : std::make_shared<memKeeper>()) {}

link::DeviceHostState LocalStore::Get() const {
  MutexLock lock(mu_);
  return state_;
}

void LocalStore::OnChange(std::function<void()> fn) {
  MutexLock lock(mu_);
  changed_.push_back(std::move(fn));
}

Status LocalStore::Set(link::DeviceHostState st) {
  return Change([&](const link::DeviceHostState&) { return st; });
}

// fn and the listeners run with io_ held but mu_ free, so they can call Get, but a Change or
// Reload from them would wait on a lock already taken.
Status LocalStore::Change(const edit& fn, Flush flush) {
  MutexLock io(io_);
  const link::DeviceHostState cur = Get();
  link::DeviceHostState next = fn(cur);
  // Checked before anything is written, so a bad list leaves the file, the keeper and the state
  // untouched.
  next.phones = TRY(CheckPhones(next.phones));
  // The file is written at every change, also when the offer stands.
  TRY(writeOffer(next.offer, flush));
  if (next.shared_use == cur.shared_use && next.phones == cur.phones) {
    store(std::move(next));
    return OkStatus();
  }
  if (Status kept = keeper_->Keep(next); !kept) {
    // The file already has the new offer at this point, so memory takes that over and keeps the
    // old phones and shared use, which the keeper did not accept.
    store({.offer = next.offer, .phones = cur.phones, .shared_use = cur.shared_use});
    return kept;
  }
  store(std::move(next));
  return OkStatus();
}

Status LocalStore::Reload() {
  MutexLock io(io_);
  std::vector<Error> errs;
  // Starts with no phones and no shared use, so a keeper that fails or returns a bad list leaves
  // both off.
  link::DeviceHostState next{.offer = Get().offer, .phones = {}, .shared_use = false};
  if (!path_.empty()) {
    Result<bool> offer = readOffer();
    if (offer) {
      next.offer = *offer;
    } else {
      // A shortage says nothing about the file, so the former offer stands; an unreadable or
      // malformed file turns it off.
      if (!Is(offer.error(), kErrHostFileLater)) next.offer = false;
      errs.push_back(offer.error());
    }
  }
  if (Result<link::DeviceHostState> kept = keeper_->Kept(); !kept) {
    errs.push_back(kept.error());
  } else if (auto phones = CheckPhones(kept->phones); !phones) {
    errs.push_back(phones.error());
  } else {
    next.phones = std::move(*phones);
    next.shared_use = kept->shared_use;
  }
  store(std::move(next));
  if (errs.empty()) return OkStatus();
  // One error keeps what it wraps, so a caller can tell a read for later.
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(joinErrors(errs));
}

bool LocalStore::HasFile() const {
  if (path_.empty()) return true;
  Result<std::string> text = ReadFile(path_, 1 << 20);
  // A file that cannot be read is there all the same.
  if (!text) return !Is(text.error(), kErrNotExist);
  return !LeftEmptyByCrash(*text);
}

void LocalStore::store(link::DeviceHostState st) {
  std::vector<std::function<void()>> listeners;
  {
    // Setting an equal state calls no one. The listeners are copied under the lock and called
    // after it is released, so one may call Get or OnChange.
    MutexLock lock(mu_);
    const bool differs = !(st == state_);
    state_ = std::move(st);
    if (!differs) return;
    listeners = changed_;
  }
  for (const auto& fn : listeners) fn();
}

Status LocalStore::writeOffer(bool offer, Flush flush) const {
  if (path_.empty()) return OkStatus();
  return WriteFileAtomic(path_, EncodeJsonIndent(offerFile{.offer = offer}),
                         {.mode = 0600, .temp_name = TempName::kFixed, .flush = flush});
}

Result<bool> LocalStore::readOffer() const {
  int fd = -1;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A file that does not exist means the offer was never turned on, which is not an error.
    if (err == ENOENT) return false;
    if (passing(err)) return Fail(later(fmt::format("open {}: {}", path_, std::strerror(err))));
    return Fail(Error(std::string(kErrHostFile)));
  }
  UniqueFd file(fd);
  struct stat st {};
  // Of an open descriptor, only a want of memory fails.
  if (::fstat(fd, &st) != 0) return Fail(later(fmt::format("stat {}: {}", path_, std::strerror(errno))));
  // The test is made on the open descriptor, so it holds for the very file that is read next, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMostFile)
    return Fail(Error(std::string(kErrHostFile)));
  Result<std::string> text = ReadOpen(fd, path_, kMostFile);
  // The read of a file of a size that fits failed: nothing is known of what
  // the file holds.
  if (!text) return Fail(later(text.error().message()));
  if (LeftEmptyByCrash(*text)) return false;
  Result<offerFile> f = DecodeJson<offerFile>(*text);
  if (!f) return Fail(Error(std::string(kErrHostFile)));
  return f->offer.value_or(false);
}

// The store is returned even when the first Reload fails, so the caller must look at the Status
// separately. No listener can be registered yet, so that load notifies no one.
std::pair<std::shared_ptr<LocalStore>, Status> OpenLocal(const std::string& folder,
                                                         std::shared_ptr<Keeper> keeper) {
  auto store = std::make_shared<LocalStore>(folder + "/" + std::string(kHostFile), std::move(keeper));
  Status st = store->Reload();
  return {store, std::move(st)};
}

}  // namespace varnel::devices
