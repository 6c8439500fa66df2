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
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  static char options[4096];
  const char* given = std::getenv("UBSAN_OPTIONS");
  std::snprintf(options, sizeof options, "halt_on_error=1%s%s", given != nullptr ? ":" : "",
                given != nullptr ? given : "");
  return options;
}
