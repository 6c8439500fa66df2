/*
 * Drives Pack and Unpack against bytes that do not come from the code under test. In one direction
 * Pack's output is opened with plain and its tar headers are read by offset; in the other, header,
 * entry and endOfArchive build an archive as text, zst compresses it, and errOf gives Unpack's
 * refusal for comparison. The builders check nothing they are given, so a test can hand Unpack
 * names, types and sizes that Pack would not write. Expected messages are spelled out here and
 * have to change together with the constants in package.cc.
 */
#include "internal/chiefpkg/package.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame header's window
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "internal/base/random.h"
#include "testing/support.h"

namespace varnel::chiefpkg {
namespace {

// 2^29 bytes, so windowLogFor gives 29 for it; the zstd program test depends on that lying between
// its windows of 27 and 30.
constexpr uint64_t kCap = 512ull << 20;
const std::string kSession = "0b7f7a2e-6f1c-4a53-9d8e-2f0d6f2b9c11";

// A ustar header written by hand, so a test can say anything a hostile
// packer could.
std::string header(std::string_view name, char type, uint64_t size, std::string_view link = "") {
  // Everything not set below stays NUL, which also ends a name or link shorter than its 100-byte
  // field; a longer one is cut at 100 without a terminator.
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  // Seven octal digits and the literal's own NUL fill the eight bytes; the explicit length is what
  // carries the NUL along.
  h.replace(100, 8, "0000600", 8);
  h.replace(108, 8, "0000000", 8);
  h.replace(116, 8, "0000000", 8);
  char field[13];
  // Eleven octal digits and a NUL fill the twelve-byte field: 3 becomes 00000000003, and 1ull <<
  // 32 becomes 40000000000, which just uses all eleven.
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  h.replace(124, 12, field, 12);
  h.replace(136, 12, "00000000000", 12);
  h[156] = type;
  h.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
  // The literal is split because "\000" would be read as a single octal escape; the length of 8
  // keeps the NUL in the middle.
  h.replace(257, 8,
            "ustar\0"
            "00",
            8);
  // A tar checksum counts its own field as eight spaces, so this has to follow every other field
  // and precede the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits always suffice, as 512 bytes of 255 add up to 130560, octal 377000. Digits and NUL
  // replace seven bytes, and the eighth keeps its space.
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, field, 7);
  return h;
}

std::string entry(std::string_view name, std::string_view data, char type = '0') {
  std::string out = header(name, type, data.size());
  out.append(data);
  // Pads the data to a whole block. The outer remainder matters for exact multiples: 3 bytes get
  // 509 more, while 0 or 512 get none rather than a full block.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string endOfArchive() { return std::string(1024, '\0'); }

// A zstd stream of `data` whose frame declares a window of 2^log bytes
// (the size is not given beforehand, so the window is not shrunk to it).
std::string zst(std::string_view data, int log = 20) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
  // Sized for the whole stream, because neither loop below empties it; o carries its position from
  // the first loop into the second.
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (in.pos < in.size) ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  // The end is a call of its own, without data. Were ZSTD_e_end the first call, libzstd would take
  // the input's length as the known size and could shrink the window.
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// Works on Pack's output, whose frame records its size because compressedTar pledges it. Frames
// from zst do not record theirs, so they cannot be opened this way.
std::string plain(std::string_view package) {
  const unsigned long long n = ZSTD_getFrameContentSize(package.data(), package.size());
  EXPECT_NE(n, ZSTD_CONTENTSIZE_ERROR);
  std::string out(n, '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), package.data(), package.size()), n);
  return out;
}

// Names go in unchecked, so a manifest can list "../x", which Pack refuses.
std::string manifestJson(const std::vector<std::string>& names) {
  return EncodeJson(Manifest{.version = 2,
                             .from_os = "darwin",
                             .from_home = "/Users/a",
                             .from_dir = "/Users/a/p",
                             .provider = "claude",
                             .session_id = kSession,
                             .conversation = names});
}

std::string errOf(std::string_view package, uint64_t cap = kCap) { return ErrText(Unpack(package, cap)); }

TEST(ChiefPackage, PacksAndUnpacksInOrder) {
  // Too long for ustar even when split at a slash: the part before the last slash is 13 + 9 + 150
  // = 172 bytes with "conversation/", over the 155 of the prefix field. It therefore travels in a
  // PAX header.
  const std::string long_name = "projects/" + std::string(150, 'a') + "/" + kSession + ".jsonl";
  Manifest m{.version = kVersion,
             .from_os = "darwin",
             .from_home = "/Users/a",
             .from_dir = "/Users/a/p",
             .provider = "claude",
             .session_id = kSession,
             .conversation = {long_name, kSession + "/tool-results/b.txt", "projects/é/x.jsonl"}};
  // 70000 is no multiple of 512, so the reader must skip padding to find the next header. The last
  // file is empty and has a name that is not ASCII, which passes only through the UTF-8 locale of
  // Utf8Names.
  std::vector<File> files{
      {long_name, "{\"a\":1}\n"}, {m.conversation[1], std::string(70000, 'x')}, {m.conversation[2], ""}};
  auto pkg = Pack(m, files);
  ASSERT_TRUE(pkg) << ErrText(pkg);
  auto got = Unpack(*pkg, kCap);
  ASSERT_TRUE(got) << ErrText(got);
  // Comparing the encoded text covers all recorded fields at once, the order of the names
  // included.
  EXPECT_EQ(EncodeJson(got->manifest), EncodeJson(m));
  ASSERT_EQ(got->files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->files[i].Rel, files[i].Rel);
    EXPECT_EQ(got->files[i].Data, files[i].Data);
  }

  // An empty conversation: the manifest alone.
  Manifest bare{.version = kVersion, .from_os = "darwin"};
  auto only = Pack(bare, {});
  ASSERT_TRUE(only);
  auto opened = Unpack(*only, kCap);
  ASSERT_TRUE(opened) << ErrText(opened);
  EXPECT_TRUE(opened->files.empty());
  // 2048 bytes in all. Without the last-block setting in writeTar, libarchive would pad the
  // archive to 10240.
  EXPECT_EQ(plain(*only).size(), 512u * 2 + 1024) << "one header, one block of JSON, the end";
}

// The archive inside is byte for byte what readers of the format expect:
// ustar headers of regular files, mode 0600, owner, group and time zero, a
// PAX header only for a name ustar cannot hold, two zero blocks at the end
// and nothing after them.
TEST(ChiefPackage, ArchiveBytes) {
  // The second name ends in an element of 126 bytes, over the 100 of ustar's name field, and ustar
  // can split a name only at a slash. That one entry needs a PAX header.
  Manifest m{.version = 2,
             .from_os = "darwin",
             .from_home = "/h",
             .from_dir = "/h/p",
             .provider = "codex",
             .session_id = kSession,
             .conversation = {"a.jsonl", "sessions/" + std::string(120, 'r') + ".jsonl"}};
  auto pkg = Pack(m, {{"a.jsonl", "{}\n"}, {m.conversation[1], "x"}});
  ASSERT_TRUE(pkg);
  const std::string tar = plain(*pkg);
  // Written out rather than made with EncodeJson, so that a renamed or reordered field fails here.
  const std::string json =
      R"({"version":2,"from_os":"darwin","from_home":"/h","from_dir":"/h/p","provider":"codex",)"
      R"("session_id":")" +
      kSession + R"(","conversation":["a.jsonl","sessions/)" + std::string(120, 'r') + R"(.jsonl"]})";

  // Header fields as raw text; numbers stay in octal until an expectation parses them.
  struct Seen {
    std::string name;
    char type;
    std::string size, mode, uid, gid, mtime, magic, uname;
  };
  std::vector<Seen> seen;
  size_t at = 0;
  // A header starting with NUL is the first zero block, so the loop leaves `at` where the entries
  // end, which the size checks below rely on.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    const std::string_view h(tar.data() + at, 512);
    Seen s{std::string(h.substr(0, h.find('\0'))), h[156],
           std::string(h.substr(124, 12)),         std::string(h.substr(100, 8)),
           std::string(h.substr(108, 8)),          std::string(h.substr(116, 8)),
           std::string(h.substr(136, 12)),         std::string(h.substr(257, 8)),
           std::string(h.substr(265, 32))};
    unsigned sum = 0;
    // The sum is retaken with the checksum field as spaces. The cast matters where char is signed,
    // since bytes above 127 would otherwise count as negative.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(std::strtoul(std::string(h.substr(148, 8)).c_str(), nullptr, 8), sum) << s.name;
    const size_t size = std::strtoull(s.size.c_str(), nullptr, 8);
    if (seen.empty()) {
      EXPECT_EQ(tar.substr(at + 512, size), json);
    }
    // A PAX record reads "length path=value", so the leading space in the search ties the match to
    // the start of the key.
    if (s.type == 'x') {
      EXPECT_NE(tar.substr(at + 512, size).find(" path=conversation/sessions/"), std::string::npos);
    }
    seen.push_back(s);
    // Steps over the header and the data rounded up to blocks: 3 bytes advance by 512 + 512, an
    // empty file by 512 alone.
    at += 512 + (size + 511) / 512 * 512;
  }
  // Three entries give four headers, as the PAX header at index 2 comes before the file it names.
  // The loop below leaves it out because its type is 'x'.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "manifest.json");
  EXPECT_EQ(seen[1].name, "conversation/a.jsonl");
  EXPECT_EQ(seen[2].type, 'x');
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(seen[i].type, '0');
    EXPECT_EQ(std::strtoul(seen[i].mode.c_str(), nullptr, 8), 0600u);
    EXPECT_EQ(std::strtoul(seen[i].uid.c_str(), nullptr, 8), 0u);
    EXPECT_EQ(std::strtoul(seen[i].gid.c_str(), nullptr, 8), 0u);
    EXPECT_EQ(std::strtoul(seen[i].mtime.c_str(), nullptr, 8), 0u);
    EXPECT_EQ(seen[i].magic, std::string("ustar\0"
                                         "00",
                                         8));
  }
  EXPECT_EQ(std::strtoul(seen[1].size.c_str(), nullptr, 8), 3u);
  EXPECT_EQ(tar.size(), at + 1024);
  EXPECT_EQ(tar.substr(at), endOfArchive());
  // The same input packs to the same bytes.
  EXPECT_EQ(Sha256Hex(tar), Sha256Hex(plain(*Pack(m, {{"a.jsonl", "{}\n"}, {m.conversation[1], "x"}}))));
}

