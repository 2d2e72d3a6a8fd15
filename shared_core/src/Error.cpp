#include <shared_core/Error.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/assert.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/SafeConvert.hpp>

namespace core {

// ---------------------------------------------------------------------------------------------
// ErrorLocation

namespace {

// A compiler cache with a base directory hands the compiler source paths relative to the build
// directory ("../../shared_core/src/Error.cpp"), and a cached object may predate the prefix map
// that would strip them; a location stays relative to the top of the tree either way.
const char* treeRelative(const char* file) {
  if (file == nullptr)
    return "";
  while (std::strncmp(file, "../", 3) == 0)
    file += 3;
  return file;
}

}  // namespace

ErrorLocation::ErrorLocation() = default;

ErrorLocation::ErrorLocation(const char* function, const char* file, std::int64_t line)
    : function_(function ? function : ""), file_(treeRelative(file)), line_(line) {}

ErrorLocation::ErrorLocation(ErrorLocation&& other) noexcept
    : function_(std::move(other.function_)), file_(std::move(other.file_)), line_(other.line_) {
  other.function_.clear();
  other.file_.clear();
  other.line_ = 0;
}

ErrorLocation& ErrorLocation::operator=(ErrorLocation&& other) noexcept {
  if (this != &other) {
    function_ = std::move(other.function_);
    file_ = std::move(other.file_);
    line_ = other.line_;
    other.function_.clear();
    other.file_.clear();
    other.line_ = 0;
  }
  return *this;
}

std::string ErrorLocation::asString() const {
  return function_ + " " + file_ + ":" + std::to_string(line_);
}

bool ErrorLocation::operator==(const ErrorLocation& other) const {
  return function_ == other.function_ && file_ == other.file_ && line_ == other.line_;
}

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location) {
  return os << location.asString();
}

ErrorLock::~ErrorLock() = default;

// ---------------------------------------------------------------------------------------------
// Error body

struct Error::Impl {
  Impl() = default;
  Impl(int code, std::string name, std::string message, const ErrorLocation& location)
      : code(code), name(std::move(name)), message(std::move(message)), location(location) {}

  // Clones everything but the reference count; the cause's body stays shared.
  Impl(const Impl& other)
      : code(other.code),
        name(other.name),
        message(other.message),
        properties(other.properties),
        cause(other.cause),
        location(other.location),
        expected(other.expected) {}

  std::atomic<long> refs{1};
  int code = 0;
  std::string name;
  std::string message;
  Properties properties;
  std::optional<Error> cause;
  ErrorLocation location;
  bool expected = false;
};

namespace {

void retain(Error::Impl* impl) {
  if (impl)
    impl->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(Error::Impl* impl) {
  if (impl && impl->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete impl;
}

std::string categoryMessage(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace

// A success has no body: creating, copying and testing one touch a null pointer only.
Error::Error() = default;

Error::Error(const std::string& name, int code, const ErrorLocation& location)
    : impl_(new Impl(code, name, std::string(), location)) {}

Error::Error(const std::string& name, int code, const Error& cause, const ErrorLocation& location)
    : impl_(new Impl(code, name, std::string(), location)) {
  impl_->cause = cause;
}

Error::Error(const std::string& name, int code, const std::string& message,
             const ErrorLocation& location)
    : impl_(new Impl(code, name, message, location)) {}

Error::Error(const std::string& name, int code, const std::string& message, const Error& cause,
             const ErrorLocation& location)
    : impl_(new Impl(code, name, message, location)) {
  impl_->cause = cause;
}

Error::Error(const boost::system::error_code& ec, const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), categoryMessage(ec), location) {}

Error::Error(const boost::system::error_code& ec, const std::string& message,
             const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), message, location) {}

Error::Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), categoryMessage(ec), cause, location) {}

Error::Error(const boost::system::error_code& ec, const std::string& message, const Error& cause,
             const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), message, cause, location) {}

Error::Error(const boost::system::error_condition& ec, const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), ec.message(), location) {}

Error::Error(const boost::system::error_condition& ec, const std::string& message,
             const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), message, location) {}

Error::Error(const boost::system::error_condition& ec, const Error& cause,
             const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), ec.message(), cause, location) {}

Error::Error(const boost::system::error_condition& ec, const std::string& message,
             const Error& cause, const ErrorLocation& location)
    : Error(ec.category().name(), ec.value(), message, cause, location) {}

Error::Error(const Error& other) noexcept : impl_(other.impl_) {
  retain(impl_);
}

Error::Error(Error&& other) noexcept : impl_(other.impl_) {
  other.impl_ = nullptr;
}

