// The RSA public key that request signatures are checked against: the one built into the
// launcher (made for each build tree; its private half stays in the build tree), or the PEM
// file that "signature-public-key-file" names.

#ifndef LAUNCHER_SIGNATURE_KEY_HPP
#define LAUNCHER_SIGNATURE_KEY_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace job_launcher {

const std::string& builtinSignaturePublicKey();

// The key of `file`, or the built-in one for an empty path. A file that cannot be read or
// does not hold an RSA public key is an error naming the setting and the file.
core::Error loadSignaturePublicKey(const std::string& file, std::string* pKey);

}  // namespace job_launcher

#endif  // LAUNCHER_SIGNATURE_KEY_HPP