TEST(ChiefPackage, CompressorWindowAndCheck) {
  // A fixed seed gives the same bytes on each run. The 20 MiB exceed the 8 MiB window; content
  // that fitted inside would make the frame report its own size as the window instead.
  std::mt19937 rng(7);
  std::string noise(20 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  Manifest m{.version = 2, .conversation = {"big"}};
  auto pkg = Pack(m, {{"big", noise}});
  ASSERT_TRUE(pkg);
  ZSTD_frameHeader fh{};
  // Zero means the header was decoded; a positive answer would be the number of bytes still
  // wanted.
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, pkg->data(), pkg->size()), 0u);
  EXPECT_EQ(fh.windowSize, 8u << 20);
  EXPECT_TRUE(fh.checksumFlag);
  auto got = Unpack(*pkg, kCap);
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(got->files[0].Data, noise);
}

TEST(ChiefPackage, PackRefusesFilesThatAreNotTheManifests) {
  const std::string msg = "chiefpkg: the files are not the manifest's";
  Manifest m{.version = 2, .conversation = {"a", "b"}};
  EXPECT_EQ(ErrText(Pack(m, {{"a", ""}})), msg);
  EXPECT_EQ(ErrText(Pack(m, {{"b", ""}, {"a", ""}})), msg);
  EXPECT_EQ(ErrText(Pack(m, {{"a", ""}, {"c", ""}})), msg);
  // Count, order and names all agree here, so the refusal can come only from cleanRel.
  Manifest unclean{.version = 2, .conversation = {"../a"}};
  EXPECT_EQ(ErrText(Pack(unclean, {{"../a", ""}})), msg);
}

