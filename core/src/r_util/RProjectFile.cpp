/*
 * Reads a project file into an RProjectConfig and writes one back. readProjectFile parses the
 * whole file first, then checks the version, then handles the known keys one by one, with a set
 * rule for what a missing key means; the first invalid value ends the call. writeProjectFile
 * builds the full text in memory through ProjectFileText and replaces the file only at the end.
 * The two must stay in step, because many keys are written only when they differ from what the
 * reader assumes without them. detectBuildType serves both, to fill in an absent build type and to
 * decide whether None needs writing.
 */
#include <core/r_util/RProjectFile.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/YamlUtil.hpp>
#include <core/r_util/RPackageInfo.hpp>
#include <core/r_util/SessionNames.hpp>
#include <core/system/Environment.hpp>
#include <core/text/CsvParser.hpp>
#include <core/text/DcfParser.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::r_util {

namespace {

constexpr char kWhitespace[] = " \t\n\v\f\r";
constexpr char kBuildTypeNone[] = "None";
constexpr char kBuildTypePackage[] = "Package";
constexpr char kBuildTypeMakefile[] = "Makefile";
constexpr char kBuildTypeWebsite[] = "Website";
constexpr char kBuildTypeCustom[] = "Custom";
constexpr char kPackageInstallArgsDefault[] = "--no-multiarch --with-keep.source";

std::string lowerTrimmed(const std::string& value) {
  std::string text = string_utils::toLower(value);
  boost::algorithm::trim_if(text, boost::is_any_of(kWhitespace));
  return text;
}

// Case and outer white space do not matter, so " Yes " is YesValue. The word default is a valid
// setting of its own, while an empty value is refused, and so is ask when acceptAsk is false. On
// false *pValue is unchanged.
bool interpretYesNoAskValue(const std::string& value, bool acceptAsk, YesNoAskValue* pValue) {
  std::string text = lowerTrimmed(value);
  if (text == "yes")
    *pValue = YesValue;
  else if (text == "no")
    *pValue = NoValue;
  else if (text == "default")
    *pValue = DefaultValue;
  else if (acceptAsk && text == "ask")
    *pValue = AskValue;
  else
    return false;
  return true;
}

bool interpretBoolValue(const std::string& value, bool* pValue) {
  std::string text = lowerTrimmed(value);
  if (text == "yes")
    *pValue = true;
  else if (text == "no")
    *pValue = false;
  else
    return false;
  return true;
}

// Accepts an optional sign followed by digits only. Empty text, a lone sign and any white space
// are refused, and *pValue is then unchanged.
bool interpretIntValue(const std::string& value, int* pValue) {
  std::size_t pos = 0;
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    pos = 1;
  }
  if (pos >= value.size())
    return false;
  long long number = 0;
  for (std::size_t i = pos; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + (c - '0');
    // The limit is one above INT_MAX so that -2147483648 can pass: its digits reach 2147483648
    // before the sign is applied. Without the minus sign the same digits fail the range check
    // after the loop. Stopping here also keeps a long row of digits from overflowing number.
    if (number > static_cast<long long>(INT_MAX) + 1)
      return false;
  }
  if (negative)
    number = -number;
  if (number > INT_MAX || number < INT_MIN)
    return false;
  *pValue = static_cast<int>(number);
  return true;
}

Error requiredFieldError(const std::string& field, std::string* pUserErrMsg) {
  *pUserErrMsg = field + " not correctly specified in project config file";
  Error error = systemError(EPROTO, ERROR_LOCATION);
  error.addProperty("user-msg", *pUserErrMsg);
  return error;
}

// Splits at the first slash: 4.1.2/64 gives number 4.1.2 and arch 64, and 4.1.2 alone gives an
// empty arch. The number must be Default or consist of digits and dots; the arch must be empty, 32
// or 64, so 4.1/x64 is refused.
bool interpretRVersion(const std::string& value, RVersionInfo* pVersion) {
  std::string number = value;
  std::string arch;
  std::string::size_type slash = value.find('/');
  if (slash != std::string::npos) {
    number = value.substr(0, slash);
    arch = value.substr(slash + 1);
  }
  static const boost::regex kNumber("[\\d\\.]+");
  if (number != "Default") {
    boost::smatch match;
    if (!regex_utils::match(number.cbegin(), number.cend(), match, kNumber))
      return false;
  }
  if (!arch.empty() && arch != "32" && arch != "64")
    return false;
  *pVersion = RVersionInfo(number, arch);
  return true;
}

}  // namespace

