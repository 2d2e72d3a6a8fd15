// The path value and its purely lexical operations: nothing here touches the file system
// beyond reading the working directory.

#include <shared_core/FilePath.hpp>

#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "FilePathTestSupport.hpp"

namespace core {
namespace {

using test::CapturedLog;
using test::contains;

// Collects the value of each property with this name, in stored order. An error can hold one name
// more than once: a refused child path carries "path" twice, first "/base" and then "../x", and
// this shows both values and their order.
std::vector<std::string> propertiesNamed(const Error& error, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : error.getProperties()) {
    if (key == name)
      values.push_back(value);
  }
  return values;
}

// A failing getcwd, for instance on a path longer than the buffer, gives empty text. The result is
// copied into the returned string before the buffer goes out of scope.
std::string workingDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

TEST(FilePathValue, NullTextGivesEmptyPathAndOneDebugLine) {
  // The log has to be registered before the path is built, since it keeps only lines written
  // during its own lifetime.
  CapturedLog log;
  const char* nothing = nullptr;
  FilePath path(nothing);
  EXPECT_TRUE(path.isEmpty());
  EXPECT_EQ(path.getPath(), "");
  auto debug = log.lines(log::LogLevel::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(contains(debug[0], "Creating an empty FilePath from a null path"));
  // The total over all levels is checked as well, so an extra line at another level than DEBUG
  // would fail the test.
  EXPECT_EQ(log.size(), 1u);
}

TEST(FilePathValue, EmptyTextsLogNothing) {
  CapturedLog log;
  EXPECT_TRUE(FilePath("").isEmpty());
  EXPECT_TRUE(FilePath(std::string()).isEmpty());
  EXPECT_TRUE(FilePath().isEmpty());
  EXPECT_EQ(log.size(), 0u);
}

TEST(FilePathValue, EmbeddedNulKeepsTheBytesBeforeIt) {
  // The length is spelled out because a std::string built from the literal alone would stop at the
  // NUL, and the constructor would never see it. The 8 bytes are the six of "/tmp/a", the NUL and
  // "b".
  FilePath path(std::string("/tmp/a\0b", 8));
  EXPECT_EQ(path.getPath(), "/tmp/a");
}

// Runs of slashes shrink to one and a trailing slash stays. Exactly two slashes in front of a name
// are kept, so "//net//x" becomes "//net/x", while "///x" becomes "/x" and a bare "//" becomes
// "/". The path text, the native text and the stream output must agree on each row.
TEST(FilePathValue, PathTextForm) {
  struct Row {
    const char* input;
    const char* text;
  } rows[] = {
      {"a//b///c/", "a/b/c/"},
      {"//net//x", "//net/x"},
      {"a//b", "a/b"},
      {"///x", "/x"},
      {"/a/b/", "/a/b/"},
      {"/", "/"},
      {"//", "/"},
      {"relative", "relative"},
  };
  for (const Row& row : rows) {
    FilePath path(row.input);
    EXPECT_EQ(path.getPath(), row.text) << row.input;
    EXPECT_EQ(path.getNativePath(), row.text) << row.input;
    std::ostringstream os;
    os << path;
    EXPECT_EQ(os.str(), row.text) << row.input;
  }
}

// Doubled separators do not matter to equality, but a trailing slash, letter case and a leading
// "//" do: "a/b" equals "a//b" and differs from "a/b/". Each row also checks that != is the exact
// opposite of ==.
TEST(FilePathValue, EqualityByElements) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"a/b", "a//b", true},        {"a/b", "a/b/", false}, {"/a", "/a", true},
      {"/a", "a", false},           {"a/B", "a/b", false},  {"", "", true},
      {"//net/x", "/net/x", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FilePath(row.a) == FilePath(row.b), row.equal) << row.a << " vs " << row.b;
    EXPECT_EQ(FilePath(row.a) != FilePath(row.b), !row.equal) << row.a << " vs " << row.b;
  }
}

TEST(FilePathValue, OrderingServesSortedContainers) {
  // "/a/c" and "/a//c" compare equal, so four insertions leave three entries. The order must agree
  // with equality, or the set would hold both spellings.
  std::set<FilePath> paths{FilePath("/b"), FilePath("/a/c"), FilePath("/a"), FilePath("/a//c")};
  ASSERT_EQ(paths.size(), 3u);
  auto it = paths.begin();
  EXPECT_EQ((it++)->getPath(), "/a");
  EXPECT_EQ((it++)->getPath(), "/a/c");
  EXPECT_EQ((it++)->getPath(), "/b");

  // The last two checks are the ones a plain byte comparison would get wrong. "/ab" sorts before
  // "/AbC" because it is a prefix once case is ignored, and "/AB" is not less than "/ab" because
  // the two are then equal.
  EXPECT_TRUE(FilePath::caseInsensitiveLess(FilePath("/A/b"), FilePath("/a/C")));
  EXPECT_FALSE(FilePath::caseInsensitiveLess(FilePath("/a/C"), FilePath("/A/b")));
  EXPECT_TRUE(FilePath::caseInsensitiveLess(FilePath("/ab"), FilePath("/AbC")));
  EXPECT_FALSE(FilePath::caseInsensitiveLess(FilePath("/AB"), FilePath("/ab")));
}

