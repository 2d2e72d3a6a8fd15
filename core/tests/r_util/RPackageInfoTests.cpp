/*
 * Writes small DESCRIPTION files into temporary directories and checks what the package reader
 * makes of them. The same file is put to the reader itself, to the yes-or-no directory check and
 * to the name lookup, because they treat bad input differently: the reader returns an error, the
 * others answer false or an empty name.
 */
#include <core/r_util/RPackageInfo.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>

using core::FilePath;
using core::log::LogLevel;
using core::r_util::RPackageInfo;

namespace {

// Replaces an earlier DESCRIPTION in the directory; the temporary stream is closed on return, so
// the file can be read at once.
void writeDescription(const testing_support::TempDir& dir, const std::string& text) {
  std::ofstream(dir.file("DESCRIPTION"), std::ios::binary) << text;
}

}  // namespace

TEST(RPackageInfo, ReadsPackageAndVersion) {
  testing_support::TempDir dir;
  writeDescription(dir, "Package: foo\nVersion: 1.0\nImports: a,\n    b\n");
  RPackageInfo info;
  ASSERT_FALSE(info.read(FilePath(dir.str())));
  EXPECT_EQ("foo", info.name());
  EXPECT_EQ("1.0", info.version());
  // The text has no Type field, so this is the default.
  EXPECT_EQ("Package", info.type());
  // A continuation line loses one leading blank: four in the file become three in the value.
  EXPECT_EQ("a,\n   b", info.imports());
  EXPECT_EQ("foo_1.0.tar.gz", info.sourceArchiveFilename());
  EXPECT_EQ("foo_1.0.zip", info.archiveFilename("zip"));
  EXPECT_TRUE(core::r_util::directoryHoldsPackage(FilePath(dir.str())));
  EXPECT_EQ("foo", core::r_util::packageNameFromDirectory(FilePath(dir.str())));
}

TEST(RPackageInfo, RequiredFields) {
  struct Case {
    const char* text;
    const char* missing;
  };
  // The lower-case "package" shows that field names are matched with their case.
  const Case cases[] = {
      {"Package: foo\n", "Version"},
      {"package: foo\nVersion: 1.0\n", "Package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::TempDir dir;
    writeDescription(dir, c.text);
    RPackageInfo info;
    core::Error error = info.read(FilePath(dir.str()));
    ASSERT_TRUE(error);
    EXPECT_EQ(EPROTO, error.getCode());
    EXPECT_EQ(std::string(c.missing) + " field not found in " + dir.file("DESCRIPTION"),
              error.getProperty("description"));
    EXPECT_FALSE(core::r_util::directoryHoldsPackage(FilePath(dir.str())));
  }
}

TEST(RPackageInfo, TypeDecidesWhetherADirectoryHoldsAPackage) {
  testing_support::TempDir dir;
  writeDescription(dir, "Package: foo\nVersion: 1.0\nType: Book\n");
  EXPECT_FALSE(core::r_util::directoryHoldsPackage(FilePath(dir.str())));
  RPackageInfo info;
  ASSERT_FALSE(info.read(FilePath(dir.str())));
  EXPECT_EQ("Book", info.type());
}

TEST(RPackageInfo, MissingAndMalformedDescriptions) {
  testing_support::TempDir dir;
  RPackageInfo info;
  core::Error error = info.read(FilePath(dir.str()));
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ(dir.file("DESCRIPTION"), error.getProperty("path"));
  EXPECT_FALSE(core::r_util::directoryHoldsPackage(FilePath(dir.str())));
  {
    // A missing file is an ordinary answer and stays silent, while the malformed one below is
    // logged with its line number.
    test_support::LogCapture capture;
    EXPECT_EQ("", core::r_util::packageNameFromDirectory(FilePath(dir.str())));
    EXPECT_TRUE(capture.empty());
  }

  writeDescription(dir, "Package: foo\nnot dcf\n");
  test_support::LogCapture capture;
  EXPECT_EQ("", core::r_util::packageNameFromDirectory(FilePath(dir.str())));
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "file line number 2 is invalid"));
}
