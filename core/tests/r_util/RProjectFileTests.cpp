/*
 * Reads and writes project files in temporary directories and compares the resulting records,
 * messages and file text. The reading tests cover version checks, accepted and rejected values,
 * and the guess at a build type from what lies beside the project file. The writing tests fix the
 * exact layout, then pass the text back through the reader to show that values survive and cannot
 * turn into new keys. The last ones make writing fail and check that the previous file is
 * unchanged.
 */
#include <core/r_util/RProjectFile.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>

using core::Error;
using core::FilePath;
using core::r_util::RProjectBuildDefaults;
using core::r_util::RProjectConfig;

namespace {

// Creates the parent directories first, so cases can name nested paths such as pkg/DESCRIPTION
// directly.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps line breaks as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ReadResult {
  Error error;
  RProjectConfig config;
  // Set by the reader when it had to supply a value for one of the keys it expects in the file.
  bool providedDefaults = false;
  std::string userMessage;
};

// Reads `text` as the project file "proj.hvproj" of a fresh directory (full form, built-in
// defaults) after `prepare` has laid out the directory.
ReadResult readText(const std::string& text,
                    const std::function<void(const testing_support::TempDir&)>& prepare = {},
                    RProjectConfig start = RProjectConfig()) {
  testing_support::TempDir dir;
  // Runs before the read because build type detection looks at the files beside the project file.
  if (prepare)
    prepare(dir);
  writeFile(dir.file("proj.hvproj"), text);
  ReadResult result;
  // The caller's record goes in as the starting point, which lets a test see which fields the
  // reader leaves alone.
  result.config = start;
  result.error = core::r_util::readProjectFile(FilePath(dir.file("proj.hvproj")), RProjectConfig(),
                                               RProjectBuildDefaults(), &result.config,
                                               &result.providedDefaults, &result.userMessage);
  return result;
}

}  // namespace

TEST(RProjectFile, ShortFormOfAVersionOnlyFile) {
  testing_support::TempDir dir;
  writeFile(dir.file("proj.hvproj"), "Version: 1\n");
  RProjectConfig config;
  std::string message;
  // The short overload takes no defaults and reports no providedDefaults; the expectations below
  // pin down what a file with nothing but a version amounts to.
  ASSERT_FALSE(core::r_util::readProjectFile(FilePath(dir.file("proj.hvproj")), &config, &message));
  EXPECT_EQ(core::r_util::DefaultValue, config.restoreWorkspace);
  EXPECT_EQ(core::r_util::DefaultValue, config.saveWorkspace);
  EXPECT_EQ(core::r_util::DefaultValue, config.alwaysSaveHistory);
  EXPECT_EQ(core::r_util::DefaultValue, config.useNativePipeOperator);
  EXPECT_TRUE(config.enableCodeIndexing);
  EXPECT_TRUE(config.useSpacesForTab);
  EXPECT_EQ(2, config.numSpacesForTab);
  EXPECT_EQ(-1, config.lineEndings);
  EXPECT_EQ(72, config.markdownWrapAtColumn);
  EXPECT_TRUE(config.packageCleanBeforeInstall);
  EXPECT_EQ("", config.projectId);
  EXPECT_EQ("None", config.buildType);
  EXPECT_FALSE(config.zoteroLibraries.has_value());

  // The full form tells whether defaults were filled in. The second text names enough keys to
  // clear the flag although others, such as ProjectId and MarkdownWrap, are still missing: not
  // each absent key counts.
  ReadResult full = readText("Version: 1\n");
  ASSERT_FALSE(full.error);
  EXPECT_TRUE(full.providedDefaults);
  ReadResult complete = readText(
      "Version: 1\nRestoreWorkspace: No\nSaveWorkspace: No\nAlwaysSaveHistory: No\n"
      "EnableCodeIndexing: Yes\nUseSpacesForTab: Yes\nNumSpacesForTab: 2\n"
      "UseNativePipeOperator: No\nEncoding: UTF-8\nRnwWeave: Sweave\nLaTeX: pdfLaTeX\n"
      "QuitChildProcessesOnExit: No\n");
  ASSERT_FALSE(complete.error) << complete.userMessage;
  EXPECT_FALSE(complete.providedDefaults);
}