TEST(ChiefPackage, CleanRel) {
  // Dots are refused only as a whole element, so "..a" and "b.." pass.
  for (std::string_view good : {"projects/-Users-a-p/"
                                "0b7f7a2e-6f1c-4a53-9d8e-2f0d6f2b9c11.jsonl",
                                "a", "a/b.c", "..a/b..", ".hidden/x"})
    EXPECT_TRUE(cleanRel(good)) << good;
  // "a/" fails on the empty element after its slash, and "a/../b" fails although it would resolve
  // to a name inside the folder.
  for (std::string_view bad :
       {"", "/a", "a\\b", "a//b", "a/", "./a", "a/./b", "a/..", "../a", "a/../b", ".", ".."})
    EXPECT_FALSE(cleanRel(bad)) << bad;
}

// Packages a hostile packer could make, each refused with its message.
TEST(ChiefPackage, UnpackRefusesHostilePackages) {
  const std::string json = manifestJson({"a.jsonl", "b"});
  const std::string man = entry("manifest.json", json);
  const std::string a = entry("conversation/a.jsonl", "{}\n"), b = entry("conversation/b", "x");
  struct Case {
    std::string what, tar, want;
    uint64_t cap = kCap;
  };
  // Each archive must get past the checks that run before the one it is meant for. The links use a
  // listed name, so only their type can refuse them. In "sum over cap" the manifest and a.jsonl
  // come to exactly json.size() + 3, and the one byte of b goes over. "listed climbing" passes the
  // lookup in the expected names and falls to cleanRel after the last entry.
  const std::vector<Case> cases = {
      {"manifest second", a + man + b + endOfArchive(), "chiefpkg: the manifest does not come first"},
      {"folder", man + entry("conversation/d/", "", '5') + endOfArchive(),
       "chiefpkg: a package holds only files"},
      {"link", man + header("conversation/a.jsonl", '2', 0, "/etc/passwd") + endOfArchive(),
       "chiefpkg: a package holds only files"},
      {"hard link", man + header("conversation/a.jsonl", '1', 0, "manifest.json") + endOfArchive(),
       "chiefpkg: a package holds only files"},
      {"fifo", man + header("conversation/b", '6', 0) + endOfArchive(),
       "chiefpkg: a package holds only files"},
      // Declared far beyond the cap and beyond the bytes there: refused
      // before anything is read.
      {"declared size", man + header("conversation/a.jsonl", '0', 1ull << 32),
       "chiefpkg: the package is too large"},
      {"sum over cap", man + a + b, "chiefpkg: the package is too large", json.size() + 3},
      {"unlisted", man + a + b + entry("conversation/c", "") + endOfArchive(),
       "chiefpkg: the package holds a file its manifest does not name"},
      {"outside", man + entry("other/a.jsonl", "") + endOfArchive(),
       "chiefpkg: the package holds a file its manifest does not name"},
      {"climbing", man + entry("conversation/../a.jsonl", "") + endOfArchive(),
       "chiefpkg: the package holds a file its manifest does not name"},
      {"listed climbing",
       entry("manifest.json", manifestJson({"../x"})) + entry("conversation/../x", "") + endOfArchive(),
       "chiefpkg: the package does not hold its manifest's files"},
      {"twice", man + a + a + b + endOfArchive(), "chiefpkg: the package names a file twice"},
      {"missing", man + a + endOfArchive(), "chiefpkg: the package does not hold its manifest's files"},
      {"no entries", endOfArchive(), "chiefpkg: the package has no manifest"},
  };
  // zst's default window of 2^20 equals kMinWindow, so even the case with a tiny cap is decided by
  // sizes and not by the decompressor.
  for (const Case& c : cases) EXPECT_EQ(errOf(zst(c.tar), c.cap), c.want) << c.what;

  // A negative size (base-256, as GNU writes large ones) is refused too;
  // the archive reader refuses it before the sizes are summed.
  std::string negative = header("conversation/a.jsonl", '0', 0);
  // A set top bit marks the field as base-256, and twelve bytes of 0xff are -1 in two's
  // complement.
  negative.replace(124, 12, std::string(12, '\xff'));
  // The checksum must be made again, or the header would be refused for that and the size would
  // not be tested.
  negative.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char ch : negative) sum += ch;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  negative.replace(148, 7, field, 7);
  const std::string refused = errOf(zst(man + negative + endOfArchive()));
  // The rest of the message is libarchive's wording, so only the prefix is compared.
  EXPECT_TRUE(refused.starts_with("chiefpkg: ")) << refused;

  // Sizes that add up to exactly the cap pass.
  EXPECT_TRUE(Unpack(zst(man + a + b + endOfArchive()), json.size() + 4));
  // The files bring 3 and 1 bytes, so this cap is one short of the sum.
  EXPECT_EQ(errOf(zst(man + a + b + endOfArchive()), json.size() + 3), "chiefpkg: the package is too large");

  // A manifest that is not the record.
  EXPECT_TRUE(errOf(zst(entry("manifest.json", "[1]") + endOfArchive())).starts_with("chiefpkg: manifest: "));
  // Text that breaks off, where "[1]" above is sound JSON of the wrong shape; both end in the same
  // wrapped error.
  EXPECT_TRUE(errOf(zst(entry("manifest.json", "{") + endOfArchive())).starts_with("chiefpkg: manifest: "));
  // Damaged streams.
  const std::string whole =
      *Pack(Manifest{.version = 2, .conversation = {"a"}}, {{"a", std::string(5000, 'q')}});
  // The cut takes the frame's four-byte checksum and some of what precedes it. Input then ends
  // inside the frame, which Source::read reports as an error and not as the end of the archive.
  EXPECT_TRUE(errOf(whole.substr(0, whole.size() - 10)).starts_with("chiefpkg: "))
      << errOf(whole.substr(0, 20));
  // The "zstd: " part shows that Source's own error is preferred to libarchive's text.
  EXPECT_TRUE(errOf("not a zstd stream at all").starts_with("chiefpkg: zstd: "));
  // Here the zstd stream is sound but holds no tar, so the error is the archive reader's.
  EXPECT_TRUE(errOf(zst(std::string(700, 'j'))).starts_with("chiefpkg: "));
}

