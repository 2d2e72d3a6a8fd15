#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>

namespace job_launcher::impls {

ResourceUtilizationStream::ResourceUtilizationStream(std::uint64_t requestId,
                                                     boost::asio::io_context& ioContext,
                                                     const DataCallback& onData)
    : ioContext_(ioContext), onData_(onData) {
  requests_[requestId] = plugins::StreamSequence{requestId, 1};
}

void ResourceUtilizationStream::addRequestId(std::uint64_t requestId) {
  std::lock_guard<boost::mutex> guard(mutex_);
  requests_.try_emplace(requestId, plugins::StreamSequence{requestId, 1});
}

bool ResourceUtilizationStream::removeRequestId(std::uint64_t requestId) {
  std::lock_guard<boost::mutex> guard(mutex_);
  requests_.erase(requestId);
  if (!requests_.empty())
    return false;
  if (!stopped_) {
    stop();
    stopped_ = true;
  }
  return true;
}

bool ResourceUtilizationStream::hasRequestId(std::uint64_t requestId) {
  std::lock_guard<boost::mutex> guard(mutex_);
  return requests_.count(requestId) != 0;
}

void ResourceUtilizationStream::reportAccepted(std::uint64_t requestId) {
  std::vector<plugins::StreamSequence> sequences;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    auto it = requests_.find(requestId);
    if (it == requests_.end())
      return;
    sequences.push_back(it->second);
    ++it->second.seqId;
  }
  boost::asio::post(ioContext_, [callback = onData_, sequences = std::move(sequences)]() mutable {
    core::json::Object empty;
    callback(sequences, empty, false);
  });
}

void ResourceUtilizationStream::reportData(const core::json::Object& sample, bool complete) {
  std::vector<plugins::StreamSequence> sequences;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    for (auto& [id, sequence] : requests_) {
      sequences.push_back(sequence);
      ++sequence.seqId;
    }
  }
  // The task holds copies only (an Object copy is deep), so it still runs after the stream
  // has been freed and the caller may reuse its sample at once.
  boost::asio::post(ioContext_, [callback = onData_, sequences = std::move(sequences),
                                 object = core::json::Object(sample),
                                 complete]() mutable { callback(sequences, object, complete); });
}

}  // namespace job_launcher::impls
