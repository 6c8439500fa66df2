// The sanitizer builds' run-time defaults, linked into every program they
// build.
//
// The type check of a polymorphic object is built to recover, so that a
// program run at its limit of open files can be told to go on
// (UBSAN_OPTIONS=halt_on_error=0): the check reads the type of an object
// it has not met lately through a pipe it makes for the purpose, and with
// no descriptor to spare it reports any object as of the wrong type.
// Everywhere else a report of it ends the program, as every other check's
// does.
//
// The checks' run time reads its options when it first reports, from
// /proc/self/environ, which it cannot open by then in such a program: so
// UBSAN_OPTIONS is handed over here too, after the defaults, from the
// environment the program already holds.
//
// Each report of the type check names the types, demangled by the C++
// library's demangler, whose text the run time keeps for good: a program
// told to go on past such reports would end with a leak report of those
// texts alone. Leaks whose trace passes through the C++ library are left
// out of the leak check of such a program only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  static char options[4096];
  const char* given = std::getenv("UBSAN_OPTIONS");
  std::snprintf(options, sizeof options, "halt_on_error=1%s%s", given != nullptr ? ":" : "",
                given != nullptr ? given : "");
  return options;
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // The last halt_on_error given is the one that holds.
  const char* given = std::getenv("UBSAN_OPTIONS");
  const char* value = nullptr;
  constexpr char kHalt[] = "halt_on_error=";
  for (const char* p = given; p != nullptr && (p = std::strstr(p, kHalt)) != nullptr; p += sizeof kHalt - 1)
    value = p + sizeof kHalt - 1;
  return value != nullptr && *value == '0' ? "leak:libstdc++.so\n" : "";
}
