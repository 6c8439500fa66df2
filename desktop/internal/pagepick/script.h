// The pick page script: one JavaScript function of the mode ("single",
// "elements", "markup") that the core sends whole to a tab. It does all the
// interaction in the page, taking only trusted events, and settles with the
// record of what the person picked or drew, or with null. The page is not
// trusted: the core tidies the record again.
#pragma once

namespace varnel::desktop::pagepick {

extern const char kPickScript[];

}  // namespace varnel::desktop::pagepick
