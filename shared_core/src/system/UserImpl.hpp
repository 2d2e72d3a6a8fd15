// The body of core::system::User and the password-database fill, shared with the tests so
// that they can hand in their own lookup function.

#ifndef SHARED_CORE_SYSTEM_USER_IMPL_HPP
#define SHARED_CORE_SYSTEM_USER_IMPL_HPP

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

namespace core::system {

struct User::Impl {
  // The shape of getpwnam_r (T = const char*) and getpwuid_r (T = uid_t).
  template <typename T>
  using GetPasswdFunc = std::function<int(T, struct passwd*, char*, std::size_t, struct passwd**)>;

  // The database may report ERANGE for ever; this bounds both memory and attempts.
  static constexpr long kMaxBufferSize = 65536;
  static constexpr long kMinBufferSize = 4096;

  template <typename T>
  Error populateUser(const GetPasswdFunc<T>& getPasswd, T key);

  UidType userId = static_cast<UidType>(-1);
  gid_t groupId = static_cast<gid_t>(-1);
  std::string username;
  std::string fullName;
  FilePath homeDirectory;
  std::string shell;
};

namespace user_detail {

inline std::string keyText(const char* key) {
  return key == nullptr ? std::string() : std::string(key);
}

inline std::string keyText(uid_t key) {
  return safe_convert::numberToString(key);
}

inline Error lookupError(int code, const std::string& description, const std::string& key,
                         const ErrorLocation& location) {
  Error error = systemError(code, description, location);
  error.addProperty("user-value", key);
  return error;
}

}  // namespace user_detail

template <typename T>
Error User::Impl::populateUser(const GetPasswdFunc<T>& getPasswd, T key) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < kMinBufferSize)
    size = kMinBufferSize;

  for (;;) {
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    int result = getPasswd(key, &entry, buffer.data(), buffer.size(), &found);

    // A filled result is a success whatever number came back with it.
    if (found != nullptr) {
      userId = found->pw_uid;
      groupId = found->pw_gid;
      username = found->pw_name != nullptr ? found->pw_name : "";
      homeDirectory = FilePath(found->pw_dir);
      shell = found->pw_shell != nullptr ? found->pw_shell : "";
      fullName.clear();
      if (found->pw_gecos != nullptr) {
        // Only the first comma-separated field of the comment is the person's name.
        std::string gecos = found->pw_gecos;
        fullName = gecos.substr(0, gecos.find(','));
      }
      return Success();
    }

    if (result == ERANGE) {
      size *= 2;
      if (size > kMaxBufferSize) {
        return user_detail::lookupError(ERANGE, "Password entry too large for max buffer size",
                                        user_detail::keyText(key), ERROR_LOCATION);
      }
      continue;
    }
    if (result != 0) {
      return user_detail::lookupError(result, "Failed password entry database lookup for user",
                                      user_detail::keyText(key), ERROR_LOCATION);
    }
    return user_detail::lookupError(ENOENT, "User not found.", user_detail::keyText(key),
                                    ERROR_LOCATION);
  }
}

}  // namespace core::system

#endif  // SHARED_CORE_SYSTEM_USER_IMPL_HPP
