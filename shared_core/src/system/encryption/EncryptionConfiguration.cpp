#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

#include <atomic>

namespace core::system::crypto {

namespace {

// Set at start-up before any encrypting thread exists and only read afterwards; atomics keep a
// late change well-defined all the same.
std::atomic<int> s_minimumVersion{0};
std::atomic<int> s_maximumVersion{0};

}  // namespace

int getMinimumEncryptionVersion() {
  return s_minimumVersion.load(std::memory_order_relaxed);
}

int getMaximumEncryptionVersion() {
  return s_maximumVersion.load(std::memory_order_relaxed);
}

void setMinimumEncryptionVersion(int version) {
  s_minimumVersion.store(version, std::memory_order_relaxed);
}

void setMaximumEncryptionVersion(int version) {
  s_maximumVersion.store(version, std::memory_order_relaxed);
}

}  // namespace core::system::crypto
