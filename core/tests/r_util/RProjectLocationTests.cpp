/*
 * Checks how a project, its settings and a website root are located from a path, by building small
 * directory trees on disk and querying them. projectFromDirectory looks at one directory, while
 * the find functions climb through parents, those for projects only as far as an anchor directory.
 * Several tests grow one tree step by step, so later blocks depend on the files, markers and
 * modification times that earlier ones left behind.
 */
#include <core/r_util/RProjectFile.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>

using core::Error;
using core::FilePath;
using core::r_util::findProjectFile;
using core::r_util::projectFromDirectory;

namespace {

// Calling this again on an existing file only moves its time, which the equal-times case relies
// on.
void touch(const std::string& path, time_t mtime = 1700000000) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Append mode creates a missing file but keeps existing content, and the file must exist before
  // utimensat can stamp it.
  std::ofstream(path, std::ios::app).close();
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// An empty path means nothing was found and becomes an empty string, so both outcomes compare as
// text.
std::string name(const FilePath& path) {
  return path.isEmpty() ? std::string() : path.getFilename();
}

// The order in which the directory lists its children, as the code under test sees it.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<FilePath> children;
  EXPECT_FALSE(FilePath(dir).getChildren(children)) << dir;
  std::vector<std::string> names;
  for (const FilePath& child : children)
    names.push_back(child.getFilename());
  return names;
}

}  // namespace

TEST(RProjectLocation, ProjectFromDirectory) {
  testing_support::TempDir root;
  std::string analysis = root.file("Analysis");

  // The file named after the directory wins although other.hvproj is newer.
  touch(analysis + "/other.hvproj", 1800000000);
  touch(analysis + "/Analysis.hvproj", 1600000000);
  EXPECT_EQ("Analysis.hvproj", name(projectFromDirectory(FilePath(analysis))));

  // With the exact name gone, the lower-case form of the directory name still beats the newer
  // file.
  std::filesystem::remove(analysis + "/Analysis.hvproj");
  touch(analysis + "/analysis.hvproj", 1600000000);
  EXPECT_EQ("analysis.hvproj", name(projectFromDirectory(FilePath(analysis))));

  // No file is named after work, so time decides: b.HVPROJ at 1700000000 beats a.hvproj at
  // 1600000000. The extension matches in upper case too, and notes.txt, though newest, is no
  // candidate.
  std::string dir = root.file("work");
  touch(dir + "/a.hvproj", 1600000000);
  touch(dir + "/b.HVPROJ", 1700000000);
  touch(dir + "/notes.txt", 1900000000);
  EXPECT_EQ("b.HVPROJ", name(projectFromDirectory(FilePath(dir))));

  // Equal times: the first in listing order.
  touch(dir + "/a.hvproj", 1700000000);
  std::vector<std::string> order = listing(dir);
  std::string first;
  // Listing order depends on the file system, so the expected name is read from it instead of
  // being fixed.
  for (const std::string& entry : order) {
    if (entry != "notes.txt") {
      first = entry;
      break;
    }
  }
  EXPECT_EQ(first, name(projectFromDirectory(FilePath(dir))));

  // The scan ignores a directory called x.hvproj, but one bearing the parent directory's own name
  // is returned.
  std::string subdirs = root.file("subdirs");
  std::filesystem::create_directories(subdirs + "/x.hvproj");
  EXPECT_EQ("", name(projectFromDirectory(FilePath(subdirs))));
  std::filesystem::create_directories(subdirs + "/subdirs.hvproj");
  EXPECT_EQ("subdirs.hvproj", name(projectFromDirectory(FilePath(subdirs))));

  // Capture starts here so that the count covers only the call on the missing directory.
  test_support::LogCapture capture;
  EXPECT_EQ("", name(projectFromDirectory(FilePath(root.file("missing")))));
  int errors = 0;
  for (const auto& [level, line] : capture.lines())
    errors += level == core::log::LogLevel::ERROR ? 1 : 0;
  EXPECT_EQ(1, errors);
}

