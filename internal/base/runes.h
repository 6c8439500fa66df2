// Counting the characters of UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

// The number of code points in `s`, as Go's utf8.RuneCountInString counts
// them: each byte that is not part of valid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

}  // namespace varnel