Error& Error::operator=(const Error& other) noexcept {
  if (impl_ != other.impl_) {
    retain(other.impl_);
    release(impl_);
    impl_ = other.impl_;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    release(impl_);
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

Error::~Error() {
  release(impl_);
}

const Error::Impl& Error::impl() const {
  // What every query of a success reads; never changed, never freed.
  static const Impl* const empty = new Impl();
  return impl_ ? *impl_ : *empty;
}

Error::Impl& Error::writableImpl() {
  if (!impl_) {
    impl_ = new Impl();
  } else if (impl_->refs.load(std::memory_order_acquire) != 1) {
    Impl* copy = new Impl(*impl_);
    release(impl_);
    impl_ = copy;
  }
  return *impl_;
}

// ---------------------------------------------------------------------------------------------
// Queries

bool Error::isError() const {
  return impl_ && impl_->code != 0;
}

bool Error::operator==(const Error& other) const {
  if (!isError())
    return !other.isError();
  return other.isError() && impl_->code == other.impl_->code && impl_->name == other.impl_->name;
}

bool Error::operator==(const boost::system::error_code& ec) const {
  if (!isError())
    return ec.value() == 0;
  return impl_->code == ec.value() && impl_->name == ec.category().name();
}

int Error::getCode() const {
  return impl().code;
}

const std::string& Error::getName() const {
  return impl().name;
}

const std::string& Error::getMessage() const {
  return impl().message;
}

const Error::Properties& Error::getProperties() const {
  return impl().properties;
}

std::string Error::getProperty(const std::string& name) const {
  for (const auto& [key, value] : impl().properties) {
    if (key == name)
      return value;
  }
  return std::string();
}

std::string Error::getMessageOrCategory() const {
  if (!impl().message.empty())
    return impl().message;
  std::string category = getProperty("category");
  if (!category.empty())
    return category;
  return impl().name;
}

std::string Error::getDescription() const {
  std::string description = getProperty("description");
  if (!description.empty())
    return description;
  return getMessageOrCategory();
}

const ErrorLocation& Error::getLocation() const {
  return impl().location;
}

bool Error::hasCause() const {
  return impl().cause.has_value();
}

const Error& Error::getCause() const {
  if (!impl().cause) {
    // Callers test hasCause first; a caller that did not is reported as a failed check and
    // still gets a success value rather than a crash.
    BOOST_ASSERT_MSG(impl().cause.has_value(), "getCause called on an error without a cause");
    static const Success* const noCause = new Success();
    return *noCause;
  }
  return *impl().cause;
}

bool Error::isExpected() const {
  return impl().expected;
}

std::string Error::getSummary() const {
  const Impl& body = impl();
  std::string summary =
      body.name + " error " + std::to_string(body.code) + " (" + body.message + ")";
  if (!body.properties.empty()) {
    summary += " [";
    bool first = true;
    for (const auto& [key, value] : body.properties) {
      if (!first)
        summary += ", ";
      first = false;
      summary += key + ": " + value;
    }
    summary += "]";
  }
  return summary;
}

std::string Error::asString() const {
  // Semicolons appear only before "OCCURRED AT" and each "CAUSED BY", so that readers can
  // split the text into summary, location and cause chain.
  std::string text = boost::algorithm::replace_all_copy(getSummary(), ";", " ");
  text += "; OCCURRED AT ";
  text += boost::algorithm::replace_all_copy(impl().location.asString(), ";", " ");
  if (impl().cause) {
    text += "; CAUSED BY: ";
    text += impl().cause->asString();
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << error.asString();
}

// ---------------------------------------------------------------------------------------------
// Changes

void Error::addProperty(const std::string& name, const std::string& value) {
  writableImpl().properties.emplace_back(name, value);
}

void Error::addOrUpdateProperty(const std::string& name, const std::string& value) {
  Impl& body = writableImpl();
  for (auto& property : body.properties) {
    if (property.first == name) {
      property.second = value;
      return;
    }
  }
  body.properties.emplace_back(name, value);
}

void Error::addOrUpdateProperty(const std::string& name, int value) {
  addOrUpdateProperty(name, safe_convert::numberToString(value));
}

void Error::setExpected() {
  writableImpl().expected = true;
}

Success::~Success() = default;

// ---------------------------------------------------------------------------------------------
// Factories

namespace {

Error withDescription(Error error, const std::string& description) {
  error.addProperty("description", description);
  return error;
}

boost::system::error_code systemCode(int code) {
  return boost::system::error_code(code, boost::system::system_category());
}

}  // namespace

Error systemError(int code, const ErrorLocation& location) {
  return Error(systemCode(code), location);
}

Error systemError(int code, const std::string& description, const ErrorLocation& location) {
  return withDescription(systemError(code, location), description);
}

Error systemError(int code, const Error& cause, const ErrorLocation& location) {
  return Error(systemCode(code), cause, location);
}

Error systemError(int code, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(systemError(code, cause, location), description);
}

Error systemError(const std::error_code& code, const ErrorLocation& location) {
  return Error(code.category().name(), code.value(), code.message(), location);
}

Error systemError(const std::error_code& code, const Error& cause, const ErrorLocation& location) {
  return Error(code.category().name(), code.value(), code.message(), cause, location);
}

Error systemError(const std::error_code& code, const std::string& description,
                  const ErrorLocation& location) {
  return withDescription(systemError(code, location), description);
}

Error systemError(const std::error_code& code, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(systemError(code, cause, location), description);
}

Error systemError(const std::system_error& e, const ErrorLocation& location) {
  return Error(e.code().category().name(), e.code().value(), e.what(), location);
}

Error systemError(const std::system_error& e, const Error& cause, const ErrorLocation& location) {
  return Error(e.code().category().name(), e.code().value(), e.what(), cause, location);
}

Error systemError(const std::system_error& e, const std::string& description,
                  const ErrorLocation& location) {
  return withDescription(systemError(e, location), description);
}

Error systemError(const std::system_error& e, const std::string& description, const Error& cause,
                  const ErrorLocation& location) {
  return withDescription(systemError(e, cause, location), description);
}

Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location) {
  return Error("system", code, call + ": " + message, location);
}

Error systemCallError(const std::string& call, int code, const ErrorLocation& location) {
  return systemCallError(call, code, systemErrorMessage(code), location);
}

Error unknownError(const std::string& message, const ErrorLocation& location) {
  return Error("UnknownError", 1, message, location);
}

Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location) {
  return Error("UnknownError", 1, message, cause, location);
}

std::string systemErrorMessage(int code) {
  return boost::system::system_category().message(code);
}

}  // namespace core
