// Unpacking a core archive: only the core and its companions come out, and an archive that tries
// anything else is refused whole, leaving nothing behind. zip and tar.gz are read by different
// libraries and must refuse alike; a build without the tar.gz reader runs the zip half.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "coremgr/core_archive.h"

namespace orvane::coremgr {
namespace {

using test::ArchiveEntry;

#ifdef ORVANE_TEST_TAR_GZ
constexpr bool HAVE_TAR_GZ = true;
#else
constexpr bool HAVE_TAR_GZ = false;
#endif

// Lists the direct children of dir, without descending into subfolders. Directory iteration has no
// fixed order, so the names are sorted to make them comparable. The sort goes by byte value and
// puts capitals first, so SING-BOX.EXE comes before libcronet.dll. The folder must exist, because
// this form of directory_iterator throws on a missing one.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(test::path_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// The release folder prefix is dropped, so the files land directly in "out". The core is matched
// without regard to case but keeps the archive's spelling: asking for sing-box.exe yields
// SING-BOX.EXE. A library counts as a companion only when it sits beside the core, which is why
// docs/other.dll stays behind.
TEST(CoreArchive, TakesOnlyTheCoreAndItsCompanions) {
  struct Case {
    const char* what;
    bool zip;
    std::string exe;
    std::vector<ArchiveEntry> entries;
    // Must be listed in the order names_in sorts, since the two vectors are compared element by
    // element.
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"linux release",
       false,
       "sing-box",
       {{"sing-box-1.13.2-linux-amd64/", {}, ArchiveEntry::dir},
        {"sing-box-1.13.2-linux-amd64/LICENSE", "GPL"},
        {"sing-box-1.13.2-linux-amd64/sing-box", "ELF"}},
       {"sing-box"}},
      {"windows release with its library, other folders' libraries left",
       true,
       "sing-box.exe",
       {{"sing-box-1.13.2-windows-amd64/SING-BOX.EXE", "MZ"},
        {"sing-box-1.13.2-windows-amd64/libcronet.dll", "DLL"},
        {"docs/other.dll", "DLL"}},
       {"SING-BOX.EXE", "libcronet.dll"}},
      {"a core at the top", true, "sing-box.exe", {{"sing-box.exe", "MZ"}}, {"sing-box.exe"}},
      {"zip release with folders and a licence",
       true,
       "sing-box",
       {{"sing-box-1.13.2-linux-amd64/", {}, ArchiveEntry::dir},
        {"sing-box-1.13.2-linux-amd64/LICENSE", "GPL"},
        {"sing-box-1.13.2-linux-amd64/sing-box", "ELF"},
        {"sing-box-1.13.2-linux-amd64/libcronet.so", "SO"}},
       {"libcronet.so", "sing-box"}},
  };
  for (const auto& c : cases) {
    if (!c.zip && !HAVE_TAR_GZ) continue;
    test::TempDir dir("unpack");
    test::write_bytes(dir.path() / "a", test::make_archive(c.entries, c.zip));
    std::filesystem::create_directory(dir.path() / "out");
    const auto got = unpack_core(dir.path() / "a", dir.path() / "out", c.exe);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(names_in(dir.path() / "out"), c.written) << c.what;
    // The result holds one element per file written, so its size must agree with what is on disk.
    EXPECT_EQ(got->size(), c.written.size()) << c.what;
  }
}

// Several rows put a valid core before the offending entry, such as d/sing-box followed by a link
// named d/README. They show that one bad entry refuses the whole archive, even if it is neither
// the core nor a library, and that a core met earlier must not remain in "out".
TEST(CoreArchive, RefusesWhatReachesOutOrIsNotAPlainCore) {
  struct Case {
    const char* what;
    bool zip;
    std::vector<ArchiveEntry> entries;
    // A fragment the error must contain, so that a row cannot pass by being refused for a
    // different reason. An empty fragment matches any error, because find("") returns 0.
    std::string message;
  };
  const std::string core = "ELF";
  const Case cases[] = {
      {"parent folder", false, {{"../sing-box", core}}, "越出目录"},
      {"parent folder (zip)", true, {{"../sing-box", core}}, "越出目录"},
      {"parent folder deeper", true, {{"a/b/../../../libx.dll", "x"}, {"a/sing-box", core}}, "越出目录"},
      {"backslash parent folder", true, {{"a\\..\\..\\sing-box", core}}, "越出目录"},
      {"absolute path", false, {{"/tmp/sing-box", core}}, "越出目录"},
      {"absolute path (zip)", true, {{"d/sing-box", core}, {"/tmp/libx.so", "x"}}, "越出目录"},
      {"drive letter", true, {{"C:/sing-box", core}}, "越出目录"},
      {"symbolic link as the core", false, {{"d/sing-box", {}, ArchiveEntry::symlink, "/bin/sh"}}, "链接"},
      {"symbolic link as the core (zip)", true, {{"d/sing-box", {}, ArchiveEntry::symlink, "/bin/sh"}}, "链接"},
      {"symbolic link beside the core",
       false,
       {{"d/sing-box", core}, {"d/README", {}, ArchiveEntry::symlink, "/etc/passwd"}},
       "链接"},
      {"symbolic link beside the core (zip)",
       true,
       {{"d/sing-box", core}, {"d/README", {}, ArchiveEntry::symlink, "/etc/passwd"}},
       "链接"},
      {"hard link", false, {{"d/LICENSE", "x"}, {"d/sing-box", {}, ArchiveEntry::hardlink, "d/LICENSE"}}, "链接"},
      {"named pipe", false, {{"d/sing-box", core}, {"d/libx.so", {}, ArchiveEntry::fifo}}, "特殊文件"},
      {"named pipe (zip)", true, {{"d/sing-box", core}, {"d/libx.so", {}, ArchiveEntry::fifo}}, "特殊文件"},
      {"two cores", false, {{"a/sing-box", core}, {"b/sing-box", core}}, "多个"},
      {"two cores (zip)", true, {{"a/sing-box", core}, {"b/SING-BOX", core}}, "多个"},
      {"no core", true, {{"d/sing-box.txt", core}}, "没有找到"},
      {"no core (tar.gz)", false, {{"d/sing-box.txt", core}}, "没有找到"},
      {"not an archive", false, {}, ""},
  };
  for (const auto& c : cases) {
    // An empty entry list marks the row whose bytes are plain text instead of a built archive. It
    // needs no tar.gz support, so it runs in every build.
    if (!c.zip && !c.entries.empty() && !HAVE_TAR_GZ) continue;
    test::TempDir dir("unpack");
    test::write_bytes(dir.path() / "a",
                      c.entries.empty() ? std::string("not an archive at all") : test::make_archive(c.entries, c.zip));
    std::filesystem::create_directory(dir.path() / "out");
    const auto got = unpack_core(dir.path() / "a", dir.path() / "out", "sing-box");
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().find(c.message), std::string::npos) << c.what << ": " << got.error();
    EXPECT_TRUE(names_in(dir.path() / "out").empty()) << c.what;
    // This is where "../sing-box" would land if it were resolved against "out", so an escape by
    // one level shows up here even though "out" itself is empty.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sing-box")) << c.what;
  }
}