std::string yesNoAskValueToString(int value) {
  switch (value) {
    case YesValue:
      return "Yes";
    case NoValue:
      return "No";
    case AskValue:
      return "Ask";
    default:
      return "Default";
  }
}

std::ostream& operator<<(std::ostream& os, const YesNoAskValue& value) {
  return os << yesNoAskValueToString(value);
}

// A website needs index.Rmd or index.md. Then either a _site.yml file or a site: line in the YAML
// header of the index file settles it; index.Rmd is the one read when both exist.
bool isWebsiteDirectory(const FilePath& projectDir) {
  FilePath indexFile = projectDir.completeChildPath("index.Rmd");
  if (!indexFile.exists())
    indexFile = projectDir.completeChildPath("index.md");
  if (!indexFile.exists())
    return false;
  if (projectDir.completeChildPath("_site.yml").exists())
    return true;
  static const boost::regex kSiteLine("^site:.*$");
  std::string header = yaml::extractYamlHeader(indexFile);
  boost::smatch match;
  return regex_utils::search(header.cbegin(), header.cend(), match, kSiteLine);
}

// Fills in the build fields from what lies beside the project file and returns the type chosen.
// The first match wins: a package, then a Makefile, then a website, so a package directory that
// also has a Makefile is a Package. pConfig is changed in every case, so a caller that only wants
// the answer must pass a scratch object, as writeProjectFile does.
std::string detectBuildType(const FilePath& projectFilePath,
                            const RProjectBuildDefaults& buildDefaults, RProjectConfig* pConfig) {
  FilePath projectDir = projectFilePath.getParent();
  std::optional<std::string> packagePath;
  // A DESCRIPTION beside the project file must read as a package, while one in pkg only has to
  // exist. The optional tells "no package" apart from a package with an empty path, which stands
  // for the project directory itself.
  if (directoryHoldsPackage(projectDir))
    packagePath = std::string();
  else if (projectDir.completeChildPath("pkg/DESCRIPTION").exists())
    packagePath = std::string("pkg");

  if (packagePath) {
    pConfig->buildType = kBuildTypePackage;
    pConfig->packageUseDevtools = buildDefaults.useDevtools;
    pConfig->packageRoxygenize = buildDefaults.roxygenize;
    pConfig->packageCleanBeforeInstall = buildDefaults.cleanBeforeInstall;
    pConfig->packagePath = *packagePath;
    pConfig->packageInstallArgs = kPackageInstallArgsDefault;
  } else if (projectDir.completeChildPath("Makefile").exists()) {
    pConfig->buildType = kBuildTypeMakefile;
    pConfig->makefilePath = "";
  } else if (isWebsiteDirectory(projectDir)) {
    pConfig->buildType = kBuildTypeWebsite;
    pConfig->websitePath = "";
  } else {
    pConfig->buildType = kBuildTypeNone;
  }
  return pConfig->buildType;
}

// Changes only the exact text --no-multiarch and leaves any other arguments alone. The result
// tells whether the config was changed.
bool updatePackageInstallArgsDefault(RProjectConfig* pConfig) {
  if (pConfig->packageInstallArgs == "--no-multiarch") {
    pConfig->packageInstallArgs = kPackageInstallArgsDefault;
    return true;
  }
  return false;
}

