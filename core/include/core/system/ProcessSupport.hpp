// Building blocks shared by the process functions: an owned exec argument vector and a
// system call repeated while it is interrupted.

#ifndef CORE_SYSTEM_PROCESS_SUPPORT_HPP
#define CORE_SYSTEM_PROCESS_SUPPORT_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace core::system {

// Owned copies of strings as a null-terminated array, ready for execv/execve as the
// argument vector or the environment block. A count of 0 tells the caller to exec without
// an explicit environment.
class ProcessArgs {
 public:
  explicit ProcessArgs(const std::vector<std::string>& args);
  virtual ~ProcessArgs();

  ProcessArgs(const ProcessArgs&) = delete;
  ProcessArgs& operator=(const ProcessArgs&) = delete;

  char* const* args() const { return args_; }
  std::uint64_t argCount() const { return argCount_; }

 private:
  std::uint64_t argCount_ = 0;
  char** args_ = nullptr;
};

// Calls `call` again while it returns -1 with EINTR. Any other result is stored in
// `pResult` (when given) and is success; -1 with another errno stores -1 and returns that
// errno's system error with `location`. An empty callable throws std::bad_function_call.
Error retrySystemCall(const std::function<std::int64_t()>& call, const ErrorLocation& location,
                      std::int64_t* pResult = nullptr);

// The same for calls with an int result.
Error retrySystemCall(const std::function<int()>& call, const ErrorLocation& location,
                      int* pResult);

}  // namespace core::system

#endif  // CORE_SYSTEM_PROCESS_SUPPORT_HPP
