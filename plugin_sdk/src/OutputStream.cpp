#include <plugin_sdk/OutputStream.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <boost/thread/exceptions.hpp>

#include <exception>
#include <mutex>

namespace job_launcher::impls {

OutputStream::OutputStream(const DataCallback& onData, const ErrorCallback& onError)
    : onData_(onData), onError_(onError) {}

std::uint64_t OutputStream::getNextSeqId() {
  return sequence_.fetch_add(1);
}

void OutputStream::reportOutput(int type, const std::string& output) {
  core::json::Object chunk;
  switch (type) {
    case StandardOutput:
      chunk.insert("outputType", "stdout");
      break;
    case StandardError:
      chunk.insert("outputType", "stderr");
      break;
    case Mixed:
      chunk.insert("outputType", "mixed");
      break;
    default:
      break;
  }
  chunk.insert("output", output);
  chunk.insert("seqId", static_cast<std::uint64_t>(getNextSeqId()));
  onData_(chunk, false);
}

void OutputStream::reportComplete() {
  core::json::Object chunk;
  chunk.insert("seqId", static_cast<std::uint64_t>(getNextSeqId()));
  onData_(chunk, true);
}

bool OutputStream::removeRequestId(std::uint64_t /*requestId*/) {
  try {
    std::lock_guard<boost::mutex> guard(mutex_);
    if (!stopped_) {
      stop();
      stopped_ = true;
    }
  } catch (const boost::thread_resource_error&) {
    core::log::logError(core::Error("thread", 1, "Thread resource error", ERROR_LOCATION),
                        ERROR_LOCATION);
  } catch (...) {
    core::log::logCurrentException(ERROR_LOCATION);
  }
  return true;
}

}  // namespace job_launcher::impls
