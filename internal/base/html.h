// Text put into HTML.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// `s` with the characters that HTML text and quoted attribute values give
// a meaning to written as references: & ' < > " and the carriage return,
// which a parser would otherwise fold into a line feed.
std::string EscapeHTML(std::string_view s);

}  // namespace varnel