// The last dot starts the extension, so "archive.tar.gz" splits into "archive.tar" and ".gz", and
// ".bashrc" is all extension with an empty stem. "name." has the extension ".". A trailing slash
// makes the filename ".", which then counts as hidden because it starts with a dot; ".." has no
// extension.
TEST(FilePathText, NameStemExtensionHidden) {
  struct Row {
    const char* path;
    const char* filename;
    const char* stem;
    const char* extension;
    bool hidden;
  } rows[] = {
      {"/a/b", "b", "b", "", false},
      {"/a/b/", ".", ".", "", true},
      {"/", "/", "/", "", false},
      {"", "", "", "", false},
      {"/x/archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz", false},
      {".bashrc", ".bashrc", "", ".bashrc", true},
      {"/x/.profile", ".profile", "", ".profile", true},
      {"name.", "name.", "name", ".", false},
      {"..", "..", "..", "", true},
      {"/d/Report.PDF", "Report.PDF", "Report", ".PDF", false},
  };
  for (const Row& row : rows) {
    FilePath path(row.path);
    EXPECT_EQ(path.getFilename(), row.filename) << row.path;
    EXPECT_EQ(path.getStem(), row.stem) << row.path;
    EXPECT_EQ(path.getExtension(), row.extension) << row.path;
    EXPECT_EQ(path.isHidden(), row.hidden) << row.path;
  }

  FilePath report("/d/Report.PDF");
  // The plain test compares exactly, with the dot and the case, so "PDF" and ".pdf" both miss
  // ".PDF". The lower-case form folds the path's own extension first and therefore expects its
  // argument in lower case.
  EXPECT_EQ(report.getExtensionLowerCase(), ".pdf");
  EXPECT_TRUE(report.hasExtension(".PDF"));
  EXPECT_FALSE(report.hasExtension("PDF"));
  EXPECT_FALSE(report.hasExtension(".pdf"));
  EXPECT_TRUE(report.hasExtensionLowerCase(".pdf"));
}

TEST(FilePathText, AbsoluteRelativeAndRootTexts) {
  EXPECT_TRUE(FilePath("/a").isAbsolute());
  EXPECT_TRUE(FilePath("a").isRelative());
  EXPECT_TRUE(FilePath().isRelative());
  // "//net" is only a root name with no root directory after it, which makes it relative.
  // "//net/x" has both and is absolute.
  EXPECT_TRUE(FilePath("//net").isRelative());
  EXPECT_TRUE(FilePath("//net/x").isAbsolute());

  // The question is whether the text starts at the root, not whether it is the root itself: "/etc"
  // passes, and the slash at the end of "etc/" does not help.
  EXPECT_TRUE(FilePath::isRootPath("/etc"));
  EXPECT_FALSE(FilePath::isRootPath(""));
  EXPECT_FALSE(FilePath::isRootPath("etc/"));
}