TEST(RProjectLocation, RootDirectoryIsOnlyScanned) {
  // "/" has no name of its own to look for; scanning it finds no project file.
  EXPECT_TRUE(projectFromDirectory(FilePath("/")).isEmpty());
}

TEST(RProjectLocation, FindProjectFile) {
  testing_support::TempDir root;
  std::string home = root.file("home/u");
  std::string proj = home + "/proj";
  touch(proj + "/R/analysis.R");
  touch(proj + "/proj.hvproj");
  FilePath found;

  // Without the marker the walk ends at the anchor.
  Error error = findProjectFile(FilePath(proj + "/R/analysis.R"), FilePath(home), &found);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_TRUE(found.isEmpty());

  // The marker is a directory beside the project file. Once it exists, the same call climbs from R
  // to proj and succeeds, and starting from the directory R gives the same answer.
  std::filesystem::create_directory(proj + "/.hvproj.user");
  ASSERT_FALSE(findProjectFile(FilePath(proj + "/R/analysis.R"), FilePath(home), &found));
  EXPECT_EQ(proj + "/proj.hvproj", found.getPath());
  ASSERT_FALSE(findProjectFile(FilePath(proj + "/R"), FilePath(home), &found));
  EXPECT_EQ(proj + "/proj.hvproj", found.getPath());

  // A project file path is its own answer, existing or not.
  FilePath named(root.file("elsewhere/analysis.HVPROJ"));
  ASSERT_FALSE(findProjectFile(named, FilePath(home), &found));
  EXPECT_EQ(named, found);

  // The anchor itself is never searched.
  touch(home + "/u.hvproj");
  std::filesystem::create_directory(home + "/.hvproj.user");
  // found still holds the path from the previous call, so it must be cleared for the emptiness
  // check to mean anything.
  found = FilePath();
  EXPECT_TRUE(findProjectFile(FilePath(home + "/notes"), FilePath(home), &found));
  EXPECT_TRUE(found.isEmpty());

  // A marker without a project file is passed over.
  std::string nested = proj + "/sub/deeper";
  std::filesystem::create_directories(nested + "/.hvproj.user");
  ASSERT_FALSE(findProjectFile(FilePath(nested), FilePath(home), &found));
  EXPECT_EQ(proj + "/proj.hvproj", found.getPath());

  // A path outside the anchor's tree stops on the anchor's chain of parents.
  std::string outside = root.file("outside/dir");
  // The climb from outside/dir reaches the temporary root, which is also above home/u, and ends
  // there.
  std::filesystem::create_directories(outside);
  EXPECT_EQ(ENOENT, findProjectFile(FilePath(outside), FilePath(home), &found).getCode());
  // A path that does not exist fails as well.
  EXPECT_EQ(ENOENT,
            findProjectFile(FilePath(root.file("gone/x.R")), FilePath(home), &found).getCode());
}

TEST(RProjectLocation, FindProjectConfig) {
  testing_support::TempDir root;
  std::string proj = root.file("home/u/proj");
  std::filesystem::create_directories(proj + "/.hvproj.user");
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // the file is read.
  std::ofstream(proj + "/proj.hvproj") << "Version: 1\nEncoding: latin1\n";
  core::r_util::RProjectConfig config;
  // a.R is never created, yet the project of its directory is found.
  ASSERT_FALSE(core::r_util::findProjectConfig(FilePath(proj + "/a.R"),
                                               FilePath(root.file("home/u")), &config));
  EXPECT_EQ("latin1", config.encoding);
}

TEST(RProjectLocation, FindWebsiteRoot) {
  testing_support::TempDir root;
  std::string site = root.file("site");
  touch(site + "/index.Rmd");
  touch(site + "/_site.yml");
  touch(site + "/chapters/one.Rmd");
  // chapters holds neither index.Rmd nor _site.yml, and the answer is its parent.
  EXPECT_EQ(site, core::r_util::findWebsiteRoot(FilePath(site + "/chapters/one.Rmd")).getPath());
  // The path itself is never tested.
  EXPECT_NE(site, core::r_util::findWebsiteRoot(FilePath(site)).getPath());
}
