/*
 * Keeps the settings in one JSON file and a copy of them in memory, which Get returns. Update
 * applies a change to a second copy and adopts it once it is encoded and, unless writes are held,
 * written. Hold puts writes off until Save. One mutex guards the shared state, and write relies on
 * its caller holding it.
 */
#include "desktop/internal/settings/settings.h"

#include <algorithm>

#include "internal/base/file.h"

namespace varnel::desktop::settings {

namespace {

constexpr const char* kFileName = "settings.json";
constexpr const char* kTempPrefix = ".settings-";
// Far above any real settings file; a larger one is not ours to load.
constexpr size_t kFileLimit = 16 << 20;

}  // namespace

bool Settings::Paired() const { return !hub_url.empty() && !machine_id.empty() && !user_id.empty(); }

Account Settings::Shown() const {
  return Account{.hub_url = hub_url,
                 .user_id = user_id,
                 .name = name,
                 .email = email,
                 .machine_id = machine_id,
                 .machine_name = machine_name,
                 .token_in_file = token_in_file,
                 .folders = folders,
                 .own = own};
}

// The reverse of Shown; the accounts list is not touched. A field added to Account belongs in
// both, or it is lost when accounts are switched.
void Settings::Show(const Account& a) {
  hub_url = a.hub_url;
  user_id = a.user_id;
  name = a.name;
  email = a.email;
  machine_id = a.machine_id;
  machine_name = a.machine_name;
  token_in_file = a.token_in_file;
  folders = a.folders;
  own = a.own;
}

void Settings::Keep(const Account& a) {
  // Hub and user together identify an account. Erasing first keeps one entry for each pair, and an
  // account kept again moves to the end.
  std::erase_if(accounts, [&](const Account& k) { return k.hub_url == a.hub_url && k.user_id == a.user_id; });
  accounts.push_back(a);
}

std::optional<Account> Settings::Take(const std::string& hub, const std::string& user) {
  auto it = std::find_if(accounts.begin(), accounts.end(),
                         [&](const Account& k) { return k.hub_url == hub && k.user_id == user; });
  if (it == accounts.end()) return std::nullopt;
  Account a = std::move(*it);
  accounts.erase(it);
  return a;
}

Result<std::string> Encode(const Settings& s) {
  std::string compact = TRY(TryEncodeJson(s));
  std::string text = TRY(IndentJson(compact));
  text.push_back('\n');
  return text;
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  if (Status made = MakeDirs(dir, 0700); !made) return Fail(Wrap(made.error(), "settings"));
  const std::string path = dir + "/" + kFileName;
  Result<std::string> text = ReadFile(path, kFileLimit);
  if (!text) {
    // No file yet means default settings. Other read errors are returned, so a file that is there
    // is not taken for a missing one.
    if (Is(text.error(), kErrNotExist)) return std::make_shared<Store>(dir, Settings{}, false);
    return Fail(Wrap(text.error(), "settings"));
  }
  if (LeftEmptyByCrash(*text)) return std::make_shared<Store>(dir, Settings{}, false);
  Result<Settings> s = DecodeJson<Settings>(*text);
  if (!s) return Fail(Wrapf(s.error(), "settings: {} could not be read", path));
  return std::make_shared<Store>(dir, std::move(*s));
}

Settings Store::Get() const {
  MutexLock lock(mu_);
  return s_;
}

Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  MutexLock lock(mu_);
  // Changing a copy leaves s_ as it was when encoding or writing fails, since TRY returns before
  // the assignment below.
  Settings next = s_;
  change(next);
  std::string text = TRY(Encode(next));
  if (!held_) TRY(write(text));
  unsaved_ = held_;
  s_ = std::move(next);
  return s_;
}

void Store::Hold() {
  MutexLock lock(mu_);
  held_ = true;
}

Status Store::Save() {
  MutexLock lock(mu_);
  held_ = false;
  if (!unsaved_) return OkStatus();
  const std::string text = TRY(Encode(s_));
  // The condition groups as (found_ || wrote_), so the flush is skipped only for a first write
  // with no file found. If the write fails, unsaved_ stays true and another Save tries again.
  TRY(write(text, found_ || wrote_ ? Flush::kToDisk : Flush::kNone));
  unsaved_ = false;
  return OkStatus();
}

Status Store::write(const std::string& text, Flush flush) {
  Status wrote = WriteFileAtomic(dir_ + "/" + kFileName, text,
                                 WriteOptions{.mode = 0600, .temp_prefix = kTempPrefix, .flush = flush});
  if (!wrote) return Fail(Wrap(wrote.error(), "settings"));
  wrote_ = true;
  return OkStatus();
}

}  // namespace varnel::desktop::settings
