// The Slurm output stream with its chunks fed in by the test instead of by `tail`, and a record
// of what it delivers.

#ifndef SLURM_PLUGIN_TESTS_FED_OUTPUT_STREAM_HPP
#define SLURM_PLUGIN_TESTS_FED_OUTPUT_STREAM_HPP

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <shared_core/json/Json.hpp>

#include <slurm_plugin/SlurmFileOutputStream.hpp>

namespace job_launcher::impls::slurm::test {

class FedStream : public SlurmFileOutputStream {
 public:
  using SlurmFileOutputStream::emitOutput;
  using SlurmFileOutputStream::SlurmFileOutputStream;
};

// What one stream delivered.
struct Delivered {
  std::mutex mutex;
  std::map<std::string, std::string> texts;
  std::size_t completions = 0;
  std::size_t emptyChunks = 0;

  OutputStream::DataCallback callback() {
    return [this](core::json::Object& chunk, bool complete) {
      std::lock_guard<std::mutex> lock(mutex);
      if (complete) {
        ++completions;
        return;
      }
      const std::string output = chunk["output"].getString();
      emptyChunks += output.empty();
      texts[chunk["outputType"].getString()] += output;
    };
  }
  std::size_t completed() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions;
  }
};

}  // namespace job_launcher::impls::slurm::test

#endif  // SLURM_PLUGIN_TESTS_FED_OUTPUT_STREAM_HPP
