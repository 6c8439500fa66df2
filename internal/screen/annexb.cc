#include "internal/screen/annexb.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/screen/source.h"

namespace varnel::screen {
namespace {
constexpr size_t kChunk = 64 * 1024;
constexpr int kNalDelimiter = 9;
constexpr int kNalIdrSlice = 5;
}  // namespace

ReadFn FdReader(int fd) {
  return [fd](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
  };
}

Status SplitAnnexB(const ReadFn& read, const DeliverFn& deliver) {
  std::vector<char> chunk(kChunk);
  std::string unit;  // the bytes gathered since the last delimiter
  size_t scan = 0;
  bool seen = false, key = false;
  for (;;) {
    Result<size_t> n = read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    unit.append(chunk.data(), *n);
    size_t i = scan;
    for (; i + 2 < unit.size(); ++i) {
      if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
      if (i + 3 >= unit.size()) break;  // the NAL header has not arrived yet
      const int type = static_cast<unsigned char>(unit[i + 3]) & 0x1f;
      if (type == kNalDelimiter) {
        const size_t start = (i > 0 && unit[i - 1] == 0) ? i - 1 : i;
        if (seen && !deliver(key, unit.substr(0, start))) return OkStatus();
        unit.erase(0, start);
        i -= start;
        seen = true;
        key = false;
      } else if (type == kNalIdrSlice) {
        key = true;
      }
      i += 2;  // the loop steps past the third byte
    }
    scan = i;
    if (unit.size() > kMaxPicture) return Fail(kErrTooLarge);
  }
  if (seen && !unit.empty()) (void)deliver(key, std::move(unit));
  return OkStatus();
}

}  // namespace varnel::screen