// On failure pConfig keeps the fields handled so far, so its content counts only after Success.
// *pProvidedDefaults becomes true when certain missing keys took their default or a build type was
// detected; the helpers below decide which keys these are.
Error readProjectFile(const FilePath& projectFilePath, const RProjectConfig& defaultConfig,
                      const RProjectBuildDefaults& buildDefaults, RProjectConfig* pConfig,
                      bool* pProvidedDefaults, std::string* pUserErrMsg) {
  *pProvidedDefaults = false;

  std::map<std::string, std::string> fields;
  Error error = text::parseDcfFile(projectFilePath, true, &fields, pUserErrMsg);
  if (error)
    return error;

  // Unknown keys are carried along in the config, and writeProjectFile puts them back instead of
  // dropping them.
  for (const auto& [key, value] : fields) {
    if (!isKnownProjectFileKey(key))
      pConfig->unknownFields[key] = value;
  }

  auto it = fields.find("Version");
  if (it == fields.end()) {
    *pUserErrMsg =
        "The project file did not include a Version attribute (it may have been created by a "
        "more recent version of Vexmoor)";
    return systemError(EPROTO, ERROR_LOCATION);
  }
  // Text that is not a number falls back to 0.0 and is reported as badly specified. A number other
  // than 1.0, say 2.0, is refused with the message about a more recent version.
  pConfig->version = safe_convert::parseDoubleOr(it->second, 0.0);
  if (pConfig->version == 0.0)
    return requiredFieldError("Version", pUserErrMsg);
  if (pConfig->version != 1.0) {
    *pUserErrMsg = "The project file was created by a more recent version of Vexmoor";
    return systemError(EPROTO, ERROR_LOCATION);
  }

  // Helpers for the common key kinds; each answers false when the value is invalid.
  auto find = [&fields](const char* key) -> const std::string* {
    // The pointer leads into fields, which is not changed after this point, and null means that
    // the key is missing. A key with an empty value is found, so missing and empty are separate
    // cases below.
    auto found = fields.find(key);
    return found != fields.end() ? &found->second : nullptr;
  };
  auto flagDefault = [pProvidedDefaults]() { *pProvidedDefaults = true; };

  // A value that is present is checked and never replaced by the default: RestoreWorkspace with no
  // text after the colon fails, while leaving the key out takes defaultConfig. flagWhenMissing
  // says whether that counts as a provided default.
  auto yesNoAsk = [&](const char* key, bool acceptAsk, YesNoAskValue RProjectConfig::*member,
                      bool flagWhenMissing) {
    if (const std::string* value = find(key))
      return interpretYesNoAskValue(*value, acceptAsk, &(pConfig->*member));
    pConfig->*member = defaultConfig.*member;
    if (flagWhenMissing)
      flagDefault();
    return true;
  };
  // missingValue picks between two rules for a missing key: a given constant is used without
  // setting the flag, while nullopt takes defaultConfig and sets it.
  auto boolean = [&](const char* key, bool RProjectConfig::*member,
                     std::optional<bool> missingValue) {
    if (const std::string* value = find(key))
      return interpretBoolValue(*value, &(pConfig->*member));
    if (missingValue) {
      pConfig->*member = *missingValue;
    } else {
      pConfig->*member = defaultConfig.*member;
      flagDefault();
    }
    return true;
  };
  auto integer = [&](const char* key, int RProjectConfig::*member, bool flagWhenMissing) {
    if (const std::string* value = find(key))
      return interpretIntValue(*value, &(pConfig->*member));
    pConfig->*member = defaultConfig.*member;
    if (flagWhenMissing)
      flagDefault();
    return true;
  };
  // What a missing key does to a string member: clear it, take the default without or with the
  // flag, or leave what pConfig held on entry. The text itself is not checked, so the helper
  // answers true in all cases.
  enum class Missing { Empty, Default, DefaultFlag, Unchanged };
  auto string = [&](const char* key, std::string RProjectConfig::*member, Missing missing) {
    if (const std::string* value = find(key)) {
      pConfig->*member = *value;
    } else if (missing == Missing::Empty) {
      pConfig->*member = std::string();
    } else if (missing == Missing::Default || missing == Missing::DefaultFlag) {
      pConfig->*member = defaultConfig.*member;
      if (missing == Missing::DefaultFlag)
        flagDefault();
    }
    return true;
  };
  auto fail = [&](const char* key) { return requiredFieldError(key, pUserErrMsg); };

  // ProjectId
  if (const std::string* value = find("ProjectId"))
    pConfig->projectId = value->empty() ? core::system::generateUuid(true) : *value;
  else
    pConfig->projectId = defaultConfig.projectId;

  // RVersion
  if (const std::string* value = find("RVersion")) {
    if (!interpretRVersion(*value, &pConfig->rVersion))
      return fail("RVersion");
  } else {
    pConfig->rVersion = defaultConfig.rVersion;
  }

  if (!yesNoAsk("RestoreWorkspace", false, &RProjectConfig::restoreWorkspace, true))
    return fail("RestoreWorkspace");
  if (!yesNoAsk("SaveWorkspace", true, &RProjectConfig::saveWorkspace, true))
    return fail("SaveWorkspace");
  if (!yesNoAsk("AlwaysSaveHistory", false, &RProjectConfig::alwaysSaveHistory, true))
    return fail("AlwaysSaveHistory");
  if (!boolean("EnableCodeIndexing", &RProjectConfig::enableCodeIndexing, std::nullopt))
    return fail("EnableCodeIndexing");
  if (!boolean("UseSpacesForTab", &RProjectConfig::useSpacesForTab, std::nullopt))
    return fail("UseSpacesForTab");
  if (!integer("NumSpacesForTab", &RProjectConfig::numSpacesForTab, true))
    return fail("NumSpacesForTab");
  if (!yesNoAsk("UseNativePipeOperator", false, &RProjectConfig::useNativePipeOperator, true))
    return fail("UseNativePipeOperator");
  if (!boolean("AutoAppendNewline", &RProjectConfig::autoAppendNewline, false))
    return fail("AutoAppendNewline");
  if (!boolean("StripTrailingWhitespace", &RProjectConfig::stripTrailingWhitespace, false))
    return fail("StripTrailingWhitespace");

  if (const std::string* value = find("LineEndingConversion")) {
    std::string text = boost::algorithm::trim_copy_if(*value, boost::is_any_of(kWhitespace));
    // The numbers from 0 up are indexes into the table of names in writeProjectFile, so both must
    // keep the same order; -1 means that no conversion line is written. Case counts here: Posix
    // gives 1, but posix is refused.
    static const std::pair<const char*, int> kModes[] = {
        {"", -1}, {"Windows", 0}, {"Posix", 1}, {"Native", 2}, {"None", 3}};
    bool known = false;
    for (const auto& [name, mode] : kModes) {
      if (text == name) {
        pConfig->lineEndings = mode;
        known = true;
        break;
      }
    }
    if (!known)
      return fail("LineEndingConversion");
  } else {
    pConfig->lineEndings = -1;
  }

  string("Encoding", &RProjectConfig::encoding, Missing::DefaultFlag);
  string("RnwWeave", &RProjectConfig::rnwWeave, Missing::DefaultFlag);
  string("LaTeX", &RProjectConfig::latex, Missing::DefaultFlag);
  string("RootDocument", &RProjectConfig::rootDocument, Missing::Empty);

  if (const std::string* value = find("BuildType")) {
    const std::string& type = *value;
    if (!type.empty() && type != kBuildTypeNone && type != kBuildTypePackage &&
        type != kBuildTypeMakefile && type != kBuildTypeWebsite && type != kBuildTypeCustom)
      return fail("BuildType");
    pConfig->buildType = type;
  } else {
    pConfig->buildType = defaultConfig.buildType;
  }

  string("PackagePath", &RProjectConfig::packagePath, Missing::Empty);
  string("PackageInstallArgs", &RProjectConfig::packageInstallArgs, Missing::Empty);
  string("PackageBuildArgs", &RProjectConfig::packageBuildArgs, Missing::Empty);
  string("PackageBuildBinaryArgs", &RProjectConfig::packageBuildBinaryArgs, Missing::Empty);
  string("PackageCheckArgs", &RProjectConfig::packageCheckArgs, Missing::Empty);
  string("PackageRoxygenize", &RProjectConfig::packageRoxygenize, Missing::Empty);
  if (!boolean("PackageUseDevtools", &RProjectConfig::packageUseDevtools, false))
    return fail("PackageUseDevtools");
  if (!boolean("PackageCleanBeforeInstall", &RProjectConfig::packageCleanBeforeInstall, true))
    return fail("PackageCleanBeforeInstall");
  string("MakefilePath", &RProjectConfig::makefilePath, Missing::Empty);
  string("WebsitePath", &RProjectConfig::websitePath, Missing::Empty);
  string("CustomScriptPath", &RProjectConfig::customScriptPath, Missing::Empty);

  // Detection has to follow the fields above: read after it, missing keys such as PackagePath
  // would clear the paths and arguments that it sets. It runs when the file gives an empty
  // BuildType, or when the key is missing and defaultConfig has none either. Finding None does not
  // count as a provided default.
  if (pConfig->buildType.empty()) {
    if (detectBuildType(projectFilePath, buildDefaults, pConfig) != kBuildTypeNone)
      flagDefault();
  }

  string("Tutorial", &RProjectConfig::tutorialPath, Missing::Empty);
  if (!yesNoAsk("QuitChildProcessesOnExit", false, &RProjectConfig::quitChildProcessesOnExit, true))
    return fail("QuitChildProcessesOnExit");
  if (!boolean("DisableExecuteRprofile", &RProjectConfig::disableExecuteRprofile, false))
    return fail("DisableExecuteRprofile");
  string("DefaultOpenDocs", &RProjectConfig::defaultOpenDocs, Missing::Empty);
  string("DefaultTutorial", &RProjectConfig::defaultTutorial, Missing::Empty);

  if (const std::string* value = find("MarkdownWrap")) {
    if (value->empty() || *value == "Default")
      pConfig->markdownWrap = "Default";
    else if (*value == "None" || *value == "Column" || *value == "Sentence")
      pConfig->markdownWrap = *value;
    else
      return fail("MarkdownWrap");
  } else {
    pConfig->markdownWrap = defaultConfig.markdownWrap;
  }
  if (!integer("MarkdownWrapAtColumn", &RProjectConfig::markdownWrapAtColumn, false))
    return fail("MarkdownWrapAtColumn");
  if (const std::string* value = find("MarkdownReferences")) {
    if (value->empty() || *value == "Default")
      pConfig->markdownReferences = "Default";
    else if (*value == "Block" || *value == "Section" || *value == "Document")
      pConfig->markdownReferences = *value;
    else
      return fail("MarkdownReferences");
  } else {
    pConfig->markdownReferences = defaultConfig.markdownReferences;
  }
  if (!yesNoAsk("MarkdownCanonical", false, &RProjectConfig::markdownCanonical, false))
    return fail("MarkdownCanonical");

  // The value All becomes a list of just My Library. Other text is one CSV line whose names are
  // trimmed, so "A, B" gives A and B. An empty value gives an empty list, whereas a missing key
  // takes the default.
  if (const std::string* value = find("ZoteroLibraries")) {
    if (value->empty()) {
      pConfig->zoteroLibraries = std::vector<std::string>();
    } else if (*value == "All") {
      pConfig->zoteroLibraries = std::vector<std::string>{"My Library"};
    } else {
      std::vector<std::string> libraries =
          text::parseCsvLine(value->cbegin(), value->cend(), true).first;
      for (std::string& library : libraries)
        boost::algorithm::trim_if(library, boost::is_any_of(kWhitespace));
      pConfig->zoteroLibraries = libraries;
    }
  } else {
    pConfig->zoteroLibraries = defaultConfig.zoteroLibraries;
  }

  // When one of these keys is missing, the member keeps whatever pConfig held on entry, so a
  // config object that is used again carries its old value over.
  string("PythonType", &RProjectConfig::pythonType, Missing::Unchanged);
  string("PythonVersion", &RProjectConfig::pythonVersion, Missing::Unchanged);
  string("PythonPath", &RProjectConfig::pythonPath, Missing::Unchanged);
  string("SpellingDictionary", &RProjectConfig::spellingDictionary, Missing::Unchanged);
  string("ProjectName", &RProjectConfig::projectName, Missing::Unchanged);
  string("EditorTheme", &RProjectConfig::editorTheme, Missing::Default);
  return Success();
}

