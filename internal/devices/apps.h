// The paths of the apps that devices install.
#pragma once

#include <string>
#include <string_view>

namespace varnel::devices {

// The last element of a slash-separated path, its trailing slashes left
// out.
std::string lastElement(std::string_view path);

// A built app for the simulator: the path, with one trailing "/"
// disregarded, ends in ".app".
bool builtApp(std::string_view path);

}  // namespace varnel::devices
