#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace job_launcher::impls {

// The stream's callbacks in order: the I/O context has several threads, and two callbacks
// queued one after the other could otherwise be sent the other way round. Tasks queued on a
// strand keep it alive, so they still run after the stream has been freed.
struct ResourceUtilizationStream::Queue {
  explicit Queue(boost::asio::io_context& context) : strand(boost::asio::make_strand(context)) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
};

ResourceUtilizationStream::ResourceUtilizationStream(std::uint64_t requestId,
                                                     boost::asio::io_context& ioContext,
                                                     const DataCallback& onData)
    : ioContext_(ioContext), onData_(onData), queue_(std::make_shared<Queue>(ioContext)) {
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

void ResourceUtilizationStream::holdSamplesUntilAccepted() {
  std::lock_guard<boost::mutex> guard(mutex_);
  holding_ = true;
}

void ResourceUtilizationStream::reportAccepted(std::uint64_t requestId) {
  using Sample =
      std::pair<std::vector<plugins::StreamSequence>, std::pair<core::json::Object, bool>>;
  std::vector<Sample> samples;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    auto it = requests_.find(requestId);
    if (it == requests_.end())
      return;
    samples.push_back({{it->second}, {core::json::Object(), false}});
    ++it->second.seqId;
    if (holding_) {
      holding_ = false;
      // What the stream reported while it started follows its acceptance, numbered after it.
      for (auto& early : early_) {
        std::vector<plugins::StreamSequence> sequences;
        for (auto& [id, sequence] : requests_) {
          sequences.push_back(sequence);
          ++sequence.seqId;
        }
        samples.push_back({std::move(sequences), std::move(early)});
      }
      early_.clear();
    }
  }
  boost::asio::post(queue_->strand, [callback = onData_, samples = std::move(samples)]() mutable {
    for (auto& [sequences, sample] : samples)
      callback(sequences, sample.first, sample.second);
  });
}

void ResourceUtilizationStream::reportData(const core::json::Object& sample, bool complete) {
  std::vector<plugins::StreamSequence> sequences;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    if (holding_) {
      early_.emplace_back(core::json::Object(sample), complete);
      return;
    }
    for (auto& [id, sequence] : requests_) {
      sequences.push_back(sequence);
      ++sequence.seqId;
    }
  }
  // The task holds copies only (an Object copy is deep), so it still runs after the stream
  // has been freed and the caller may reuse its sample at once.
  boost::asio::post(queue_->strand, [callback = onData_, sequences = std::move(sequences),
                                     object = core::json::Object(sample), complete]() mutable {
    callback(sequences, object, complete);
  });
}

}  // namespace job_launcher::impls
