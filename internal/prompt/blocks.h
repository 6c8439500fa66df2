// Tagged prompt blocks. Text that the system adds to an agent's prompts
// travels in blocks named varnel_...; names, paths and messages inside them
// come from people and repositories, so they are cleaned first: hidden
// characters go, the line structure is tidied, and anything that looks like
// the opening or closing of a varnel_ tag is defused, so that user text can
// never end a block or start one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::prompt {

// Control and format characters (but not the zero-width joiner and
// non-joiner, which join letters and emoji), the line and paragraph
// separators and the replacement character.
bool Hidden(char32_t c);

// One line of text: line breaks and tabs become spaces, white space runs
// collapse, tag openings are defused. When max > 0 and the text is longer
// than max characters it is cut to max characters ending in "…".
std::string Line(std::string_view text, size_t max);

// The path as it is when it reads safely on one line, otherwise quoted with
// escapes (tag openings written with \x3c).
std::string Path(std::string_view text);

// The cleaning every block body goes through: invalid UTF-8 repaired, line
// breaks made LF, hidden characters dropped, tag openings defused, trailing
// blanks of each line and runs of empty lines cut, outer line breaks gone.
std::string clean(std::string_view text);

// Defuses "<<<" and ">>>" so user text cannot open or close a fenced section.
std::string Unfence(std::string_view text);

// "<tag>\n" + cleaned text + "\n</tag>"; empty when the cleaned text is
// blank. A tag that is not varnel_[a-z_]+ stops the program: tags are
// constants of the program.
std::string Block(std::string_view tag, std::string_view text);

// The cleaned text as blocks of at most max bytes each: one block without
// attributes when it fits, else numbered parts (part="i of n"), split after
// line feeds where possible and never inside a UTF-8 character. Callers pass
// a max well above a block's overhead.
std::vector<std::string> Sections(std::string_view tag, std::string_view text, size_t max);

// Trims each text, drops the empty ones and joins the rest with a blank line.
std::string Join(const std::vector<std::string>& texts);

// The text without the blocks of `tag`; what stays is combined with Join.
std::string Strip(std::string_view text, std::string_view tag);

}  // namespace varnel::prompt
