#include <plugin_sdk/OutputStream.hpp>

#include "RunGuarded.hpp"

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

#include <boost/thread/exceptions.hpp>

#include <exception>
#include <mutex>

namespace job_launcher::impls {

OutputStream::OutputStream(const DataCallback& onData, const ErrorCallback& onError)
    : onData_(onData), onError_(onError) {}

std::uint64_t OutputStream::getNextSeqId() {
  return sequence_.fetch_add(1);
}

namespace {

std::size_t heldIndex(int type) {
  return type >= StandardOutput && type <= Mixed ? static_cast<std::size_t>(type) : 3;
}

}  // namespace

void OutputStream::reportOutput(int type, const std::string& output) {
  // Readers hand on what they read, so a character may be split between two reports.
  std::string joined;
  std::size_t tail = 0;
  {
    std::lock_guard<std::mutex> guard(heldMutex_);
    std::string& held = held_[heldIndex(type)];
    if (!held.empty()) {
      joined = std::move(held) + output;
      held.clear();
    }
    const std::string& text = joined.empty() ? output : joined;
    tail = core::string_utils::incompleteUtf8TailLength(text);
    if (tail > 0)
      held.assign(text, text.size() - tail, tail);
  }
  const std::string& text = joined.empty() ? output : joined;
  if (tail > 0 && tail == text.size())
    return;
  const std::string_view send(text.data(), text.size() - tail);
  if (core::string_utils::findInvalidUtf8(send) != std::string_view::npos)
    sendOutput(type, core::string_utils::toValidUtf8(send));
  else if (tail > 0)
    sendOutput(type, std::string(send));
  else
    sendOutput(type, text);  // the usual case: valid as it is, not copied
}

void OutputStream::sendOutput(int type, const std::string& output) {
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
  // What was held back never got its remaining bytes.
  std::array<std::string, 4> held;
  {
    std::lock_guard<std::mutex> guard(heldMutex_);
    held.swap(held_);
  }
  for (std::size_t index = 0; index < held.size(); ++index) {
    if (!held[index].empty())
      sendOutput(index < 3 ? static_cast<int>(index) : -1,
                 core::string_utils::toValidUtf8(held[index]));
  }
  core::json::Object chunk;
  chunk.insert("seqId", static_cast<std::uint64_t>(getNextSeqId()));
  onData_(chunk, true);
}

void OutputStream::reportAccepted() {
  core::json::Object chunk;
  chunk.insert("seqId", static_cast<std::uint64_t>(getNextSeqId()));
  onData_(chunk, false);
}

void OutputStream::pause(bool paused, int seqId) {
  runGuarded(ERROR_LOCATION, [&] {
    std::lock_guard<std::mutex> guard(pauseMutex_);
    if (seqId <= pauseSeqId_)
      return;
    pauseSeqId_ = seqId;
    if (paused == paused_)
      return;
    paused_ = paused;
    pauseSource(paused);
  });
}

void OutputStream::setResponseBacklog(std::shared_ptr<ResponseBacklog> backlog) {
  backlog_ = std::move(backlog);
}

void OutputStream::pauseSource(bool /*paused*/) {}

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