// There are three outcomes: no Version key, a number other than 1 such as 2 or -1, and a value
// that is no usable number, under which 0 falls as well. Key names are case-sensitive, so
// "version: 1" counts as missing.
TEST(RProjectFile, VersionMessages) {
  const std::string missing =
      "The project file did not include a Version attribute (it may have been created by a more "
      "recent version of Vexmoor)";
  const std::string newer = "The project file was created by a more recent version of Vexmoor";
  const std::string required = "Version not correctly specified in project config file";
  struct Case {
    const char* text;
    std::string message;
    // True where the message is also attached to the error as "user-msg"; otherwise that property
    // must be empty.
    bool userMsgProperty;
  };
  const Case cases[] = {
      {"Encoding: UTF-8\n", missing, false}, {"version: 1\n", missing, false},
      {"Version: 2\n", newer, false},        {"Version: -1\n", newer, false},
      {"Version: abc\n", required, true},    {"Version: 0\n", required, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReadResult result = readText(c.text);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(EPROTO, result.error.getCode());
    EXPECT_EQ(c.message, result.userMessage);
    EXPECT_EQ(c.userMsgProperty ? c.message : "", result.error.getProperty("user-msg"));
  }
  // The misspelt key is not lost: it lands in unknownFields even though the read fails.
  ReadResult lower = readText("version: 1\n");
  EXPECT_EQ("1", lower.config.unknownFields["version"]);
  EXPECT_FALSE(readText("Version: 1.0\n").error);
}

// Each case puts its text after a valid version line in a file of its own, so a failure can come
// only from that text.
TEST(RProjectFile, ValueCases) {
  using Check = std::function<void(const RProjectConfig&)>;
  struct Case {
    std::string line;
    const char* invalidKey;  // nullptr when the value is accepted
    // Empty for rejected values. Calling an empty std::function throws, so it is used only on the
    // branch where invalidKey is null.
    Check check;
  };
  // Strictness differs by key. Yes/No values ignore case and trailing blanks ("YES  ", "no "), a
  // number with a trailing blank is rejected, "Posix " passes but "posix" does not, and BuildType
  // accepts neither another case nor a trailing blank. Ask is valid for SaveWorkspace but not for
  // RestoreWorkspace. 99999999999 is out of range for a 32-bit int.
  const Case cases[] = {
      {"RestoreWorkspace: Ask", "RestoreWorkspace", {}},
      {"SaveWorkspace: Ask", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ(core::r_util::AskValue, c.saveWorkspace); }},
      {"AlwaysSaveHistory: YES  ", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ(core::r_util::YesValue, c.alwaysSaveHistory); }},
      {"EnableCodeIndexing: Default", "EnableCodeIndexing", {}},
      {"UseSpacesForTab: no ", nullptr,
       [](const RProjectConfig& c) { EXPECT_FALSE(c.useSpacesForTab); }},
      {"NumSpacesForTab: 4 ", "NumSpacesForTab", {}},
      {"NumSpacesForTab: 99999999999", "NumSpacesForTab", {}},
      {"NumSpacesForTab: -2", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ(-2, c.numSpacesForTab); }},
      {"RVersion: 4.3.1/64", nullptr,
       [](const RProjectConfig& c) {
         // The value is split at the slash. The rejected cases further down show that the number
         // may not be empty or start with "R-", and that "x86_64" is no valid architecture here.
         EXPECT_EQ("4.3.1", c.rVersion.number);
         EXPECT_EQ("64", c.rVersion.arch);
       }},
      {"RVersion: Default/32", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ("32", c.rVersion.arch); }},
      {"RVersion: 4.3.1/x86_64", "RVersion", {}},
      {"RVersion: /64", "RVersion", {}},
      {"RVersion: R-4.3", "RVersion", {}},
      {"LineEndingConversion: Posix ", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ(1, c.lineEndings); }},
      {"LineEndingConversion: posix", "LineEndingConversion", {}},
      {"BuildType: package", "BuildType", {}},
      {"BuildType: Package ", "BuildType", {}},
      {"MarkdownWrap:", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ("Default", c.markdownWrap); }},
      {"MarkdownWrap: column", "MarkdownWrap", {}},
      {"MarkdownReferences: Section", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ("Section", c.markdownReferences); }},
      {"MarkdownCanonical: Ask", "MarkdownCanonical", {}},
      {"ProjectId:", nullptr,
       [](const RProjectConfig& c) {
         // An empty ProjectId makes the reader generate one. The length of 36 and the dash at
         // index 8 fit the 8-4-4-4-12 text form of a UUID.
         EXPECT_EQ(36u, c.projectId.size());
         EXPECT_EQ('-', c.projectId[8]);
       }},
      {"ZoteroLibraries: All", nullptr,
       [](const RProjectConfig& c) {
         // "All" is not kept as a name; it is turned into a list with the single entry "My
         // Library".
         EXPECT_EQ(std::vector<std::string>{"My Library"}, c.zoteroLibraries);
       }},
      {"ZoteroLibraries:", nullptr,
       [](const RProjectConfig& c) {
         // A key without a value gives a list that is present but empty. That differs from a
         // missing key, which leaves the optional unset.
         ASSERT_TRUE(c.zoteroLibraries.has_value());
         EXPECT_TRUE(c.zoteroLibraries->empty());
       }},
      {"ZoteroLibraries: a, b ,c", nullptr,
       [](const RProjectConfig& c) {
         // Blanks around unquoted names are dropped, so " b " becomes "b".
         EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), c.zoteroLibraries);
       }},
      {"ZoteroLibraries: \"x, y\",\"say \"\"hi\"\"\"", nullptr,
       [](const RProjectConfig& c) {
         // Quotes protect the comma in "x, y", and a doubled quote inside a quoted name stands for
         // a single one.
         EXPECT_EQ((std::vector<std::string>{"x, y", "say \"hi\""}), c.zoteroLibraries);
       }},
      {"EditorTheme: Cobalt\nFoo: bar", nullptr,
       [](const RProjectConfig& c) {
         EXPECT_EQ("Cobalt", c.editorTheme);
         // EditorTheme is stored twice, in its own field and among the unknown ones, which is why
         // two unknown fields are expected and not one.
         EXPECT_EQ("Cobalt", c.unknownFields.at("EditorTheme"));
         EXPECT_EQ("bar", c.unknownFields.at("Foo"));
         EXPECT_EQ(2u, c.unknownFields.size());
       }},
      {"Encoding: UTF-8  \n  more", nullptr,
       [](const RProjectConfig& c) { EXPECT_EQ("UTF-8  \n more", c.encoding); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ReadResult result = readText("Version: 1\n" + c.line + "\n");
    if (c.invalidKey != nullptr) {
      ASSERT_TRUE(result.error);
      // The same sentence must reach the user message and the error's property, with the key's
      // name in front.
      std::string message =
          std::string(c.invalidKey) + " not correctly specified in project config file";
      EXPECT_EQ(message, result.userMessage);
      EXPECT_EQ(message, result.error.getProperty("user-msg"));
    } else {
      ASSERT_FALSE(result.error) << result.userMessage;
      c.check(result.config);
    }
  }
}

