// The SAML helper program: command line, version line, settings check, then serving on the
// local socket that VX_SERVER_SAML_SOCKET_PATH names or on a TCP port.

#ifndef SAML_CMD_PROGRAM_HPP
#define SAML_CMD_PROGRAM_HPP

namespace saml::cmd {

// Runs the program; returns its exit status when it ends without serving, and otherwise
// serves until it is stopped from outside or the listener fails.
int run(int argc, char** argv);

}  // namespace saml::cmd

#endif  // SAML_CMD_PROGRAM_HPP
