// The stream responses behind Response::setStreamFile: a file read in pieces, and the same
// pieces compressed with zlib on the way.

#ifndef CORE_HTTP_STREAM_RESPONSES_HPP
#define CORE_HTTP_STREAM_RESPONSES_HPP

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>

#include <core/http/Response.hpp>
#include <shared_core/FilePath.hpp>

struct z_stream_s;

namespace core::http::detail {

class FileStreamResponse : public StreamResponse {
 public:
  // With `padding`, a file shorter than 1024 bytes is followed by '0' characters up to 1024.
  FileStreamResponse(const FilePath& file, std::streamsize bufferSize, bool padding);

  Error initialize() override;
  std::shared_ptr<StreamBuffer> nextBuffer() override;

  const FilePath& file() const { return file_; }

 private:
  FilePath file_;
  std::shared_ptr<std::istream> stream_;
  std::streamsize bufferSize_;
  bool padding_;
  std::uint64_t bytesRead_ = 0;
};

class ZlibCompressionStreamResponse : public StreamResponse {
 public:
  static constexpr int kGzip = 0;
  static constexpr int kDeflate = 1;

  ZlibCompressionStreamResponse(std::shared_ptr<FileStreamResponse> fileStream,
                                std::streamsize bufferSize, int compressionType);

  Error initialize() override;
  std::shared_ptr<StreamBuffer> nextBuffer() override;

 private:
  std::shared_ptr<FileStreamResponse> fileStream_;
  std::streamsize bufferSize_;
  int compressionType_;
  std::shared_ptr<z_stream_s> zStream_;
  std::shared_ptr<StreamBuffer> pendingInput_;
  bool finished_ = false;
};

}  // namespace core::http::detail

#endif  // CORE_HTTP_STREAM_RESPONSES_HPP
