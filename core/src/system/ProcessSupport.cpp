#include <core/system/ProcessSupport.hpp>

#include <cerrno>
#include <cstring>

namespace core::system {

ProcessArgs::ProcessArgs(const std::vector<std::string>& args) {
  argCount_ = args.size();
  args_ = new char*[argCount_ + 1];
  for (std::size_t i = 0; i < args.size(); ++i) {
    args_[i] = new char[args[i].size() + 1];
    std::memcpy(args_[i], args[i].c_str(), args[i].size() + 1);
  }
  args_[argCount_] = nullptr;
}

ProcessArgs::~ProcessArgs() {
  if (args_ == nullptr)
    return;
  for (std::uint64_t i = 0; i < argCount_; ++i)
    delete[] args_[i];
  delete[] args_;
}

Error retrySystemCall(const std::function<std::int64_t()>& call, const ErrorLocation& location,
                      std::int64_t* pResult) {
  if (!call)
    throw std::bad_function_call();
  for (;;) {
    const std::int64_t result = call();
    if (result != -1) {
      if (pResult != nullptr)
        *pResult = result;
      return Success();
    }
    const int savedErrno = errno;
    if (savedErrno == EINTR)
      continue;
    if (pResult != nullptr)
      *pResult = -1;
    return systemError(savedErrno, location);
  }
}

Error retrySystemCall(const std::function<int()>& call, const ErrorLocation& location,
                      int* pResult) {
  if (!call)
    throw std::bad_function_call();
  std::int64_t result = 0;
  Error error = retrySystemCall([&call]() -> std::int64_t { return call(); }, location, &result);
  if (pResult != nullptr)
    *pResult = static_cast<int>(result);
  return error;
}

}  // namespace core::system