TEST(ChiefPackage, UnpackCountsFiles) {
  std::vector<std::string> names;
  std::string files;
  for (size_t i = 0; i < kMaxFiles; ++i) {
    names.push_back(fmt::format("f{}", i));
    // A header alone is a complete entry when the size is 0.
    files += header("conversation/" + names.back(), '0', 0);
  }
  // The manifest and 20000 files make 20001 entries, exactly the kMaxFiles + 1 that Unpack still
  // accepts.
  const std::string man = entry("manifest.json", manifestJson(names));
  auto full = Unpack(zst(man + files + endOfArchive()), kCap);
  ASSERT_TRUE(full) << ErrText(full);
  EXPECT_EQ(full->files.size(), kMaxFiles);
  // One entry more, counted before its name is looked at.
  EXPECT_EQ(errOf(zst(man + files + header("conversation/extra", '0', 0) + endOfArchive())),
            "chiefpkg: the package holds too many files");
  // The same message from another check: 20001 listed names are refused as soon as the manifest is
  // decoded, with no file entries present.
  names.push_back("one-more");
  EXPECT_EQ(errOf(zst(entry("manifest.json", manifestJson(names)) + endOfArchive())),
            "chiefpkg: the package holds too many files");
}

// The decompressor's memory: the cap, at least 1 MiB.
TEST(ChiefPackage, UnpackWindowLimit) {
  const std::string tar = entry("manifest.json", manifestJson({})) + endOfArchive();
  // A tiny cap still allows a 1 MiB window; the sizes keep the caller's cap.
  EXPECT_TRUE(Unpack(zst(tar, 20), tar.size()));
  // The window limit is raised to 2^20, so the stream opens; the manifest's JSON, longer than 100
  // bytes, is what exceeds the cap.
  EXPECT_EQ(errOf(zst(tar, 20), 100), "chiefpkg: the package is too large");
  // The declared window counts, not the data: the archive is only 2048 bytes, yet 2^21 is over the
  // limit of 2^20.
  EXPECT_TRUE(errOf(zst(tar, 21), tar.size()).starts_with("chiefpkg: zstd: "))
      << errOf(zst(tar, 21), tar.size());
  // 2 << 20 is 2^21, so a window equal to the limit is accepted.
  EXPECT_TRUE(Unpack(zst(tar, 21), 2 << 20));
}

