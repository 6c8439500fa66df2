/*
 * Checks the whole about text, version line and tagline together, for release versions and for
 * texts that break the version rule.
 */
#include "desktop/updates.h"

#include <gtest/gtest.h>

namespace varnel::desktop {
namespace {

TEST(AboutText, NamesReleaseVersionsOnly) {
  // Spelled out instead of built from kTagline, so a changed tagline fails here until this copy is
  // changed too.
  const std::string line = "\nVarnel: your team's work, and your agents on this computer";
  struct Case {
    const char* version;
    std::string about;
  };
  const Case cases[] = {
      {"0.2635.0+4d2e8a071", "Version 0.2635.0 (4d2e8a071)" + line},
      {"1.2.3", "Version 1.2.3" + line},
      {"dev", "Development build" + line},
      {"01.2.3", "Development build" + line},
      {"1.2", "Development build" + line},
      {"1.2.3-beta", "Development build" + line},
      {"1.2.3+", "Development build" + line},
      {"1.2.3+a_b", "Development build" + line},
      {"", "Development build" + line},
  };
  for (const Case& c : cases) EXPECT_EQ(AboutText(c.version), c.about) << c.version;
}

}  // namespace
}  // namespace varnel::desktop
