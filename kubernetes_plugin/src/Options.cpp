/*
 * Turns the command line, a configuration file and the environment into the settings the
 * Kubernetes plugin runs with, and answers two later questions, server user and scratch path, that
 * may need the launcher's own configuration. readImpl registers and parses the options, then fills
 * the gaps in a fixed order: API address, token, certificate authority, instance id, and last the
 * two mode names. A setting it cannot use ends start-up with an errno-style exit code, while
 * trouble with the CA file or the instance id is reported and start-up goes on. The template
 * switches leave right after parsing, so in those runs the later steps have not touched the
 * members.
 */
#include <kubernetes_plugin/Options.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <boost/program_options/value_semantic.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/Base64.hpp>
#include <core/FileSerializer.hpp>
#include <core/ProgramOptions.hpp>
#include <core/system/Xdg.hpp>

#include <launcher_protocol/Config.hpp>

namespace po = boost::program_options;

namespace job_launcher::impls::kubernetes {

namespace {

// readImpl hands these out as exit codes, so whoever started the plugin can tell a missing token
// file (2) from one with too wide permissions (13) and from a bad or contradictory setting (22).
constexpr int kNoSuchFile = 2;         // ENOENT
constexpr int kPermissionDenied = 13;  // EACCES
constexpr int kInvalidArgument = 22;   // EINVAL

// These two are compared as well as named: getServerUser and getPluginScratchPath take an option
// equal to its text here as not given and turn to the launcher's configuration. They have to stay
// equal to the defaults under which server-user and scratch-path are registered, or an unset
// option would pass for a given one.
const char* const kDefaultServerUser = "vexmoor-server";
const char* const kDefaultScratchPath = "/var/lib/vexmoor-launcher";
const char* const kProfilesFileName = "launcher.kubernetes.profiles.conf";
// The places where Kubernetes mounts a pod's service-account credentials. They are the last
// resort, after the options and the override variables.
const char* const kServiceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";
const char* const kServiceAccountCaPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
// Written with their dashes because isCommandLineMode compares raw arguments. Each entry needs a
// switch of the same name, without dashes, in readImpl, or the mode would be recognised here and
// then refused by the parser.
const char* const kTemplateSwitches[] = {"--generate-templates", "--validate-templates",
                                         "--diff-templates"};

std::string systemConfigPath(const std::string& fileName) {
  return core::system::xdg::systemConfigFile(fileName).getPath();
}

// Writes the message to standard error (and logs it when standard error is no terminal).
void report(const std::string& message, const core::ErrorLocation& location) {
  core::program_options::reportError(message, location, true);
}

// The true marks the status as a request to leave, which readImpl reads back through exit() on
// what completeAuthToken returns.
core::ProgramStatus exitWith(int code) {
  return core::ProgramStatus(true, code);
}

// An IPv6 literal host stands in brackets in a URL.
std::string buildUrl(const std::string& scheme, const std::string& host, const std::string& port) {
  // The port comes separately, so a colon in the host points to an IPv6 literal. rfind with
  // position 0 looks at the very start only, which keeps a host already in brackets from getting a
  // second pair: a:b becomes [a:b], while [a:b] and a stay as they are.
  const bool ipv6Literal = host.find(':') != std::string::npos && host.rfind('[', 0) != 0;
  return scheme + "://" + (ipv6Literal ? "[" + host + "]" : host) + ":" + port;
}

// Token files often end in a newline, which would otherwise be sent as part of the token. Text
// made of nothing but blanks gives an empty string.
std::string trimTokenBlanks(const std::string& text) {
  const char* const blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return std::string();
  // A non-blank character is known to exist by now, so the second search cannot fail. For " ab\n"
  // first is 1 and last is 2, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Plain ranges instead of std::isalnum keep the answer independent of the locale, and a char with
// a negative value simply compares false.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A Kubernetes label value of at least two characters: letters and digits at both ends,
// letters, digits, '_', '-' and '.' between.
bool isValidLabelValue(const std::string& value) {
  // The size test has to stand first, since front() and back() need a non-empty string. "a-b"
  // passes, "-ab" and "a" do not.
  if (value.size() < 2 || !isAsciiAlnum(value.front()) || !isAsciiAlnum(value.back()))
    return false;
  for (char c : value) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.')
      return false;
  }
  return true;
}

std::string asciiLower(std::string text) {
  // std::tolower takes the value of an unsigned char or EOF; without the inner cast a negative
  // char would be outside its range.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads the launcher's configuration for the two questions the options leave open. A
// configuration object keeps what it loaded and appends the clusters of a second load to the
// first, so each question loads a freshly installed source instead of loading one object twice.
core::Error loadLauncherConfig(const std::string& launcherConfigFile,
                               const std::string& description) {
  // A file named by the caller wins over the path the configuration already knows. If both are
  // empty no source is installed, but load() still runs.
  const std::string path =
      launcherConfigFile.empty() ? job_launcher::config().configPath() : launcherConfigFile;
  core::Error error = path.empty() ? core::Success() : job_launcher::initializeFileConfig(path);
  if (!error)
    error = job_launcher::config().load();
  if (error) {
    // What was wrong with the file stays readable beside the question that failed.
    const std::string reason = error.getProperty("description");
    if (!reason.empty())
      error.addProperty("reason", reason);
    // This overwrites the description that was read above, so it has to come after the copy into
    // "reason".
    error.addOrUpdateProperty("description", description);
  }
  return error;
}

}  // namespace

// Built on the first call, once even if several threads arrive together, so the configuration path
// is looked up then and not while the program loads. The template commands and the user profiles
// read their settings from this same object, so it must have been filled before they run.
Options& Options::getInstance() {
  static Options instance;
  return instance;
}

Options::Options() : OptionsBase(systemConfigPath("launcher.kubernetes.conf")) {}

// Works on the unparsed arguments, so it can be asked before the options are read. The whole
// argument has to match: "--diff-templates" counts, "--diff-templates=1" or a shortened form does
// not.
bool Options::isCommandLineMode(int argc, char* const* argv) const {
  for (int i = 0; i < argc; ++i) {
    // Constructing a std::string from a null pointer is undefined, so such an entry is passed
    // over.
    if (argv[i] == nullptr)
      continue;
    const std::string argument = argv[i];
    for (const char* templateSwitch : kTemplateSwitches) {
      if (argument == templateSwitch)
        return true;
    }
  }
  return false;
}

// Parses first and derives afterwards, because the later steps decide by whether an option came
// out empty. The caller's `options` is extended here and then offered to both the command line and
// the configuration file. The result is either a status that asks to exit, from the first setting
// that cannot be used, or run().
core::ProgramStatus Options::readImpl(int argc, char* const* argv, const std::string& configFile,
                                      std::ostream& warnings, po::options_description& options) {
  // The modes arrive as text and become enum values at the end of this method. The parser writes
  // through pointers to these two, so they must live until read() has returned. A template run
  // leaves before the conversion, so a misspelt mode does not stop it.
  std::string resourceLimitMode;
  std::string containerImagesMode;

  // clang-format off
  options.add_options()
    ("api-url",
     po::value<std::string>(&apiUrl_)->default_value(std::string()),
     "URL of the Kubernetes API")
    ("verify-ssl-certs",
     po::value<bool>(&verifySslCerts_)->default_value(true),
     "whether or not to enforce validation of ssl certificates when connecting to the api-url")
    ("certificate-authority",
     po::value<std::string>(&certificateAuthority_)->default_value(std::string()),
     "base64-encoded certificate authority - leave blank to use the system trusted root store")
    ("fetch-limit",
     po::value<std::uint32_t>(&fetchLimit_)->default_value(500),
     "maximum amount of objects to fetch for getting various collections from the Kubernetes "
     "API")
    ("max-concurrent-clients",
     po::value<std::int32_t>(&maxConcurrentClients_)->default_value(5),
     "maximum amount of concurrent clients connecting to the Kubernetes API for non-streaming "
     "requests")
    ("auth-token",
     po::value<std::string>(&authToken_)->default_value(std::string()),
     "auth token to use for authenticating with Kubernetes")
    ("auth-token-path",
     po::value<std::string>(&authTokenPath_)->default_value(std::string()),
     "path to file that contains auth token to use for authenticating with Kubernetes")
    ("watch-timeout-seconds",
     po::value<std::uint32_t>(&watchTimeoutSeconds_)->default_value(180),
     "timeout for watch endpoints - recommended to have a proactive timeout to prevent hanging "
     "streams")
    ("resource-profile-config",
     po::value<std::string>(&resourceProfileConfig_)
         ->default_value(systemConfigPath("launcher.kubernetes.resources.conf")),
     "the path to the resource profile configuration file")
    ("profile-config",
     po::value<std::string>(&profileConfig_)->default_value(systemConfigPath(kProfilesFileName)),
     "path to profile configuration")
    ("image-config",
     po::value<std::string>(&imageConfig_)
         ->default_value(systemConfigPath("launcher.kubernetes.images.conf")),
     "path to image registry configuration")
    ("shared-process-namespace",
     po::value<bool>(&sharedProcessNamespace_)->default_value(true),
     "use shared process namespace")
    ("kubernetes-namespace",
     po::value<std::string>(&kubernetesNamespace_)->default_value("vexmoor"),
     "kubernetes namespace to create jobs in")
    ("instance-id",
     po::value<std::string>(&instanceId_)->default_value(std::string()),
     "persistent identifier for the parent Launcher instance, if any")
    ("use-templating",
     po::value<bool>(&useTemplating_)->default_value(false),
     "uses templating when constructing Kubernetes Job and Service objects")
    ("resource-limit-mode",
     po::value<std::string>(&resourceLimitMode)->default_value("last-match"),
     "how resource limits are resolved across matched profile levels (last-match, min, or "
     "max). In max mode, a config section that exists but does not set a parameter is treated "
     "as 'no limit' for that parameter.")
    ("container-images-mode",
     po::value<std::string>(&containerImagesMode)->default_value("last-match"),
     "how the container-images list is resolved across matched profile levels (last-match or "
     "merge). In merge mode, entries from all matched levels are combined and deduplicated by "
     "image URL.");

  // The template modes are one-shot commands, so their switches exist on the command line only.
  po::options_description templateSwitches;
  // "verbose" belongs to this group too, so it cannot be set in the configuration file: it is not
  // registered there, and the read below does not allow unregistered file options.
  templateSwitches.add_options()
    ("generate-templates", po::bool_switch(&generateTemplates_),
     "generates template files and immediately exit")
    ("validate-templates", po::bool_switch(&validateTemplates_),
     "validate that templates are well-formed")
    ("diff-templates", po::bool_switch(&diffTemplates_),
     "diff changes between modified template files and the original that was generated")
    ("verbose", po::bool_switch(&verbose_), "enables verbose output");
  // clang-format on

  core::program_options::OptionsDescription description("vexmoor-kubernetes-launcher", configFile);
  // Adding a group copies the entries it holds at that moment, so both lines have to follow the
  // registrations above; an option registered later would not be recognised.
  description.commandLine.add(options);
  description.configFile.add(options);
  description.commandLine.add(templateSwitches);

  bool help = false;
  // The configuration file has precedence here: a setting given in both places takes the value
  // from the file, not the one from the command line.
  const core::ProgramStatus status =
      core::program_options::read(description, argc, argv, nullptr, &help,
                                  /*allowUnregisteredConfigOptions=*/false,
                                  /*configFileHasPrecedence=*/true, /*continueAfterCheck=*/false);
  if (status.exit())
    return status;

  // The template modes need neither a cluster connection nor a token.
  if (generateTemplates_ || validateTemplates_ || diffTemplates_)
    return core::ProgramStatus::run();

  // A missing profiles file goes to the caller's warning stream and is no reason to exit, as the
  // plugin can run without profiles.
  if (profileConfig_ != kProfilesFileName && !core::FilePath(profileConfig_).exists()) {
    warnings << "Specified profiles path " << profileConfig_
             << " does not exist. Profiles will not be loaded" << std::endl;
  }

  // An explicit api-url wins. Otherwise the two variables Kubernetes sets in a pod give the
  // address of the cluster the plugin runs in; both are required, as neither makes a URL alone.
  if (apiUrl_.empty()) {
    const std::string host = core::system::getenv("KUBERNETES_SERVICE_HOST");
    const std::string port = core::system::getenv("KUBERNETES_SERVICE_PORT");
    if (host.empty() || port.empty()) {
      report(
          "No api-url specified, and KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT env vars "
          "were not specified",
          ERROR_LOCATION);
      return exitWith(kInvalidArgument);
    }
    apiUrl_ = buildUrl("https", host, port);
  }

  // Of the three completing steps this is the one that can end start-up, so it returns a status,
  // and the other two run only once a token source has been accepted.
  const core::ProgramStatus token = completeAuthToken();
  if (token.exit())
    return token;

  completeCertificateAuthority();
  completeInstanceId();

  // "last-match" is tested like the other words instead of serving as the fallback, so a misspelt
  // mode stops start-up and does not quietly apply another rule to the limits. Case matters: "Min"
  // is refused.
  if (resourceLimitMode == "min") {
    resourceLimitMode_ = ResourceLimitMode::Min;
  } else if (resourceLimitMode == "max") {
    resourceLimitMode_ = ResourceLimitMode::Max;
  } else if (resourceLimitMode == "last-match") {
    resourceLimitMode_ = ResourceLimitMode::LastMatch;
  } else {
    report("Invalid resource-limit-mode '" + resourceLimitMode +
               "' - must be one of: last-match, min, max",
           ERROR_LOCATION);
    return exitWith(kInvalidArgument);
  }
  core::log::logInfoMessage("Using resource-limit-mode: " + resourceLimitMode, ERROR_LOCATION);

  // Checked after the limit mode, so when both are wrong only the first is reported. The two
  // options have different words: "min" is refused here, "merge" above.
  if (containerImagesMode == "last-match") {
    containerImagesMode_ = ContainerImagesMode::LastMatch;
  } else if (containerImagesMode == "merge") {
    containerImagesMode_ = ContainerImagesMode::Merge;
  } else {
    report("Invalid container-images-mode '" + containerImagesMode +
               "' - must be one of: last-match, merge",
           ERROR_LOCATION);
    return exitWith(kInvalidArgument);
  }
  core::log::logInfoMessage("Using container-images-mode: " + containerImagesMode, ERROR_LOCATION);

  return core::ProgramStatus::run();
}

// Fills authToken_ from the first source that is set: auth-token, the file in auth-token-path, the
// file named by KUBERNETES_AUTH_TOKEN_OVERRIDE_FILE, then the mounted service-account file. The
// search does not move on when the chosen file is missing; that ends start-up, so a mistyped path
// cannot lead to a different identity.
core::ProgramStatus Options::completeAuthToken() {
  if (!authToken_.empty()) {
    // Two sources are refused, not ranked, since picking one silently could authenticate with a
    // token the administrator believes replaced.
    if (!authTokenPath_.empty()) {
      report(
          "Conflicting token configuration options. Configure only one of 'auth-token' or "
          "'auth-token-path'.",
          ERROR_LOCATION);
      return exitWith(kInvalidArgument);
    }
    // authTokenPath_ stays empty on this way out, which tells an inline token from one that was
    // read from a file.
    authToken_ = trimTokenBlanks(authToken_);
    return core::ProgramStatus::run();
  }

  // The token Kubernetes mounts into the pod is world-readable by default; a file the
  // administrator names must be private to its owner.
  bool serviceAccountToken = false;
  if (!authTokenPath_.empty()) {
    // A configured path that leads nowhere exits with 2, while finding no source at all exits with
    // 22 in the other branch.
    if (!core::FilePath(authTokenPath_).exists()) {
      report("Required auth token file not found at: " + authTokenPath_, ERROR_LOCATION);
      return exitWith(kNoSuchFile);
    }
  } else {
    std::string candidate = core::system::getenv("KUBERNETES_AUTH_TOKEN_OVERRIDE_FILE");
    if (candidate.empty())
      candidate = kServiceAccountTokenPath;
    if (!core::FilePath(candidate).exists()) {
      report("No auth token specified. Configure either 'auth-token' or 'auth-token-path'.",
             ERROR_LOCATION);
      return exitWith(kInvalidArgument);
    }
    // Whoever reloads the token later finds the file here.
    authTokenPath_ = candidate;
    // Set for the override file as well as for the mounted one, so both get the wider read
    // allowance below.
    serviceAccountToken = true;
  }

  // The permission bits themselves (through links): nobody but the owner may write the token,
  // and only the service-account token may be read by others.
  struct stat info {};
  // stat follows symbolic links, and Kubernetes mounts the token as one; the mode bits of the link
  // itself would say nothing about the file.
  if (::stat(authTokenPath_.c_str(), &info) != 0) {
    // errno is taken at once, before another call can change it.
    core::Error error = core::systemError(errno, ERROR_LOCATION);
    error.addProperty("path", authTokenPath_);
    report("Error getting mode for file at: " + authTokenPath_ + ": " + error.asString(),
           ERROR_LOCATION);
    return exitWith(error.getCode());
  }
  const mode_t othersMayRead = serviceAccountToken ? (S_IRGRP | S_IROTH) : 0;
  // The group and other bits are 0077. For a file named in the options nothing is allowed, so 0640
  // leaves 0040 and is refused, while 0600 leaves 0. For the service-account token 0044 is taken
  // out first: 0644 leaves 0 and passes, 0664 leaves 0020 and is refused. The owner's bits are not
  // looked at.
  if ((info.st_mode & (S_IRWXG | S_IRWXO) & ~othersMayRead) != 0) {
    report("The config file " + authTokenPath_ +
               " must have user read/write permissions (to protect its contents). Please change "
               "its permissions to user read/write as follows: sudo chmod 0600 " +
               authTokenPath_,
           ERROR_LOCATION);
    return exitWith(kPermissionDenied);
  }

  std::string token;
  if (core::Error error = core::readStringFromFile(core::FilePath(authTokenPath_), &token)) {
    report("Error reading auth token file at: " + authTokenPath_ + ": " + error.asString(),
           ERROR_LOCATION);
    return exitWith(error.getCode());
  }
  authToken_ = trimTokenBlanks(token);
  return core::ProgramStatus::run();
}

// Does nothing when the option gave an authority or when certificates are not checked, as it would
// serve no purpose then. There is no status to return: each failure leaves the member empty, the
// same state as no authority configured, and start-up goes on.
void Options::completeCertificateAuthority() {
  if (!certificateAuthority_.empty() || !verifySslCerts_)
    return;
  std::string path = core::system::getenv("KUBERNETES_CA_PATH_OVERRIDE_FILE");
  if (path.empty())
    path = kServiceAccountCaPath;
  const core::FilePath caFile(path);
  // Without a CA file the system's trusted roots serve.
  if (!caFile.exists())
    return;

  std::string pem;
  if (core::Error error = core::readStringFromFile(caFile, &pem)) {
    report("Error reading Kubernetes CA cert file at: " + path + ": " + error.asString(),
           ERROR_LOCATION);
    return;
  }
  std::string encoded;
  // The option carries its value base64-encoded, so the PEM text from the file is encoded too and
  // users of the member meet one form. The member is assigned only after reading and encoding have
  // both succeeded.
  if (core::Error error = core::base64::encode(pem, &encoded)) {
    report("Error base64 encoding Kubernetes CA cert data at: " + path + ": " + error.asString(),
           ERROR_LOCATION);
    return;
  }
  certificateAuthority_ = encoded;
}

// LAUNCHER_INSTANCE_ID replaces the configured id. The warning appears only when both are set and
// differ; equal values pass without a word. The label check comes last so that it sees the id that
// is really used.
void Options::completeInstanceId() {
  const std::string fromEnvironment = core::system::getenv("LAUNCHER_INSTANCE_ID");
  if (!fromEnvironment.empty()) {
    if (!instanceId_.empty() && instanceId_ != fromEnvironment) {
      core::log::logWarningMessage(
          "The 'instance-id' is specified in both the configuration ('" + instanceId_ +
              "') and in the LAUNCHER_INSTANCE_ID environment variable ('" + fromEnvironment +
              "'). The environment variable takes precedence",
          ERROR_LOCATION);
    }
    instanceId_ = fromEnvironment;
  }
  // Jobs carry the id as a label value; an invalid one is reported and start-up goes on.
  if (!instanceId_.empty() && !isValidLabelValue(instanceId_))
    report("Launcher instance ID is not a valid Kubernetes label value: " + instanceId_,
           ERROR_LOCATION);
}

// Gives the option's value unless it equals the default; then the launcher's configuration is
// loaded and asked. *pServerUser is written on success only, so a caller's value survives an
// error.
core::Error Options::getServerUser(std::string* pServerUser) const {
  std::string answer = serverUser();
  if (answer == kDefaultServerUser) {
    if (core::Error error = loadLauncherConfig(
            launcherConfigFile(),
            "Could not determine server-user because the Launcher config file is invalid"))
      return error;
    answer = job_launcher::config().serverUser();
  }
  *pServerUser = answer;
  return core::Success();
}

// Makes a relative path absolute from the current directory: started in /srv, "tmp/k8s" becomes
// /srv/tmp/k8s. Empty and absolute paths come back unchanged.
core::FilePath Options::scratchDirectory() const {
  const core::FilePath given(scratchPath());
  if (given.isEmpty() || given.isAbsolute())
    return given;
  // Every file of the templates is named below this directory, which needs a root for that.
  return core::FilePath::safeCurrentPath(core::FilePath("/")).completePath(scratchPath());
}

// A scratch path that differs from the default is used directly. Otherwise the result is a
// directory named after the cluster below the launcher's scratch path: with
// /var/lib/vexmoor-launcher and a single Kubernetes cluster "k8s" it is
// /var/lib/vexmoor-launcher/k8s. *pScratchPath is written on success only.
core::Error Options::getPluginScratchPath(core::FilePath* pScratchPath) const {
  // A value given explicitly but equal to the default counts as not given.
  const core::FilePath configured(scratchPath());
  if (configured != core::FilePath(kDefaultScratchPath)) {
    *pScratchPath = scratchDirectory();
    return core::Success();
  }

  if (core::Error error = loadLauncherConfig(
          launcherConfigFile(),
          "Could not determine scratch-path because the Launcher config file is invalid"))
    return error;
  const job_launcher::Config& config = job_launcher::config();

  // A given plugin-name is taken as the cluster name without a look at the cluster list, so the
  // checks for none or several clusters apply only when it is empty.
  std::string clusterName = pluginName();
  if (clusterName.empty()) {
    std::vector<std::string> kubernetesClusters;
    for (const auto& cluster : config.clusters()) {
      // The type is compared without regard to case, so "Kubernetes" counts as well.
      if (asciiLower(cluster->type) == "kubernetes")
        kubernetesClusters.push_back(cluster->name);
    }
    // Taking the first of several could put one cluster's templates into another's directory, so
    // the choice is left to the caller.
    if (kubernetesClusters.size() > 1) {
      return core::systemError(
          kInvalidArgument,
          "Could not determine scratch-path because there are multiple Kubernetes clusters "
          "defined in " +
              config.configPath() +
              ". You must specify which cluster by specifying plugin-name<name of cluster> on the "
              "command line.",
          ERROR_LOCATION);
    }
    if (kubernetesClusters.empty()) {
      return core::systemError(
          kInvalidArgument,
          "Could not determine scratch-path because there are no Kubernetes clusters defined in " +
              config.configPath() +
              ". Either define a Kubernetes cluster via config or specify the scratch path with "
              "the --scratch-path argument.",
          ERROR_LOCATION);
    }
    // Both other counts have returned above, so exactly one name is left and front() is valid.
    clusterName = kubernetesClusters.front();
  }

  // A cluster name that would leave the launcher's scratch path is refused, not used.
  core::FilePath pluginScratchPath;
  if (core::Error error = config.scratchPath().completeChildPath(clusterName, pluginScratchPath))
    return error;
  *pScratchPath = pluginScratchPath;
  return core::Success();
}

}  // namespace job_launcher::impls::kubernetes
