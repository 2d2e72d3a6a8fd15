#include <core/system/ChildProcess.hpp>

#include <sys/wait.h>

#include <cerrno>

#include <boost/thread/thread.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/Thread.hpp>
#include <core/system/PosixCall.hpp>

#include "ChildProcessImpl.hpp"

namespace core::system {

struct SyncChildProcess::Readers {
  boost::thread stdoutReader;
  boost::thread stderrReader;
};

SyncChildProcess::SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty()) {
    log::logErrorMessage("stdOutFile/stdErrFile options cannot be used with runProgram",
                         ERROR_LOCATION);
  }
  init(exe, args, options);
}

SyncChildProcess::SyncChildProcess(const std::string& command, const ProcessOptions& options) {
  init(command, options);
}

SyncChildProcess::~SyncChildProcess() = default;

Error SyncChildProcess::run(const std::string& input, ProcessResult* pResult) {
  if (options().pseudoterminal)
    return systemError(EOPNOTSUPP, ERROR_LOCATION);

  Error error = ChildProcess::run();
  if (error)
    return error;

  // Both readers run before the input is written: a child that answers while it still reads
  // (cat) would otherwise fill its output pipe while we block writing its input.
  Readers readers;
  if (pResult != nullptr)
    startReaders(pResult, &readers);

  // The child's stdin is closed also after an empty input, so a child that reads it sees
  // end of input instead of waiting for ever.
  Error result = writeToStdin(input, true);
  if (result) {
    Error terminateError = terminate();
    if (terminateError)
      log::logError(terminateError, ERROR_LOCATION);
  }

  if (pResult == nullptr)
    return result;

  Error waitError = finishWait(pResult, &readers);
  if (waitError) {
    if (!result)
      result = waitError;
    else
      log::logError(waitError, ERROR_LOCATION);
  }
  return result;
}

Error SyncChildProcess::waitForExit(ProcessResult* pResult) {
  Readers readers;
  startReaders(pResult, &readers);
  return finishWait(pResult, &readers);
}

void SyncChildProcess::startReaders(ProcessResult* pResult, Readers* pReaders) {
  pReaders->stdoutReader = thread::run([this, pResult]() {
    Error error = readAllStdout(&pResult->stdoutText);
    if (error)
      log::logError(error, ERROR_LOCATION);
  });
  pReaders->stderrReader = thread::run([this, pResult]() {
    Error error = readAllStderr(&pResult->stderrText);
    if (error)
      log::logError(error, ERROR_LOCATION);
  });
}

Error SyncChildProcess::finishWait(ProcessResult* pResult, Readers* pReaders) {
  int status = 0;
  const pid_t pid = impl().pid;
  Error waitError =
      posixCall([&]() { return static_cast<int>(::waitpid(pid, &status, 0)); }, ERROR_LOCATION);

  // The readers end when every holder of the write ends (the child and any descendant that
  // inherited them) has closed them.
  for (boost::thread* reader : {&pReaders->stdoutReader, &pReaders->stderrReader}) {
    try {
      if (reader->joinable())
        reader->join();
    } catch (...) {
      log::logCurrentException(ERROR_LOCATION);
    }
  }

  impl().pid = -1;
  impl().closeAllDescriptors(ERROR_LOCATION);

  if (!waitError) {
    pResult->exitCode = exitCodeFromStatus(status);
    pResult->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return Success();
  }
  pResult->exitCode = -1;
  if (waitError.getCode() == ECHILD)
    return Success();
  return waitError;
}

Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult) {
  SyncChildProcess child(executable, args, options);
  return child.run(input, pResult);
}

Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const ProcessOptions& options, ProcessResult* pResult) {
  return runProgram(executable, args, std::string(), options, pResult);
}

Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult) {
  SyncChildProcess child(command, options);
  return child.run(input, pResult);
}

Error runCommand(const std::string& command, const ProcessOptions& options,
                 ProcessResult* pResult) {
  return runCommand(command, std::string(), options, pResult);
}

}  // namespace core::system
