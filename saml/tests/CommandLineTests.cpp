// The built `saml` program's command line and start-up: version line, refused options, the
// settings check of a dry run, and a start that skips the checks.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>

#include "ResponseCrafter.hpp"
#include "SamlFlowSupport.hpp"

namespace saml_test {
namespace {

// Runs the built program once per row and compares its exit status, standard output and standard
// error. In these rows status 0 is a completed run, 1 a dry run whose settings check failed, and 2
// an option that was refused.
TEST(SamlCommandLine, VersionRefusedOptionsAndDryRun) {
  testing_support::TempDir dir;
  const std::string metadata = dir.file("idp.xml");
  // The file has to exist before the loop starts, because the last two rows hand its path to the
  // program.
  crypto_test::writeFile(metadata, craftedIdpMetadata());
  const std::string usage = "Usage: saml [OPTIONS]";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output, or with `outContains` a part of it
    bool outContains;
    // Compared as a prefix only, so a row can pin "Error: " and leave the rest of the message
    // open, as the rows for a bad port and an undeclared option do.
    std::string errStart;  // the start of standard error
  };
  // The rows also fix which option wins. A bad signing method is refused even with --version
  // behind it, and --version ends the run before a dry run prints any warning. --skip-checks
  // removes the version line from a dry run, but the settings check still runs and still gives
  // status 1.
  const std::vector<Row> rows = {
      {{"--version"}, 0, "SAML Version 0.9.2\n", false, ""},
      {{"--version", "--skip-checks"}, 0, "SAML Version 0.9.2\n", false, ""},
      {{"--version", "--dry-run"}, 0, "SAML Version 0.9.2\n", false, ""},
      {{"--sp-signing-method", "SHA256", "--version"},
       2,
       "",
       false,
       "Error: unknown signing method option: SHA256\n"},
      {{"--sso-initiation", "both"}, 2, "", false, "Error: unknown SSO initiation option: both\n"},
      {{"--sp-name-id-format", "email"},
       2,
       "",
       false,
       "Error: unknown NameID format option: email\n"},
      {{"--listen-port", "eighty"}, 2, "", false, "Error: "},
      {{"--no-such-option"}, 2, "", false, "Error: "},
      {{"--help"}, 0, usage, true, ""},
      {{"--dry-run"},
       1,
       "SAML Version 0.9.2\nWarning: SAML secret is not defined\n",
       false,
       "Invalid settings: using SAML without specifying a metadata requires an entity ID for the "
       "Identity Provider\n"},
      {{"--dry-run", "--skip-checks", "--idp-entity-id", "https://idp.test/metadata"},
       1,
       "Warning: SAML secret is not defined\n",
       false,
       "Invalid settings: using SAML without specifying a metadata requires a Single Sign-On "
       "Service URL for the Identity Provider\n"},
      {{"--dry-run", "--idp-metadata-path", metadata, "--sp-signing-method", "sha256"},
       1,
       "SAML Version 0.9.2\nWarning: SAML secret is not defined\n",
       false,
       "Invalid settings: using signed SAML authentication requests requires a certificate for the "
       "Identity Provider and a private key for signing\n"},
      {{"--dry-run", "--idp-metadata-path", metadata},
       0,
       "SAML Version 0.9.2\nWarning: SAML secret is not defined\n",
       false,
       ""},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& arg : row.args)
      name += arg + " ";
    // Adds the row's arguments to each failure message, since all rows share the same
    // expectations.
    SCOPED_TRACE(name);
    const test_support::ChildResult result =
        test_support::runChild(VX_SAML, row.args, {{"VX_SERVER_SAML_SECRET", ""}});
    EXPECT_EQ(result.exitCode, row.status) << result.err;
    if (row.outContains) {
      EXPECT_NE(result.out.find(row.out), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out, row.out);
    }
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(result.err.rfind(row.errStart, 0), 0u) << result.err;
    // A refused option prints the usage on standard error after the reason, while --help prints it
    // on standard output with status 0.
    if (row.status == 2) {
      EXPECT_NE(result.err.find(usage), std::string::npos) << result.err;
    }
  }
}

TEST(SamlCommandLine, SkipChecksStartsWithoutVersionLineOrCheck) {
  // No identity provider at all, which the check would refuse: the login start sends the
  // browser to the empty login endpoint.
  SamlProgram saml(std::vector<std::string>{"--skip-checks"});
  // The output is read only once the program listens, otherwise it could look empty just because
  // nothing had been printed yet.
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  EXPECT_EQ(saml.out(), "");
  const HttpReply reply = Merrid(saml.endpoint()).startLogin();
  EXPECT_EQ(reply.status, 301);
  // A match at position 0 shows that nothing precedes the query.
  EXPECT_EQ(reply.header("Location").rfind("?SAMLRequest=", 0), 0u) << reply.header("Location");
}

}  // namespace
}  // namespace saml_test
