// The process-wide encryption version bounds: the oldest version decryption accepts and the
// version encryption writes. Both start at 0; they are set at start-up and only read later.

#ifndef SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_CONFIGURATION_HPP
#define SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_CONFIGURATION_HPP

namespace core::system::crypto {

int getMinimumEncryptionVersion();
int getMaximumEncryptionVersion();

// Any value is stored; a maximum other than 0, 1 or 2 makes every encryption fail.
void setMinimumEncryptionVersion(int version);
void setMaximumEncryptionVersion(int version);

}  // namespace core::system::crypto

#endif  // SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_CONFIGURATION_HPP
