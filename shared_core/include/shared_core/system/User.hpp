// One local account as the password database describes it.

#ifndef SHARED_CORE_SYSTEM_USER_HPP
#define SHARED_CORE_SYSTEM_USER_HPP

#include <sys/types.h>

#include <memory>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::system {

// The numeric user id.
using UidType = uid_t;

// A local account held by value: copies never share their body. Besides real accounts there
// are two special values told apart by the user name alone: the empty user (empty name) and
// the all-users marker (name "*"), which stands for every user.
class User {
 public:
  // The empty user. The all-users marker is only ever asked for explicitly, with User(false).
  User();
  // True gives the empty user, false the all-users marker "*".
  explicit User(bool isEmpty);
  User(const User& other);
  User(User&& other) noexcept;
  User& operator=(const User& other);
  User& operator=(User&& other) noexcept;
  ~User();

  UidType getUserId() const;
  gid_t getGroupId() const;
  const std::string& getUsername() const;
  const std::string& getFullName() const;
  const FilePath& getHomePath() const;
  const std::string& getShell() const;

  bool isEmpty() const;
  bool isAllUsers() const;
  // Neither the empty user nor the all-users marker.
  bool exists() const;

  // Empty users equal each other, all-users markers equal each other, and real accounts are
  // equal when their user ids are.
  bool operator==(const User& other) const;
  bool operator!=(const User& other) const { return !(*this == other); }

  // Password database lookups. On failure `user` is left as it was and the error carries
  // "description" and "user-value" (the name, or the id in decimal).
  static Error getUserByName(const std::string& username, User* user);
  static Error getUserById(UidType userId, User* user);
  // The account of the effective user id.
  static Error getCurrentUser(User* user);

  // The first of the "|"-separated environment variables that is set and names an existing
  // path; otherwise the path in HOME (empty when HOME is unset).
  static FilePath getUserHomePath(const std::string& envOverride);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::system

#endif  // SHARED_CORE_SYSTEM_USER_HPP
