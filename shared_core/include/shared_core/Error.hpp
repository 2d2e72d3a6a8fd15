// The error value that nearly every operation returns.

#ifndef SHARED_CORE_ERROR_HPP
#define SHARED_CORE_ERROR_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/current_function.hpp>

namespace boost::system {
class error_code;
class error_condition;
}  // namespace boost::system

namespace core {

class FilePath;

namespace json {
class Object;
}

// Where an error or a log message arose: function, source file (relative to the top of the
// source tree) and line.
class ErrorLocation {
 public:
  ErrorLocation();
  ErrorLocation(const char* function, const char* file, std::int64_t line);
  ErrorLocation(const ErrorLocation& other) = default;
  ErrorLocation(ErrorLocation&& other) noexcept;
  ErrorLocation& operator=(const ErrorLocation& other) = default;
  ErrorLocation& operator=(ErrorLocation&& other) noexcept;
  ~ErrorLocation() = default;

  const std::string& getFunction() const { return function_; }
  const std::string& getFile() const { return file_; }
  std::int64_t getLine() const { return line_; }

  // A location counts as present when its line is greater than 0.
  bool hasLocation() const { return line_ > 0; }

  // "function file:line"; the empty location gives " :0".
  std::string asString() const;

  bool operator==(const ErrorLocation& other) const;

 private:
  std::string function_;
  std::string file_;
  std::int64_t line_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location);

// Base that only core::Error derives from directly.
class ErrorLock {
 public:
  virtual ~ErrorLock();
};

// A success or an error with code, name, message, ordered properties, an optional cause,
// a location and an expected mark. Copies share one reference-counted body, which is
// cloned only when a copy that shares it is changed.
// A returned error cannot be dropped silently: a caller that has nothing to do with it drops
// it through core::ignore with the reason that is safe.
class [[nodiscard]] Error : public virtual ErrorLock {
 public:
  using Property = std::pair<std::string, std::string>;
  using Properties = std::vector<Property>;

  Error();
  Error(const std::string& name, int code, const ErrorLocation& location);
  Error(const std::string& name, int code, const Error& cause, const ErrorLocation& location);
  Error(const std::string& name, int code, const std::string& message,
        const ErrorLocation& location);
  Error(const std::string& name, int code, const std::string& message, const Error& cause,
        const ErrorLocation& location);

  // From Boost.System codes and conditions: name = category name, code = value,
  // message = the code's text unless one is given.
  Error(const boost::system::error_code& ec, const ErrorLocation& location);
  Error(const boost::system::error_code& ec, const std::string& message,
        const ErrorLocation& location);
  Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location);
  Error(const boost::system::error_code& ec, const std::string& message, const Error& cause,
        const ErrorLocation& location);
  Error(const boost::system::error_condition& ec, const ErrorLocation& location);
  Error(const boost::system::error_condition& ec, const std::string& message,
        const ErrorLocation& location);
  Error(const boost::system::error_condition& ec, const Error& cause,
        const ErrorLocation& location);
  Error(const boost::system::error_condition& ec, const std::string& message, const Error& cause,
        const ErrorLocation& location);

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error() override;

  bool isError() const;
  explicit operator bool() const { return isError(); }
  bool operator!() const { return !isError(); }

  bool operator==(const Error& other) const;
  bool operator!=(const Error& other) const { return !(*this == other); }
  bool operator==(const boost::system::error_code& ec) const;
  bool operator!=(const boost::system::error_code& ec) const { return !(*this == ec); }

  int getCode() const;
  const std::string& getName() const;
  const std::string& getMessage() const;
  const Properties& getProperties() const;
  std::string getProperty(const std::string& name) const;
  std::string getMessageOrCategory() const;
  std::string getDescription() const;
  const ErrorLocation& getLocation() const;
  bool hasCause() const;
  const Error& getCause() const;
  bool isExpected() const;

  std::string getSummary() const;
  std::string asString() const;

  // Writes code, name, message, properties, cause, location and expected into `object`.
  void toJson(json::Object& object) const;

  void addProperty(const std::string& name, const std::string& value);
  void addProperty(const std::string& name, const FilePath& value);
  void addOrUpdateProperty(const std::string& name, const std::string& value);
  void addOrUpdateProperty(const std::string& name, const FilePath& value);
  void addOrUpdateProperty(const std::string& name, int value);
  void setExpected();

  struct Impl;

 private:
  const Impl& impl() const;
  Impl& writableImpl();

  // Null for a success; a body is made only when something is set.
  Impl* impl_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

// The value operations return when they succeed.
class Success : public Error {
 public:
  Success() = default;
  ~Success() override;
};

// Errors from errno values. The message is the C library's text for the code.
Error systemError(int code, const ErrorLocation& location);
Error systemError(int code, const std::string& description, const ErrorLocation& location);
Error systemError(int code, const Error& cause, const ErrorLocation& location);
Error systemError(int code, const std::string& description, const Error& cause,
                  const ErrorLocation& location);

// Errors from the standard library's codes and system-error exceptions.
Error systemError(const std::error_code& code, const ErrorLocation& location);
Error systemError(const std::error_code& code, const Error& cause, const ErrorLocation& location);
Error systemError(const std::error_code& code, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::error_code& code, const std::string& description, const Error& cause,
                  const ErrorLocation& location);
Error systemError(const std::system_error& e, const ErrorLocation& location);
Error systemError(const std::system_error& e, const Error& cause, const ErrorLocation& location);
Error systemError(const std::system_error& e, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::system_error& e, const std::string& description, const Error& cause,
                  const ErrorLocation& location);

// A failed system call: message "<call>: <message>", name "system".
Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location);
Error systemCallError(const std::string& call, int code, const ErrorLocation& location);

Error unknownError(const std::string& message, const ErrorLocation& location);
Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location);

// The C library's text for an errno value.
std::string systemErrorMessage(int code);

// Drops a value on purpose: an error, a result, a return code. A result dropped on purpose
// goes through here with the reason it is safe to drop, so that the reason reads at the call
// and every such drop is found by one search:
//   core::ignore(folder.remove(), "the folder may already be gone; the next start removes it");
// The reason is a non-empty string literal; it is not kept, and the call costs nothing.
// `(void)` stays only for names that are deliberately unused (parameters, variables,
// structured bindings), never for a call's result.
template <typename T, std::size_t N>
constexpr void ignore(T&& /*value*/, const char (&/*reason*/)[N]) noexcept {
  static_assert(N > 1, "core::ignore takes the reason the value is safe to drop");
}

}  // namespace core

// The location of the code that uses it.
#define ERROR_LOCATION ::core::ErrorLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

#endif  // SHARED_CORE_ERROR_HPP