Error readProjectFile(const FilePath& projectFilePath, RProjectConfig* pConfig,
                      std::string* pUserErrMsg) {
  bool providedDefaults = false;
  return readProjectFile(projectFilePath, RProjectConfig(), RProjectBuildDefaults(), pConfig,
                         &providedDefaults, pUserErrMsg);
}

// --- Writing -----------------------------------------------------------------------------

namespace {

// Any line break a value may hold: CR LF, CR, LF, U+2028 and U+2029.
const boost::regex& lineBreakPattern() {
  // CR LF must come before the single CR: tried the other way round, one CR LF would count as two
  // breaks, and encodeValue would refuse the value for holding an empty line.
  static const boost::regex pattern("\r\n|\r|\n|\xE2\x80[\xA8\xA9]");
  return pattern;
}

// A value is written as continuation lines (each break becomes LF plus one space, which the
// reader folds back into the same value). A value with an empty or blank inner line cannot
// be written that way: the reader would end the field there.
Error encodeValue(const std::string& key, const std::string& value, std::string* pEncoded) {
  // Brings all kinds of break to a plain LF before the check. The value "a", CR LF, "b" becomes
  // "a", LF, "b" here and is written below as "a", LF, space, "b".
  std::string lines =
      boost::regex_replace(value, lineBreakPattern(), "\n", boost::regex_constants::format_literal);
  // The \z matches only at the end of the whole value, so a value that ends in a line break is
  // refused just like one with a blank line inside.
  static const boost::regex kBlankLine("\n[ \t\v\f]*(?:\n|\\z)");
  boost::smatch match;
  if (regex_utils::search(lines.cbegin(), lines.cend(), match, kBlankLine)) {
    Error error =
        systemError(EINVAL, "The value of " + key + " holds an empty line", ERROR_LOCATION);
    error.addProperty("key", key);
    return error;
  }
  *pEncoded = boost::regex_replace(lines, boost::regex("\n"), "\n ",
                                   boost::regex_constants::format_literal);
  return Success();
}

// A key must read back as itself: no white space, colon or line break, and not empty.
Error checkKey(const std::string& key) {
  // The two Unicode breaks are searched for as whole three-byte sequences because find_first_of
  // compares single bytes. Listed there, they would also refuse a key with a euro sign, E2 82 AC,
  // for its first byte.
  bool valid = !key.empty() && key.find_first_of(" \t\n\v\f\r:") == std::string::npos &&
               key.find("\xE2\x80\xA8") == std::string::npos &&
               key.find("\xE2\x80\xA9") == std::string::npos;
  if (valid)
    return Success();
  Error error = systemError(EINVAL, "Invalid project file key: " + key, ERROR_LOCATION);
  error.addProperty("key", key);
  return error;
}

// Collects the text of the file in memory. line encodes the values and appends nothing if one is
// refused. raw appends its text as it stands, so it suits only fixed text and values that are
// already encoded or cannot hold a line break.
class ProjectFileText {
 public:
  // Appends the formatted template; every argument is a value of `keys` in order.
  Error line(const std::string& format,
             const std::vector<std::pair<std::string, std::string>>& keyedValues) {
    // Values enter as arguments and not as part of the template, so a percent sign in one is
    // written unchanged. By default boost::format throws when the count does not fit, so a
    // template that goes up to %9% needs nine pairs.
    boost::format fmt(format);
    for (const auto& [key, value] : keyedValues) {
      std::string encoded;
      Error error = encodeValue(key, value, &encoded);
      if (error)
        return error;
      fmt % encoded;
    }
    text_ += boost::str(fmt);
    return Success();
  }
  void raw(const std::string& text) { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string yesNo(bool value) {
  return value ? "Yes" : "No";
}

}  // namespace

// Writes the keys in a fixed order, with blank lines between groups. An error from encodeValue or
// checkKey returns before the file is touched, so the previous file stays as it was.
Error writeProjectFile(const FilePath& projectFilePath, const RProjectBuildDefaults& buildDefaults,
                       const RProjectConfig& config) {
  ProjectFileText out;
  Error error;
// This has to be a macro because it returns from writeProjectFile on an error. It is variadic
// because the preprocessor splits the braced pairs at their commas.
#define VX_APPEND(...)             \
  do {                             \
    error = out.line(__VA_ARGS__); \
    if (error)                     \
      return error;                \
  } while (false)

  out.raw(boost::str(boost::format("Version: %1$.1f\n") % config.version));
  if (!config.projectId.empty())
    VX_APPEND("ProjectId: %1%\n", {{"ProjectId", config.projectId}});

  std::string rVersionLine;
  // Number 4.1.2 with arch 64 is joined to 4.1.2/64, the form that interpretRVersion splits again.
  // For Default no line is written, and a later read takes the version from its defaultConfig.
  if (config.rVersion.number != "Default") {
    std::string value = config.rVersion.number;
    if (!config.rVersion.arch.empty())
      value += "/" + config.rVersion.arch;
    std::string encoded;
    error = encodeValue("RVersion", value, &encoded);
    if (error)
      return error;
    rVersionLine = "RVersion: " + encoded + "\n\n";
  }
  out.raw("\n" + rVersionLine);
  VX_APPEND(
      "RestoreWorkspace: %1%\nSaveWorkspace: %2%\nAlwaysSaveHistory: %3%\n\n"
      "EnableCodeIndexing: %4%\nUseSpacesForTab: %5%\nNumSpacesForTab: %6%\nEncoding: %7%\n\n"
      "RnwWeave: %8%\nLaTeX: %9%\n",
      {{"RestoreWorkspace", yesNoAskValueToString(config.restoreWorkspace)},
       {"SaveWorkspace", yesNoAskValueToString(config.saveWorkspace)},
       {"AlwaysSaveHistory", yesNoAskValueToString(config.alwaysSaveHistory)},
       {"EnableCodeIndexing", yesNo(config.enableCodeIndexing)},
       {"UseSpacesForTab", yesNo(config.useSpacesForTab)},
       {"NumSpacesForTab", safe_convert::numberToString(config.numSpacesForTab)},
       {"Encoding", config.encoding},
       {"RnwWeave", config.rnwWeave},
       {"LaTeX", config.latex}});

  if (!config.rootDocument.empty())
    VX_APPEND("RootDocument: %1%\n", {{"RootDocument", config.rootDocument}});

  // The reader takes these three missing keys as false, false and -1, so only other values need a
  // line. The test around them keeps the blank line out when no setting differs.
  if (config.autoAppendNewline || config.stripTrailingWhitespace || config.lineEndings != -1) {
    out.raw("\n");
    if (config.autoAppendNewline)
      out.raw("AutoAppendNewline: Yes\n");
    if (config.stripTrailingWhitespace)
      out.raw("StripTrailingWhitespace: Yes\n");
    static const char* const kModes[] = {"Windows", "Posix", "Native", "None"};
    if (config.lineEndings >= 0 && config.lineEndings <= 3)
      out.raw(std::string("LineEndingConversion: ") + kModes[config.lineEndings] + "\n");
  }

  if (!config.buildType.empty()) {
    bool writeBuild = true;
    // None needs a line only where detection would find something else. Beside a Makefile, a file
    // without BuildType would be read back as a Makefile project when the reader's defaults name
    // no type; in a bare directory the result is None with or without the line.
    if (config.buildType == kBuildTypeNone) {
      RProjectConfig detected;
      writeBuild = detectBuildType(projectFilePath, buildDefaults, &detected) != kBuildTypeNone;
    }
    if (writeBuild) {
      VX_APPEND("\nBuildType: %1%\n", {{"BuildType", config.buildType}});
      if (config.buildType == kBuildTypePackage) {
        // A flag is written only when it differs from what the reader assumes for a missing key:
        // false for PackageUseDevtools, true for PackageCleanBeforeInstall.
        if (config.packageUseDevtools)
          out.raw("PackageUseDevtools: Yes\n");
        if (!config.packageCleanBeforeInstall)
          out.raw("PackageCleanBeforeInstall: No\n");
        const std::pair<const char*, const std::string*> packageFields[] = {
            {"PackagePath", &config.packagePath},
            {"PackageInstallArgs", &config.packageInstallArgs},
            {"PackageBuildArgs", &config.packageBuildArgs},
            {"PackageBuildBinaryArgs", &config.packageBuildBinaryArgs},
            {"PackageCheckArgs", &config.packageCheckArgs},
            {"PackageRoxygenize", &config.packageRoxygenize},
        };
        for (const auto& [key, value] : packageFields) {
          if (!value->empty())
            VX_APPEND(std::string(key) + ": %1%\n", {{key, *value}});
        }
      } else if (config.buildType == kBuildTypeMakefile) {
        if (!config.makefilePath.empty())
          VX_APPEND("MakefilePath: %1%\n", {{"MakefilePath", config.makefilePath}});
      } else if (config.buildType == kBuildTypeWebsite) {
        if (!config.websitePath.empty())
          VX_APPEND("WebsitePath: %1%\n", {{"WebsitePath", config.websitePath}});
      } else if (config.buildType == kBuildTypeCustom) {
        VX_APPEND("CustomScriptPath: %1%\n", {{"CustomScriptPath", config.customScriptPath}});
      }
    }
  }

  if (!config.tutorialPath.empty())
    VX_APPEND("\nTutorial: %1%\n", {{"Tutorial", config.tutorialPath}});
  if (config.useNativePipeOperator != DefaultValue)
    out.raw("\nUseNativePipeOperator: " + yesNoAskValueToString(config.useNativePipeOperator) +
            "\n");
  if (config.quitChildProcessesOnExit != DefaultValue)
    out.raw("\nQuitChildProcessesOnExit: " +
            yesNoAskValueToString(config.quitChildProcessesOnExit) + "\n");
  if (config.disableExecuteRprofile)
    out.raw("DisableExecuteRprofile: Yes\n");
  if (!config.defaultOpenDocs.empty())
    VX_APPEND("\nDefaultOpenDocs: %1%\n", {{"DefaultOpenDocs", config.defaultOpenDocs}});
  if (!config.defaultTutorial.empty())
    VX_APPEND("\nDefaultTutorial: %1%\n", {{"DefaultTutorial", config.defaultTutorial}});

  // The blank line is written only if the group has at least one line. The wrap column is saved
  // only with the mode Column; with None or Sentence the number is not stored.
  if (config.markdownWrap != "Default" || config.markdownReferences != "Default" ||
      config.markdownCanonical != DefaultValue) {
    out.raw("\n");
    if (config.markdownWrap != "Default") {
      VX_APPEND("MarkdownWrap: %1%\n", {{"MarkdownWrap", config.markdownWrap}});
      if (config.markdownWrap == "Column")
        out.raw("MarkdownWrapAtColumn: " +
                safe_convert::numberToString(config.markdownWrapAtColumn) + "\n");
    }
    if (config.markdownReferences != "Default")
      VX_APPEND("MarkdownReferences: %1%\n", {{"MarkdownReferences", config.markdownReferences}});
    if (config.markdownCanonical != DefaultValue)
      out.raw("MarkdownCanonical: " + yesNoAskValueToString(config.markdownCanonical) + "\n");
  }

  if (config.zoteroLibraries && !config.zoteroLibraries->empty())
    VX_APPEND("\nZoteroLibraries: %1%\n",
              {{"ZoteroLibraries", text::encodeCsvLine(*config.zoteroLibraries)}});

  // One filled Python field brings out all three lines, so the others may be written with empty
  // values.
  if (!config.pythonType.empty() || !config.pythonVersion.empty() || !config.pythonPath.empty())
    VX_APPEND("\nPythonType: %1%\nPythonVersion: %2%\nPythonPath: %3%\n",
              {{"PythonType", config.pythonType},
               {"PythonVersion", config.pythonVersion},
               {"PythonPath", config.pythonPath}});
  if (!config.spellingDictionary.empty())
    VX_APPEND("\nSpellingDictionary: %1%\n", {{"SpellingDictionary", config.spellingDictionary}});
  if (!config.projectName.empty())
    VX_APPEND("\nProjectName: %1%\n", {{"ProjectName", config.projectName}});

  // The copy is needed because config is const. The editorTheme member decides over an EditorTheme
  // entry among the unknown fields: a set theme replaces it and an empty one removes it, so the
  // key is written here at most once. The map sorts its keys, which gives the same order on each
  // write.
  std::map<std::string, std::string> extra = config.unknownFields;
  if (!config.editorTheme.empty())
    extra["EditorTheme"] = config.editorTheme;
  else
    extra.erase("EditorTheme");
  if (!extra.empty()) {
    out.raw("\n");
    for (const auto& [key, value] : extra) {
      // Unlike the fixed names above, these keys come from the config, so they are checked first;
      // a colon inside one would move the split between key and value on the next read.
      error = checkKey(key);
      if (error)
        return error;
      VX_APPEND("%1%: %2%\n", {{key, key}, {key, value}});
    }
  }
#undef VX_APPEND

  return writeStringToFileAtomic(projectFilePath, out.text(), string_utils::LineEndingNative);
}

}  // namespace core::r_util
