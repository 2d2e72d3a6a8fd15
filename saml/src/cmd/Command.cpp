/*
 * Turns the program's arguments into the shared settings and the run options, or into an exit
 * status when the program should go no further. The parser fills a plain record first; only after
 * the whole line has parsed are its values copied to the configuration, with the three options
 * that take fixed words checked on the way. Help goes to the output stream, while a refusal, from
 * the parser or from those checks, goes to the error stream with the help text after it. Paths and
 * URLs are taken as typed: no file is opened and no address contacted here.
 */
#include <saml/cmd/Command.hpp>

#include <CLI/CLI.hpp>

namespace saml::cmd {

namespace {

// What the parser reads, before the option reader copies it in its order.
struct RawOptions {
  // An option absent from the command line leaves its member as initialised here, so these values
  // are the effective defaults.
  bool version = false;
  bool dryRun = false;
  bool skipChecks = false;
  bool debug = false;
  std::string idpMetadataPath;
  std::string idpMetadataUrl;
  std::string idpEntityId;
  std::string idpSsoUrl;
  std::string idpSigningCertPath;
  bool idpPostBinding = false;
  std::string spBaseUrlPath = "/saml";
  std::string spEncryptionKeyPath;
  std::string spEncryptionCertPath;
  std::string spSigningKeyPath;
  std::string spSigningCertPath;
  std::string spSigningMethod;
  std::string spNameIdFormat;
  std::string ssoInitiation;
  int listenPort = 0;
};

// Text without a slash comes back whole; "/usr/local/bin/saml" gives "saml".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parser keeps references to the members of `raw` and writes through them during parse, so
// `raw` must stay alive and in place until parsing has ended.
void defineOptions(CLI::App& app, RawOptions& raw) {
  app.add_flag("--version", raw.version, "Emit version");
  app.add_flag("--dry-run", raw.dryRun, "Validate SAML settings and exits");
  app.add_flag("--skip-checks", raw.skipChecks, "Skip SAML settings validation after a dry-run");
  app.add_flag("--debug", raw.debug, "Output additional information about the SAML SSO flow");
  app.add_option(
      "--idp-metadata-path", raw.idpMetadataPath,
      "Path to the XML SAML metadata file (overrides the 'metada-url' option if present)");
  app.add_option("--idp-metadata-url", raw.idpMetadataUrl,
                 "Endpoint for the XML SAML metadata on the Identity Provider (requires backend "
                 "connectivity)");
  app.add_option("--idp-entity-id", raw.idpEntityId,
                 "The entity identifier (name or URI) of the Identity Provider (only used if no "
                 "metadata defined)");
  app.add_option("--idp-sso-url", raw.idpSsoUrl,
                 "Endpoint able to receive SSO requests on the Identity Provider (only used if no "
                 "metadata defined)");
  app.add_option("--idp-signing-cert-path", raw.idpSigningCertPath,
                 "Path to the PEM certificate file for verifying SAML signatures (only used if no "
                 "metadata defined)");
  app.add_flag("--idp-post-binding", raw.idpPostBinding,
               "When enabled uses HTTP \"POST\" for SSO, HTTP redirect otherwise (must match "
               "metadata if defined)");
  // capture_default_str records the member's value at this moment for the help text, so the
  // initialiser must already be in place.
  app.add_option("--sp-base-url-path", raw.spBaseUrlPath, "Base URL path for all SAML operations")
      ->capture_default_str();
  app.add_option("--sp-encryption-key-path", raw.spEncryptionKeyPath,
                 "Path to the PEM file containing the private key for decrypting SAML responses");
  app.add_option("--sp-encryption-cert-path", raw.spEncryptionCertPath,
                 "Path to the PEM certificate file for encrypted SAML responses");
  app.add_option("--sp-signing-key-path", raw.spSigningKeyPath,
                 "Path to the PEM file containing the private key for signing SAML requests");
  app.add_option("--sp-signing-cert-path", raw.spSigningCertPath,
                 "Path to the PEM certificate file for signing SAML requests");
  app.add_option("--sp-signing-method", raw.spSigningMethod,
                 "Define the algorithm used to sign SAML requests as one of \"sha1\", \"sha256\", "
                 "\"sha512\" or blank for unsigned");
  app.add_option("--sp-name-id-format", raw.spNameIdFormat,
                 "Requests that the NameID Format be one of \"unspecified\", \"emailaddress\", "
                 "\"persistent\" or \"transient\" (must match metadata if defined)");
  app.add_option("--sso-initiation", raw.ssoInitiation,
                 "Indicates whether \"idp\", \"sp\" can initiate a SAML SSO sequence. Both can "
                 "initiate if not defined");
  // Text that is not an integer makes parse throw, so it is refused before any setting is copied.
  app.add_option("--listen-port", raw.listenPort,
                 "Listens to a TCP port instead of using Unix sockets")
      ->capture_default_str();
}

// Copies the parsed values in their fixed order; the first refused value ends it.
std::string readOptions(const RawOptions& raw, sp::Config& cfg, Options& options) {
  options.Port = raw.listenPort;
  cfg.Debug = raw.debug;

  cfg.IDP.MetadataPath = raw.idpMetadataPath;
  cfg.IDP.MetadataURL = raw.idpMetadataUrl;
  cfg.IDP.EntityID = raw.idpEntityId;
  cfg.IDP.SigningCertificate = raw.idpSigningCertPath;
  cfg.IDP.SingleSignOnServiceURL = raw.idpSsoUrl;
  cfg.IDP.SingleSignOnPostBinding = raw.idpPostBinding;

  cfg.SP.BaseURLPath = raw.spBaseUrlPath;
  cfg.SP.EncryptionKey = raw.spEncryptionKeyPath;
  cfg.SP.EncryptionCertificate = raw.spEncryptionCertPath;
  cfg.SP.SigningCertificate = raw.spSigningCertPath;
  cfg.SP.SigningKey = raw.spSigningKeyPath;
  cfg.SP.RequestSigningMethod.value = raw.spSigningMethod;
  const std::string& method = raw.spSigningMethod;
  // The comparison is exact: "SHA256" is refused, and empty text passes as unsigned. The value is
  // already stored by then, so after a refusal the configuration is partly filled.
  if (!method.empty() && method != "sha1" && method != "sha256" && method != "sha512")
    return "unknown signing method option: " + method;

  cfg.SP.NameIDFormat.value = raw.spNameIdFormat;
  const std::string& format = raw.spNameIdFormat;
  if (!format.empty() && format != "transient" && format != "persistent" &&
      format != "unspecified" && format != "emailaddress")
    return "unknown NameID format option: " + format;

  cfg.SSOInitiation.value = raw.ssoInitiation;
  const std::string& initiation = raw.ssoInitiation;
  // Any other word would make both CanSPInitiate and CanIDPInitiate false, leaving neither side
  // able to begin a login; leaving the option out allows both.
  if (initiation != "idp" && !initiation.empty() && initiation != "sp")
    return "unknown SSO initiation option: " + initiation;

  // Reached only when every check passed: "--version --sp-signing-method md5" is refused with
  // `options.Version` untouched.
  options.DryRun = raw.dryRun;
  options.SkipChecks = raw.skipChecks;
  options.Version = raw.version;
  return {};
}

}  // namespace

// No value means the caller may carry on with `cfg` and `options`; 0 means help was shown, 2 that
// the command line was refused.
std::optional<int> readCommandLine(const std::vector<std::string>& args, sp::Config& cfg,
                                   Options& options, std::ostream& out, std::ostream& err) {
  CLI::App app("Easily add SAML support by proxying requests via Unix socket.",
               baseName(args.empty() ? std::string("saml") : args.front()));
  RawOptions raw;
  defineOptions(app, raw);
  auto refuse = [&](const std::string& reason) {
    err << "Error: " << reason << "\n" << app.help();
    return 2;
  };
  try {
    // CLI11 takes a vector's arguments from the back, so they go in reversed and without the
    // program name: {"saml", "--listen-port", "8080"} becomes {"8080", "--listen-port"}. The size
    // test keeps `rend() - 1` from being formed on an empty list.
    std::vector<std::string> reversed;
    if (args.size() > 1)
      reversed.assign(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it must be caught first; otherwise a request for
    // help would end as a refusal with status 2.
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    return refuse(error.what());
  }
  // An empty reason means that every value was accepted.
  if (std::string reason = readOptions(raw, cfg, options); !reason.empty())
    return refuse(reason);
  return std::nullopt;
}

}  // namespace saml::cmd
