// saml: the SAML service-provider helper that performs single sign-on for the web server.

#include <saml/cmd/Program.hpp>

int main(int argc, char** argv) {
  return saml::cmd::run(argc, argv);
}