TEST(CoreArchive, RefusesFilesPastTheSizeCap) {
  test::TempDir dir("unpack");
  const std::string big(300 * 1024, 'x');
  UnpackLimits limits;
  // The 300 KiB file passes this 256 KiB cap but stays well under the 1 MiB total, so only the
  // per-file limit can refuse it.
  limits.max_file = 256 * 1024;
  limits.max_total = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    UnpackLimits limits;
  };
  // The reverse situation: 200 KiB and 250 KiB each fit the 512 KiB file cap, but together they
  // make 450 KiB and pass the 400 KiB total.
  UnpackLimits total_cap{512 * 1024, 400 * 1024};
  const Case cases[] = {
      {"one file too large", {{"d/sing-box", big}}, limits},
      {"the files together too large",
       {{"d/sing-box", std::string(200 * 1024, 'x')}, {"d/a.dll", std::string(250 * 1024, 'y')}},
       total_cap},
  };
  for (const auto& c : cases) {
    for (const bool zip : {false, true}) {
      if (!zip && !HAVE_TAR_GZ) continue;
      test::write_bytes(dir.path() / "a", test::make_archive(c.entries, zip));
      // The temporary folder is shared by all passes, so "out" is rebuilt each time. Otherwise
      // files left by one pass would be blamed on the next.
      std::filesystem::remove_all(dir.path() / "out");
      std::filesystem::create_directory(dir.path() / "out");
      const auto got = unpack_core(dir.path() / "a", dir.path() / "out", "sing-box", c.limits);
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().find("过大"), std::string::npos) << got.error();
      EXPECT_TRUE(names_in(dir.path() / "out").empty()) << c.what;
    }
  }
}

// A zip whose entry says it is small but holds more: the bytes that really come out count, not
// the size written in the archive.
TEST(CoreArchive, CountsWhatAZipEntryHoldsNotWhatItDeclares) {
  test::TempDir dir("unpack");
  // 300 * 1024 is 307200, or 0x0004B000, which zip stores in little-endian order as 00 b0 04 00.
  // That is the pattern searched for below.
  std::string zip = test::make_zip({{"d/sing-box", std::string(300 * 1024, 'x')}});
  // The uncompressed size in the local header and the central directory: 300 KiB → 3 bytes.
  const std::string real_size("\x00\xb0\x04\x00", 4);
  // The replacement is also four bytes long, so no offset in the zip moves. The explicit length 4
  // is needed because both strings contain zero bytes, which would end a plain C string early.
  // Searching resumes at at + 4, past the field just rewritten.
  for (std::size_t at = zip.find(real_size); at != std::string::npos; at = zip.find(real_size, at + 4))
    zip.replace(at, 4, std::string("\x03\x00\x00\x00", 4));
  test::write_bytes(dir.path() / "a", zip);
  std::filesystem::create_directory(dir.path() / "out");
  UnpackLimits limits;
  // The declared 3 bytes fit under this cap and the real 300 KiB do not, so a check that trusted
  // the header would let the file through.
  limits.max_file = 256 * 1024;
  const auto got = unpack_core(dir.path() / "a", dir.path() / "out", "sing-box", limits);
  ASSERT_FALSE(got);
  EXPECT_TRUE(names_in(dir.path() / "out").empty()) << got.error();
}

#ifndef ORVANE_TEST_TAR_GZ
// A build that reads only zip says so for a tar.gz instead of calling it damaged.
TEST(CoreArchive, ATarGzWithoutItsReaderIsRefusedWithTheReason) {
  test::TempDir dir("unpack");
  // The leading 1f 8b is the gzip signature. The length is passed explicitly because the fourth
  // byte is zero and would otherwise cut the string there.
  test::write_bytes(dir.path() / "a", std::string("\x1f\x8b\x08\x00rest of a gzip stream", 24));
  std::filesystem::create_directory(dir.path() / "out");
  const auto got = unpack_core(dir.path() / "a", dir.path() / "out", "sing-box.exe");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("只支持 zip"), std::string::npos) << got.error();
}
#endif

}  // namespace
}  // namespace orvane::coremgr