// A stream from Debian's zstd program, whose window passes the cap's limit,
// and one within it.
TEST(ChiefPackage, UnpackWindowOfTheZstdProgram) {
  if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd program on this machine";
  const std::string dir = testing::MakeTempDir();
  const std::string tar = entry("manifest.json", manifestJson({})) + endOfArchive();
  testing::WriteFile(dir + "/p.tar", tar);
  // Read from a pipe, the program does not know the size and keeps the
  // window it is asked for.
  for (const char* log : {"27", "30"}) {
    const std::string cmd =
        fmt::format("cat {0}/p.tar | zstd -q -3 --long={1} -c > {0}/p{1}.tar.zst", dir, log);
    // A pipeline's status is that of its last command, so this checks zstd and not cat.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  EXPECT_TRUE(Unpack(testing::ReadFile(dir + "/p27.tar.zst"), kCap))
      << errOf(testing::ReadFile(dir + "/p27.tar.zst"));
  // 2^30 is one step over the 2^29 that kCap allows, so the decompressor refuses it however small
  // the archive is.
  EXPECT_TRUE(errOf(testing::ReadFile(dir + "/p30.tar.zst")).starts_with("chiefpkg: zstd: "))
      << errOf(testing::ReadFile(dir + "/p30.tar.zst"));
}

}  // namespace
}  // namespace varnel::chiefpkg
