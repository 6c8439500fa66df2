// Internal to net: moving header fields between our Headers and Beast's
// messages.
#pragma once

#include <boost/beast/http/fields.hpp>

#include "internal/base/error.h"
#include "internal/net/http.h"

namespace varnel::net::detail {

// Refuses names and values that could split or smuggle a message: a field
// name must be an HTTP token, a value may not hold CR, LF or NUL.
Status CheckHeaders(const Headers& headers);

// Copies `headers` into `fields` (after CheckHeaders).
void PutHeaders(const Headers& headers, boost::beast::http::fields& fields);
Headers GetHeaders(const boost::beast::http::fields& fields);
// The same into `out`, whose room is used again.
void GetHeaders(const boost::beast::http::fields& fields, Headers& out);

}  // namespace varnel::net::detail