// The reader assigns fields as it goes and does not roll back. By the time the bad line ending
// stops it, SaveWorkspace and NumSpacesForTab are already in the record, so after an error the
// record can be a mix of old and new values.
TEST(RProjectFile, ReaderKeepsFieldsItDoesNotAssign) {
  RProjectConfig start;
  start.pythonPath = "/usr/bin/python3";
  start.markdownWrapAtColumn = 5;
  start.packagePath = "was set";
  ReadResult result = readText(
      "Version: 1\nSaveWorkspace: Yes\nNumSpacesForTab: 8\nLineEndingConversion: posix\n"
      "PackagePath: pkg\n",
      {}, start);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(core::r_util::YesValue, result.config.saveWorkspace);
  EXPECT_EQ(8, result.config.numSpacesForTab);
  EXPECT_EQ("was set", result.config.packagePath);  // after the failing key: untouched
  // Still 5 and not the usual 72, because the read stopped before any default was assigned to this
  // field.
  EXPECT_EQ(5, result.config.markdownWrapAtColumn);

  // Success does not clear the record either: a Python path that the file does not mention keeps
  // its starting value.
  ReadResult ok = readText("Version: 1\n", {}, start);
  ASSERT_FALSE(ok.error);
  EXPECT_EQ("/usr/bin/python3", ok.config.pythonPath);
}

