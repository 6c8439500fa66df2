#include "internal/link/request.h"

namespace varnel::link {

Result<Request> DecodeRequest(const RawJson& data) {
  // A frame without data is no request: there is no kind to read.
  if (data.empty()) return Failf("link: decode Request: no data");
  Result<Request> r = DecodeJson<Request>(data.text);
  if (!r) return Fail(Wrapf(std::move(r).error(), "link: decode Request"));
  return r;
}

}  // namespace varnel::link
