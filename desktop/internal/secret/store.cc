/*
 * Keeps machine tokens in the keyring with a private file as fallback, and single named items in
 * the keyring alone. Store::Save tries the keyring first and turns to the file when that fails;
 * Store::Load looks in the same order. Not-found answers are the bare kErrNotFound, so callers can
 * match them, while other failures carry the "secret" prefix.
 */
#include "desktop/internal/secret/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace varnel::desktop::secret {

const Error kErrNotFound = Error::Sentinel("secret: not found");

namespace {

constexpr const char* kFilePrefix = "machine-token-";
// A token file is a few hundred bytes; a larger one is not ours.
constexpr size_t kFileLimit = 64 * 1024;

Error wrapSecret(Error err) { return Wrap(std::move(err), "secret"); }

Error sysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Writes the whole token; retries short writes and interruptions.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

const char* WhereName(Where w) { return w == Where::kKeyring ? "keyring" : "file"; }

std::string SafeID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // One "_" per character: a UTF-8 sequence is one, and so is a stray byte.
  for (size_t i = 0; i < id.size(); i += DecodeRune(id.substr(i)).width) {
    // The first byte decides for the whole character: in a multi-byte UTF-8 sequence it is 0x80 or
    // above and so not plain. The two bytes of "é" thus give one "_", and "a/b c" gives "a_b_c".
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(plain ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string Store::FilePath(const std::string& id) const { return dir + "/" + kFilePrefix + SafeID(id); }

Result<Where> Store::Save(const Context& ctx, const std::string& id, std::string_view token) const {
  const std::string path = FilePath(id);
  Status set = keyring->Set(ctx, service, id, token);
  if (set) {
    ::unlink(path.c_str());  // a file left from an earlier refusal; errors do not matter
    return Where::kKeyring;
  }
  if (Status made = MakeDirs(dir, 0700); !made) return Fail(wrapSecret(made.error()));
  ::unlink(path.c_str());
  // O_EXCL fails if the name exists, even as a symbolic link, which is why any old file is
  // unlinked first. The token therefore goes into a file made here with mode 0600, not into one
  // with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is read before another call can change it. The message names both failures, but the
    // cause kept for Is is the file's.
    Error file_err = sysError("open", path, errno);
    std::string msg = fmt::format("secret: the keyring refused ({}) and the file could not be made: {}",
                                  set.error().message(), file_err.message());
    return Fail(Error::WithCause(std::move(msg), std::move(file_err)));
  }
  // A partly written file is removed, or a later Load could return a cut-off token.
  if (Status wrote = writeAll(fd, token, path); !wrote) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(wrapSecret(wrote.error()));
  }
  if (::close(fd) != 0) return Fail(wrapSecret(sysError("close", path, errno)));
  return Where::kFile;
}

Result<std::string> Store::Load(const Context& ctx, const std::string& id) const {
  Result<std::string> got = keyring->Get(ctx, service, id);
  // An empty keyring value counts as no token here, so the file gets its turn; Item::Load returns
  // such a value as it is.
  if (got && !got->empty()) return std::move(*got);

  Result<std::string> file = ReadFile(FilePath(id), kFileLimit);
  // A file of white space alone holds no token.
  if (file && !TrimSpace(*file).empty()) return std::string(TrimSpace(*file));
  bool file_absent = !file && Is(file.error(), kErrNotExist);
  // A keyring failure is reported when the file was blank or could not be read. With no keyring
  // item, or with no file at all, the answer is kErrNotFound.
  if (!got && !Is(got.error(), kErrNoItem) && !file_absent) return Fail(wrapSecret(got.error()));
  return Fail(kErrNotFound);
}

void Store::Delete(const Context& ctx, const std::string& id) const {
  (void)keyring->Delete(ctx, service, id);
  ::unlink(FilePath(id).c_str());
}

Result<std::string> Item::Load(const Context& ctx) const {
  Result<std::string> got = keyring->Get(ctx, service, account);
  if (!got) {
    // Callers of Load need to know just this module's sentinel, not the keyring's.
    if (Is(got.error(), kErrNoItem)) return Fail(kErrNotFound);
    return Fail(wrapSecret(got.error()));
  }
  return got;
}

Status Item::Save(const Context& ctx, std::string_view value) const {
  Status set = keyring->Set(ctx, service, account, value);
  if (!set) return Fail(wrapSecret(set.error()));
  return OkStatus();
}

Status Item::Delete(const Context& ctx) const {
  Status del = keyring->Delete(ctx, service, account);
  if (!del && !Is(del.error(), kErrNoItem)) return Fail(wrapSecret(del.error()));
  return OkStatus();
}

}  // namespace varnel::desktop::secret