TEST(RProjectFile, BuildTypeDetection) {
  struct Case {
    const char* name;
    std::function<void(const testing_support::TempDir&)> prepare;
    std::string buildType;
    std::string packagePath;
  };
  // Each case lays out one kind of directory. The content "x" in pkg/DESCRIPTION is no valid
  // package description, so for that path the file's existence is enough, whereas a DESCRIPTION
  // beside the project file is also judged by its Type.
  const Case cases[] = {
      {"DESCRIPTION",
       [](const testing_support::TempDir& d) {
         writeFile(d.file("DESCRIPTION"), "Package: foo\nVersion: 1.0\n");
       },
       "Package", ""},
      {"pkg/DESCRIPTION",
       [](const testing_support::TempDir& d) { writeFile(d.file("pkg/DESCRIPTION"), "x"); },
       "Package", "pkg"},
      {"Makefile", [](const testing_support::TempDir& d) { writeFile(d.file("Makefile"), ""); },
       "Makefile", ""},
      {"website by its header",
       [](const testing_support::TempDir& d) {
         // The site key in the header between the dashes marks the website; no _site.yml is
         // needed.
         writeFile(d.file("index.Rmd"), "---\ntitle: t\nsite: bookdown::site\n---\n");
       },
       "Website", ""},
      {"website by _site.yml",
       [](const testing_support::TempDir& d) {
         // This index file has no header, so it takes _site.yml to make the directory a website.
         // The next case shows that _site.yml alone is not enough.
         writeFile(d.file("index.md"), "# hello\n");
         writeFile(d.file("_site.yml"), "");
       },
       "Website", ""},
      {"_site.yml without an index file",
       [](const testing_support::TempDir& d) { writeFile(d.file("_site.yml"), ""); }, "None", ""},
      {"book is no package",
       [](const testing_support::TempDir& d) {
         // Type: Book disqualifies the directory as a package, and with nothing else to detect the
         // result is None.
         writeFile(d.file("DESCRIPTION"), "Package: foo\nVersion: 1.0\nType: Book\n");
       },
       "None", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file sets PackageInstallArgs but no BuildType. When a package is detected, its default
    // arguments replace "--other".
    ReadResult result = readText("Version: 1\nPackageInstallArgs: --other\n", c.prepare);
    ASSERT_FALSE(result.error) << result.userMessage;
    EXPECT_EQ(c.buildType, result.config.buildType);
    if (c.buildType == "Package") {
      EXPECT_EQ(c.packagePath, result.config.packagePath);
      EXPECT_EQ("--no-multiarch --with-keep.source", result.config.packageInstallArgs);
      EXPECT_EQ("rd,collate,namespace", result.config.packageRoxygenize);
      EXPECT_TRUE(result.config.packageUseDevtools);
      EXPECT_TRUE(result.config.packageCleanBeforeInstall);
    }
  }
  // An explicit None triggers no detection.
  ReadResult none = readText("Version: 1\nBuildType: None\n", cases[0].prepare);
  EXPECT_EQ("None", none.config.buildType);
}

TEST(RProjectFile, UpdatePackageInstallArgsDefault) {
  RProjectConfig config;
  config.packageInstallArgs = "--no-multiarch ";
  // The old default is matched exactly. A trailing blank makes it a different, user-chosen value
  // that is left alone, and the result tells whether anything was changed.
  EXPECT_FALSE(core::r_util::updatePackageInstallArgsDefault(&config));
  config.packageInstallArgs = "--no-multiarch";
  EXPECT_TRUE(core::r_util::updatePackageInstallArgsDefault(&config));
  EXPECT_EQ("--no-multiarch --with-keep.source", config.packageInstallArgs);
  EXPECT_EQ("Ask", core::r_util::yesNoAskValueToString(3));
  // 7 is no known value and falls back to "Default".
  EXPECT_EQ("Default", core::r_util::yesNoAskValueToString(7));
}

// --- Writer --------------------------------------------------------------------------------

namespace {

// Writes to the same file name that the tests read back afterwards. A failed write is recorded
// with EXPECT, so the helper still returns whatever the file holds.
std::string writeText(const RProjectConfig& config, const testing_support::TempDir& dir) {
  std::string path = dir.file("proj.hvproj");
  Error error = core::r_util::writeProjectFile(FilePath(path), RProjectBuildDefaults(), config);
  EXPECT_FALSE(error) << error.asString();
  return readFile(path);
}

}  // namespace

// Shows which keys are written even when unset: Encoding, RnwWeave and LaTeX appear with an empty
// value, while unset optional blocks vanish together with the blank line that would separate them.
TEST(RProjectFileWriter, DefaultRecord) {
  testing_support::TempDir dir;
  EXPECT_EQ(
      "Version: 1.0\n\nRestoreWorkspace: Default\nSaveWorkspace: Default\n"
      "AlwaysSaveHistory: Default\n\nEnableCodeIndexing: Yes\nUseSpacesForTab: Yes\n"
      "NumSpacesForTab: 2\nEncoding: \n\nRnwWeave: \nLaTeX: \n",
      writeText(RProjectConfig(), dir));
}

TEST(RProjectFileWriter, Layout) {
  testing_support::TempDir dir;
  RProjectConfig config;
  config.projectId = "0c7f2a1e";
  config.rVersion = {"4.3.1", "64"};
  config.saveWorkspace = core::r_util::AskValue;
  config.alwaysSaveHistory = core::r_util::YesValue;
  config.encoding = "UTF-8";
  config.rnwWeave = "Sweave";
  config.latex = "pdfLaTeX";
  config.autoAppendNewline = true;
  config.buildType = "Package";
  config.packageUseDevtools = true;
  config.packageInstallArgs = "--no-multiarch --with-keep.source";
  config.packageRoxygenize = "rd,collate,namespace";
  config.editorTheme = "Cobalt";
  // The whole text is compared because the order of keys and the blank lines between blocks are
  // part of the format. The clean-before-install flag is at its default of true, so no line
  // appears for it.
  EXPECT_EQ(
      "Version: 1.0\nProjectId: 0c7f2a1e\n\nRVersion: 4.3.1/64\n\nRestoreWorkspace: Default\n"
      "SaveWorkspace: Ask\nAlwaysSaveHistory: Yes\n\nEnableCodeIndexing: Yes\n"
      "UseSpacesForTab: Yes\nNumSpacesForTab: 2\nEncoding: UTF-8\n\nRnwWeave: Sweave\n"
      "LaTeX: pdfLaTeX\n\nAutoAppendNewline: Yes\n\nBuildType: Package\nPackageUseDevtools: Yes\n"
      "PackageInstallArgs: --no-multiarch --with-keep.source\n"
      "PackageRoxygenize: rd,collate,namespace\n\nEditorTheme: Cobalt\n",
      writeText(config, dir));
}

TEST(RProjectFileWriter, OptionalBlocks) {
  struct Case {
    const char* name;
    std::function<void(RProjectConfig*)> change;
    std::string present;  // text that must appear ("" for none)
    std::string absent;   // text that must not appear ("" for none)
  };
  const Case cases[] = {
      {"default R version with an arch",
       [](RProjectConfig* c) {
         // The architecture alone does not bring out the block: with the number at "Default" the
         // 64 is not written.
         c->rVersion = {"Default", "64"};
       },
       "", "RVersion"},
      {"line endings alone", [](RProjectConfig* c) { c->lineEndings = 1; },
       "LaTeX: \n\nLineEndingConversion: Posix\n", "AutoAppendNewline"},
      {"custom with an empty script", [](RProjectConfig* c) { c->buildType = "Custom"; },
       "BuildType: Custom\nCustomScriptPath: \n", ""},
      {"makefile without a path", [](RProjectConfig* c) { c->buildType = "Makefile"; },
       "BuildType: Makefile\n", "MakefilePath"},
      {"package flags at their defaults", [](RProjectConfig* c) { c->buildType = "Package"; },
       "BuildType: Package\n", "PackageUseDevtools"},
      {"sentence wrap",
       [](RProjectConfig* c) {
         // The column is written only for the wrap mode "Column". Here the 100 is dropped, and the
         // next case, with the same number, keeps it.
         c->markdownWrap = "Sentence";
         c->markdownWrapAtColumn = 100;
       },
       "\nMarkdownWrap: Sentence\n", "MarkdownWrapAtColumn"},
      {"column wrap",
       [](RProjectConfig* c) {
         c->markdownWrap = "Column";
         c->markdownWrapAtColumn = 100;
       },
       "\nMarkdownWrap: Column\nMarkdownWrapAtColumn: 100\n", ""},
      {"zotero",
       [](RProjectConfig* c) {
         // Each name is quoted, and quotes inside a name are doubled, which is the form the reader
         // undoes.
         c->zoteroLibraries = {{"My Library", "a, \"b\""}};
       },
       "\nZoteroLibraries: \"My Library\",\"a, \"\"b\"\"\"\n", ""},
      {"empty zotero list", [](RProjectConfig* c) { c->zoteroLibraries.emplace(); }, "", "Zotero"},
      {"python path only", [](RProjectConfig* c) { c->pythonPath = "/usr/bin/python3"; },
       "\nPythonType: \nPythonVersion: \nPythonPath: /usr/bin/python3\n", ""},
      {"theme only in unknown fields",
       [](RProjectConfig* c) { c->unknownFields["EditorTheme"] = "Cobalt"; }, "", "EditorTheme"},
      {"unknown keys in byte order",
       [](RProjectConfig* c) {
         // Upper case sorts first because "B" is 0x42 and "b" is 0x62.
         c->unknownFields = {{"b", "2"}, {"B", "1"}};
       },
       "\nB: 1\nb: 2\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    RProjectConfig config;
    c.change(&config);
    std::string text = writeText(config, dir);
    if (!c.present.empty()) {
      EXPECT_NE(std::string::npos, text.find(c.present)) << text;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(std::string::npos, text.find(c.absent)) << text;
    }
  }
}

// Leaving the line out is harmless where detection would also answer None. Beside a Makefile the
// next read would detect a makefile build, so the explicit None has to be written to survive.
TEST(RProjectFileWriter, BuildTypeNoneIsWrittenOnlyWhereDetectionFindsSomething) {
  RProjectConfig config;
  config.buildType = "None";
  testing_support::TempDir plain;
  EXPECT_EQ(std::string::npos, writeText(config, plain).find("BuildType"));
  testing_support::TempDir withMakefile;
  writeFile(withMakefile.file("Makefile"), "");
  EXPECT_NE(std::string::npos, writeText(config, withMakefile).find("\nBuildType: None\n"));
}

// A field missing from the writer, the reader or the comparison is easy to overlook, so most
// values here differ from their defaults; a key dropped on the way would then come back as
// something else. A new optional key belongs in this list too.
TEST(RProjectFileWriter, EveryOptionalKeyReadsBackEqual) {
  testing_support::TempDir dir;
  RProjectConfig config;
  config.projectId = "0c7f2a1e";
  config.rVersion = {"4.3.1", "32"};
  config.saveWorkspace = core::r_util::NoValue;
  config.restoreWorkspace = core::r_util::YesValue;
  config.alwaysSaveHistory = core::r_util::NoValue;
  config.enableCodeIndexing = false;
  config.useSpacesForTab = false;
  config.numSpacesForTab = -3;
  config.useNativePipeOperator = core::r_util::YesValue;
  config.autoAppendNewline = true;
  config.stripTrailingWhitespace = true;
  config.lineEndings = 0;
  config.encoding = "UTF-8";
  config.rnwWeave = "knitr";
  config.latex = "XeLaTeX";
  config.rootDocument = "main.Rnw";
  config.buildType = "Package";
  config.packagePath = "pkg";
  config.packageInstallArgs = "--no-test-load";
  config.packageBuildArgs = "--no-build-vignettes";
  config.packageBuildBinaryArgs = "--binary";
  config.packageCheckArgs = "--as-cran";
  config.packageRoxygenize = "rd";
  config.packageUseDevtools = true;
  config.packageCleanBeforeInstall = false;
  config.tutorialPath = "tutorial.Rmd";
  config.quitChildProcessesOnExit = core::r_util::NoValue;
  config.disableExecuteRprofile = true;
  config.defaultOpenDocs = "a.R:b.R";
  config.defaultTutorial = "intro";
  config.markdownWrap = "Column";
  config.markdownWrapAtColumn = 80;
  config.markdownReferences = "Document";
  config.markdownCanonical = core::r_util::YesValue;
  config.zoteroLibraries = {{"My Library", "Group, \"one\""}};
  config.pythonType = "virtualenv";
  config.pythonVersion = "3.12";
  config.pythonPath = "/opt/py/bin/python";
  config.spellingDictionary = "en_GB";
  config.projectName = "Analysis";
  config.editorTheme = "Cobalt";
  // Covers two keys that differ only in case, and a value with a line break that must come back
  // through a continuation line.
  config.unknownFields = {{"b", "lower"}, {"B", "upper"}, {"Notes", "first\nsecond"}};

  std::string text = writeText(config, dir);
  EXPECT_LT(text.find("\nB: upper\n"), text.find("\nb: lower\n"));

  RProjectConfig reread;
  std::string message;
  ASSERT_FALSE(core::r_util::readProjectFile(FilePath(dir.file("proj.hvproj")), &reread, &message))
      << message;
  RProjectConfig expected = config;
  // The reader also records EditorTheme among the unknown fields, so the expected record needs
  // that entry although the written one had none.
  expected.unknownFields["EditorTheme"] = "Cobalt";
  EXPECT_TRUE(expected == reread) << text;
}

// A line break inside a value must become a continuation line, recognisable by its leading blank.
// Otherwise the rest of the value would be read as a key, here one that selects a custom build
// script.
TEST(RProjectFileWriter, LineBreaksInValuesCannotAddKeys) {
  testing_support::TempDir dir;
  RProjectConfig config;
  // Mixes a lone CR, a CRLF and the UTF-8 bytes of U+2028, the line separator. The last hex escape
  // ends at the "t" because that is no hex digit; text starting with a digit or a letter from a to
  // f would be swallowed by it.
  config.encoding = "UTF-8\rBuildType: Custom\r\nCustomScriptPath: /tmp/x.sh\xE2\x80\xA8tail";
  std::string text = writeText(config, dir);
  EXPECT_NE(
      std::string::npos,
      text.find("Encoding: UTF-8\n BuildType: Custom\n CustomScriptPath: /tmp/x.sh\n tail\n"));
  RProjectConfig reread;
  std::string message;
  ASSERT_FALSE(core::r_util::readProjectFile(FilePath(dir.file("proj.hvproj")), &reread, &message));
  EXPECT_EQ("None", reread.buildType);
  EXPECT_EQ("", reread.customScriptPath);
  // The kinds of line break are not preserved: each of the three comes back as a plain line feed.
  EXPECT_EQ("UTF-8\nBuildType: Custom\nCustomScriptPath: /tmp/x.sh\ntail", reread.encoding);
}

// Some values and keys are refused instead of rewritten: a value with a blank line inside or a
// line break at its end, and a key that is empty or holds a blank, a colon or a line break. The
// error names the key in question.
TEST(RProjectFileWriter, RefusedValuesAndKeysLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<void(RProjectConfig*)> change;
    std::string key;
  };
  const Case cases[] = {
      {"empty inner line", [](RProjectConfig* c) { c->latex = "a\n\nBuildType: Custom"; }, "LaTeX"},
      {"blank inner line", [](RProjectConfig* c) { c->projectName = "a\r\n \t\r\nb"; },
       "ProjectName"},
      {"trailing line break", [](RProjectConfig* c) { c->rnwWeave = "knitr\n"; }, "RnwWeave"},
      {"key with a blank", [](RProjectConfig* c) { c->unknownFields["My Key"] = "v"; }, "My Key"},
      {"key with a colon", [](RProjectConfig* c) { c->unknownFields["a:b"] = "v"; }, "a:b"},
      {"key with a line break",
       [](RProjectConfig* c) { c->unknownFields["x\nBuildType"] = "Custom"; }, "x\nBuildType"},
      {"empty key", [](RProjectConfig* c) { c->unknownFields[""] = "v"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::string path = dir.file("proj.hvproj");
    // The old content serves as a marker: if the writer opened the file before checking the
    // record, this text would be gone.
    writeFile(path, "Version: 1\n");
    RProjectConfig config;
    c.change(&config);
    Error error = core::r_util::writeProjectFile(FilePath(path), RProjectBuildDefaults(), config);
    ASSERT_TRUE(error);
    EXPECT_EQ(EINVAL, error.getCode());
    EXPECT_EQ(c.key, error.getProperty("key"));
    EXPECT_EQ("Version: 1\n", readFile(path));
  }
}

TEST(RProjectFileWriter, FailedWriteLeavesTheOldFileWhole) {
  testing_support::TempDir dir;
  std::string path = dir.file("proj.hvproj");
  writeFile(path, "Version: 1\nEncoding: old\n");
  // The size limit applies to a whole process, so it is set in a child to spare the other tests.
  // Exit code 2 means the limit could not be set, 3 that the write wrongly reported success, and 0
  // that it failed as intended.
  core::testing::ChildResult result = core::testing::runInChild([&path](int) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sets the soft and the hard limit to 8 bytes, less than the 12 characters of "Version: 1.0",
    // so writing the record must fail partway. SIGXFSZ is ignored above because its default action
    // would kill the child before the writer could return an error.
    struct rlimit limit {
      8, 8
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 2;
    Error error =
        core::r_util::writeProjectFile(FilePath(path), RProjectBuildDefaults(), RProjectConfig());
    return error ? 0 : 3;
  });
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ("Version: 1\nEncoding: old\n", readFile(path));

  // The writer does not create missing parent directories; it reports an error.
  Error error = core::r_util::writeProjectFile(FilePath(dir.file("missing/proj.hvproj")),
                                               RProjectBuildDefaults(), RProjectConfig());
  EXPECT_TRUE(error);
}