// A trailing slash counts as a last element of its own, so the parent of "/a/b/" is "/a/b" and not
// "/a". The root and a single relative name both have an empty parent.
TEST(FilePathText, Parent) {
  struct Row {
    const char* path;
    const char* parent;
  } rows[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"/a", "/"}, {"/", ""}, {"a", ""}, {"a//b", "a"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(FilePath(row.path).getParent().getPath(), row.parent) << row.path;
}

TEST(FilePathText, NormalAndRelativeForms) {
  // "." and "b/.." drop out, and the trailing slash turns into a final ".", giving "a/c/.".
  EXPECT_EQ(FilePath("a/./b/../c/").getLexicallyNormalPath(), "a/c/.");
  EXPECT_EQ(FilePath("/a//b/../../c").getLexicallyNormalPath(), "/c");
  EXPECT_EQ(FilePath().getLexicallyNormalPath(), "");

  // Both sides are normalised before they are compared: "/a/./b//c" against "/a/x/../b" is
  // "/a/b/c" against "/a/b", which leaves "c". An absolute path against a relative one has no
  // lexical answer and gives empty text, whereas equal paths give ".".
  struct Row {
    const char* path;
    const char* parent;
    const char* relative;
  } rows[] = {
      {"/a/b/c", "/a", "b/c"}, {"/a/c", "/a/b", "../c"},        {"/a/b", "/a/b", "."},
      {"/a/b", "a", ""},       {"/a/./b//c", "/a/x/../b", "c"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FilePath(row.path).getRelativePath(FilePath(row.parent)), row.relative)
        << row.path << " against " << row.parent;
  }
}

// Containment goes by whole elements after normalising. "/a/bc" is not inside "/a/b" although the
// text starts the same, and "/a/b/../c" is really "/a/c". A path is within itself, and an empty
// scope holds everything, relative paths included.
TEST(FilePathText, Containment) {
  struct Row {
    const char* path;
    const char* scope;
    bool within;
  } rows[] = {
      {"/a/b/c", "/a/b", true},     {"/a/b/c", "/a/b/", true}, {"/a/bc", "/a/b", false},
      {"/a/b/../c", "/a/b", false}, {"/a/b", "/a/b", true},    {"/anything", "", true},
      {"relative/x", "", true},     {"/a", "/a/b", false},     {"/a/b/./c", "/a/b", true},
      {"/x/y", "/a", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FilePath(row.path).isWithin(FilePath(row.scope)), row.within)
        << row.path << " within " << row.scope;
  }
}

// Joining does not resolve "..", so the result can point outside the base. An absolute argument
// replaces the base altogether, and a relative base is first anchored at the working directory.
TEST(FilePathText, CompletePath) {
  EXPECT_EQ(FilePath("/a/b").completePath("../x").getPath(), "/a/b/../x");
  EXPECT_EQ(FilePath("/a/b").completePath("/abs").getPath(), "/abs");
  EXPECT_EQ(FilePath("rel").completePath("/abs").getPath(), "/abs");
  EXPECT_EQ(FilePath("/a/b/").completePath("c").getPath(), "/a/b/c");
  EXPECT_EQ(FilePath("rel").completePath("x").getPath(), workingDirectory() + "/rel/x");
}

TEST(FilePathText, CompleteChildPathAcceptsNamesInside) {
  FilePath base("/base");
  FilePath child;
  // The returned Error tests false on success, so EXPECT_FALSE means that the name was accepted.
  // "x/../y" is accepted because it still ends up inside the base, and the child keeps the text as
  // given instead of its normal form.
  EXPECT_FALSE(base.completeChildPath("x/y", child));
  EXPECT_EQ(child.getPath(), "/base/x/y");
  EXPECT_FALSE(base.completeChildPath("", child));
  EXPECT_EQ(child, base);
  EXPECT_FALSE(base.completeChildPath("x/../y", child));
  EXPECT_EQ(child.getPath(), "/base/x/../y");

  CapturedLog log;
  EXPECT_EQ(base.completeChildPath("x/y").getPath(), "/base/x/y");
  EXPECT_EQ(log.size(), 0u);
}

TEST(FilePathText, CompleteChildPathRefusesEscapes) {
  FilePath base("/base");
  for (const char* text : {"../x", "/etc", "x/../../y"}) {
    // The child starts with an unrelated value so that the last check proves a refusal resets it
    // to the base. "x/../../y" steps down once and up twice, so it ends at "/y", outside "/base".
    FilePath child("/somewhere/else");
    Error error = base.completeChildPath(text, child);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error.getCode(), ENOENT) << text;
    EXPECT_EQ(error.getName(), "system") << text;
    EXPECT_EQ(propertiesNamed(error, "path"), (std::vector<std::string>{"/base", text})) << text;
    EXPECT_EQ(error.getProperties().size(), 2u) << text;
    EXPECT_EQ(child, base) << text;
  }
}

