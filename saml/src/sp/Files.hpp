// Small readers shared by the key, certificate and metadata code.

#ifndef SAML_SP_FILES_HPP
#define SAML_SP_FILES_HPP

#include <string>

#include <shared_core/Result.hpp>

#include <saml/sp/Config.hpp>

namespace saml::sp {

// The whole file; the error names the path and the system's reason.
core::Result<std::string> readWholeFile(const std::string& path);

// A certificate's Base64 body decoded and parsed as one DER X.509 certificate.
core::Result<Certificate> parseCertificateBody(const std::string& body);

}  // namespace saml::sp

#endif  // SAML_SP_FILES_HPP
