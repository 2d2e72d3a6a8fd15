// The user record and its password database lookups.

#include <shared_core/system/User.hpp>

#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include <shared_core/system/Environment.hpp>

#include "system/UserImpl.hpp"

namespace core::system {

namespace {

// What accessors read through when the body was moved away.
const User::Impl& emptyBody() {
  // Built on first use and deliberately not deleted, so references handed out by the accessors
  // stay valid even while other static objects are being destroyed.
  static const auto* body = new User::Impl();
  return *body;
}

// The returned reference points either into the user's own body or into the shared empty one, so
// it must not outlive an assignment to that user or its destruction.
const User::Impl& bodyOf(const std::unique_ptr<User::Impl>& impl) {
  return impl ? *impl : emptyBody();
}

}  // namespace

User::User() : User(true) {}

User::User(bool isEmpty) : impl_(std::make_unique<Impl>()) {
  if (!isEmpty)
    // Not = "*": GCC 12 warns falsely (-Wrestrict) on assigning that short literal here.
    impl_->username.assign(1, '*');
}

// Copying a moved-from user gives the copy its own empty body, whereas assigning from one leaves
// the target without a body. Both read the same through bodyOf.
User::User(const User& other)
    : impl_(std::make_unique<Impl>(other.impl_ ? *other.impl_ : emptyBody())) {}

User::User(User&& other) noexcept = default;

User& User::operator=(const User& other) {
  if (this == &other)
    return *this;
  if (!other.impl_) {
    impl_.reset();
  } else if (!impl_) {
    // The target was moved from and has no body to assign into, so it gets a new one.
    impl_ = std::make_unique<Impl>(*other.impl_);
  } else {
    *impl_ = *other.impl_;
  }
  return *this;
}

User& User::operator=(User&& other) noexcept = default;

User::~User() = default;

UidType User::getUserId() const {
  return bodyOf(impl_).userId;
}

gid_t User::getGroupId() const {
  return bodyOf(impl_).groupId;
}

const std::string& User::getUsername() const {
  return bodyOf(impl_).username;
}

const std::string& User::getFullName() const {
  return bodyOf(impl_).fullName;
}

const FilePath& User::getHomePath() const {
  return bodyOf(impl_).homeDirectory;
}

const std::string& User::getShell() const {
  return bodyOf(impl_).shell;
}

bool User::isEmpty() const {
  return getUsername().empty();
}

bool User::isAllUsers() const {
  return getUsername() == "*";
}

bool User::exists() const {
  return !isEmpty() && !isAllUsers();
}

// The special users are told apart by name first because both carry the id -1: comparing ids alone
// would make an empty user equal to "*".
bool User::operator==(const User& other) const {
  if (isEmpty() || other.isEmpty())
    return isEmpty() && other.isEmpty();
  if (isAllUsers() || other.isAllUsers())
    return isAllUsers() && other.isAllUsers();
  return getUserId() == other.getUserId();
}

Error User::getUserByName(const std::string& username, User* user) {
  User found(false);
  // The typed variable lets populateUser deduce its key type, which it could not do from the bare
  // function pointer.
  Impl::GetPasswdFunc<const char*> lookup = ::getpwnam_r;
  Error error = found.impl_->populateUser(lookup, username.c_str());
  // The caller's user is written only after a successful lookup. A null pointer turns the call
  // into an existence check.
  if (!error && user != nullptr)
    *user = found;
  return error;
}

Error User::getUserById(UidType userId, User* user) {
  User found(false);
  Impl::GetPasswdFunc<uid_t> lookup = ::getpwuid_r;
  Error error = found.impl_->populateUser(lookup, userId);
  if (!error && user != nullptr)
    *user = found;
  return error;
}

Error User::getCurrentUser(User* user) {
  return getUserById(::geteuid(), user);
}

// With "A|B", A is tried first and B only if A is unset, empty or names a path that does not
// exist. The final HOME value is returned without that existence check.
FilePath User::getUserHomePath(const std::string& envOverride) {
  if (!envOverride.empty()) {
    std::istringstream names(envOverride);
    std::string name;
    while (std::getline(names, name, '|')) {
      std::string value = getenv(name);
      if (value.empty())
        continue;
      FilePath path(value);
      if (path.exists())
        return path;
    }
  }
  return FilePath(getenv("HOME"));
}

}  // namespace core::system