// The form without an output argument has no Error to return, so the refusal shows as an empty
// path and one ERROR line holding both the base and the requested text.
TEST(FilePathText, CompleteChildPathLoggingFormGivesEmptyPathOnRefusal) {
  CapturedLog log;
  FilePath result = FilePath("/base").completeChildPath("../x");
  EXPECT_TRUE(result.isEmpty());
  auto errors = log.lines(log::LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(contains(errors[0], "path"));
  EXPECT_TRUE(contains(errors[0], "/base"));
  EXPECT_TRUE(contains(errors[0], "../x"));
}

// An empty base stands for the working directory, and the refusal of an absolute text such as
// "/etc" applies there too.
TEST(FilePathText, CompleteChildPathOnEmptyPathUsesWorkingDirectory) {
  FilePath child;
  EXPECT_FALSE(FilePath().completeChildPath("x/y", child));
  EXPECT_EQ(child.getPath(), workingDirectory() + "/x/y");
  EXPECT_TRUE(FilePath().completeChildPath("/etc", child));
}

// The fallback "x" matches no real type, so a row giving "x" proves that the extension was not
// found. Lookup ignores case. "notes." and ".bashrc" do have extensions, "." and ".bashrc", but no
// type belongs to them.
TEST(FilePathText, MimeContentTypes) {
  struct Row {
    const char* path;
    const char* type;
  } rows[] = {
      {"REPORT.PDF", "application/pdf"},
      {"notes", "x"},
      {"notes.", "x"},
      {"a.Rmd", "text/x-r-markdown"},
      {"a.rmd", "text/x-r-markdown"},
      {"x.RENVIRON", "text/x-shell"},
      {"pic.JPE", "image/jpeg"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.woff2", "application/font-woff2"},
      {"a.ogg", "audio/ogg"},
      {"a.unknown", "x"},
      {".bashrc", "x"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(FilePath(row.path).getMimeContentType("x"), row.type) << row.path;
  EXPECT_EQ(FilePath("a.bin").getMimeContentType(), "application/octet-stream");
}

// Formats written as text count even when they are not plain documents, such as SVG. A missing or
// unknown extension does not count as text.
TEST(FilePathText, TextMimeTypes) {
  for (const char* path : {"a.svg", "a.rss", "a.R", "a.txt", "a.css"})
    EXPECT_TRUE(FilePath(path).hasTextMimeType()) << path;
  for (const char* path : {"a.png", "a", "a.zzz", "a.pdf"})
    EXPECT_FALSE(FilePath(path).hasTextMimeType()) << path;
}

TEST(FilePathErrors, NotFoundAndExistsErrors) {
  // The two helpers treat an empty path differently: pathNotFoundError adds no property at all,
  // while fileNotFoundError adds "path" with empty text.
  Error notFound = pathNotFoundError(FilePath(), ERROR_LOCATION);
  EXPECT_EQ(notFound.getCode(), ENOENT);
  EXPECT_TRUE(notFound.getProperties().empty());
  EXPECT_EQ(pathNotFoundError(FilePath("/x"), ERROR_LOCATION).getProperty("path"), "/x");
  EXPECT_EQ(pathNotFoundError("/t", ERROR_LOCATION).getProperty("path"), "/t");

  Error fileMissing = fileNotFoundError(FilePath(), ERROR_LOCATION);
  ASSERT_EQ(fileMissing.getProperties().size(), 1u);
  EXPECT_EQ(fileMissing.getProperties()[0], Error::Property("path", ""));
  EXPECT_EQ(fileNotFoundError("/t", ERROR_LOCATION).getProperty("path"), "/t");

  Error exists = fileExistsError(FilePath("a//b"), ERROR_LOCATION);
  EXPECT_EQ(exists.getCode(), EEXIST);
  EXPECT_EQ(exists.getProperty("path"), "a/b");
  EXPECT_EQ(fileExistsError(ERROR_LOCATION).getCode(), EEXIST);

  EXPECT_TRUE(isFileNotFoundError(fileNotFoundError(ERROR_LOCATION)));
  EXPECT_TRUE(isPathNotFoundError(pathNotFoundError(ERROR_LOCATION)));
  // The code alone is not enough. An ENOENT under another error name is not taken for a missing
  // file, and neither is a success.
  EXPECT_FALSE(isFileNotFoundError(Error("other", ENOENT, ERROR_LOCATION)));
  EXPECT_FALSE(isFileNotFoundError(fileExistsError(ERROR_LOCATION)));
  EXPECT_FALSE(isFileNotFoundError(Success()));
}

// Adding a property appends even when the name is already there. Add-or-update replaces the first
// match and leaves later ones alone, so "/a/b", "/c" becomes "/d/e", "/c"; with no match it adds.
// Either way the stored value is the path's collapsed text.
TEST(FilePathErrors, ErrorPropertiesTakeThePathText) {
  Error error = systemError(EIO, ERROR_LOCATION);
  error.addProperty("path", FilePath("/a//b"));
  error.addProperty("path", FilePath("/c"));
  EXPECT_EQ(propertiesNamed(error, "path"), (std::vector<std::string>{"/a/b", "/c"}));

  error.addOrUpdateProperty("path", FilePath("/d//e"));
  EXPECT_EQ(propertiesNamed(error, "path"), (std::vector<std::string>{"/d/e", "/c"}));
  error.addOrUpdateProperty("target-path", FilePath("x"));
  EXPECT_EQ(error.getProperty("target-path"), "x");
}

}  // namespace
}  // namespace core
