// The secure key shared by the launcher and the plugins for signing cookies and tokens: from
// an environment variable, or from a key file that is created with a fresh random key the
// first time it is needed, so that every later start and every process following the same
// lookup rules share one key. A key is never logged; logs show only its key hash (the CRC-32
// of the key as eight upper-case hex digits).
//
// Keys are used exactly as found: a line feed at the end of a key file is part of the key.
// Out-pointers must be valid.

#ifndef CORE_SECURE_KEY_FILE_HPP
#define CORE_SECURE_KEY_FILE_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::key_file {

// True, with the key and its hash set, when the variable holds a non-empty value; false
// leaves both untouched.
bool readSecureKeyEnv(const std::string& variable, std::string* pKey, std::string* pKeyHash);

// Stores `key` as the key file (mode 0600, parents created), in place.
Error writeSecureKeyFile(const std::string& key, const FilePath& keyFile);

// Reads the key file, or creates it with a generated key (32 lower-case hex digits) when it
// is missing. An existing empty file is an error and is left as it is.
Error readSecureKeyFile(const FilePath& keyFile, std::string* pKey, std::string* pKeyHash,
                        std::string* pKeyFileUsed);
Error readSecureKeyFile(const FilePath& keyFile, std::string* pKey);

// The same for the key file called `fileName`: the system configuration location, else
// "/var/lib/vexmoor-server"; a process without root privilege that cannot read that file
// uses (or creates) its own key in its cache directory instead.
Error readSecureKeyFile(const std::string& fileName, std::string* pKey, std::string* pKeyHash,
                        std::string* pKeyFileUsed);
Error readSecureKeyFile(const std::string& fileName, std::string* pKey);

// The system location of the key file called `fileName`, whether or not it exists.
FilePath secureKeyFilePath(const std::string& fileName);

}  // namespace core::key_file

#endif  // CORE_SECURE_KEY_FILE_HPP
