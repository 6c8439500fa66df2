// Zipped apps of the wrong shape, written by Debian's python3 zipfile, for
// the tests of unpacking a simulator app.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/base/process.h"

namespace varnel::testing {

// Writes into `dir`:
//   two.zip    entries under two top folders, A.app and B.app
//   climb.zip  an entry that climbs out with two ".." steps
//   link.zip   a symbolic link entry
//   many.zip   50,001 entries
//   short.zip  a top folder not named like an app
//   large.zip  more than 256 MiB declared (257 MiB of zeros, deflated)
//   plain.zip  not a zip at all
//   empty.zip  a whole zip with no entries
inline void MakeBadZips(const std::string& dir) {
  static constexpr char kScript[] = R"(
import sys, zipfile
root = sys.argv[1]
def make(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(root + '/' + name, 'w', method) as z:
        for e in entries:
            z.writestr(e, 'x')
make('two.zip', ['A.app/Info.plist', 'B.app/Info.plist'])
make('climb.zip', ['A.app/Info.plist', 'A.app/../../evil'])
link = zipfile.ZipInfo('A.app/link')
link.create_system = 3
link.external_attr = 0o120777 << 16
make('link.zip', ['A.app/Info.plist', link])
make('many.zip', ['A.app/Info.plist'] + ['A.app/f%d' % i for i in range(50000)], zipfile.ZIP_STORED)
make('short.zip', ['A/Info.plist'])
with zipfile.ZipFile(root + '/large.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('A.app/Info.plist', 'x')
    with z.open('A.app/big', 'w', force_zip64=True) as f:
        chunk = bytes(1 << 20)
        for i in range(257):
            f.write(chunk)
open(root + '/plain.zip', 'w').write('not a zip')
make('empty.zip', [])
)";
  ProcessOptions o;
  o.argv = {"python3", "-c", kScript, dir};
  auto p = Process::Start(Context::Background(), std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->code, 0);
}

}  // namespace varnel::testing
