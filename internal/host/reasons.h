// The reason of a failure as people read it in a sentence of ours.
#pragma once

#include <string>
#include <string_view>

namespace varnel::runner {

// The first line of the trimmed text, or "no reason given" when it is empty.
std::string firstLine(std::string_view text);

}  // namespace varnel::runner
