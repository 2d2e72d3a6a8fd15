/*
 * Produces response bodies piece by piece, either straight from a file or deflated on the way.
 * ZlibCompressionStreamResponse pulls its input from a FileStreamResponse through the same
 * nextBuffer call that its own consumer uses. In both, initialize must succeed before nextBuffer
 * can yield file data, and a null buffer marks the end of the body.
 */
#include "StreamResponses.hpp"

#include <zlib.h>

#include <cstring>
#include <string>

#include <shared_core/Logger.hpp>

namespace core::http::detail {

namespace {

constexpr std::uint64_t kPaddedLength = 1024;

std::size_t pieceSize(std::streamsize bufferSize) {
  // A size of 0 or less would never make progress; one byte at a time still does.
  return bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 1;
}

}  // namespace

FileStreamResponse::FileStreamResponse(const FilePath& file, std::streamsize bufferSize,
                                       bool padding)
    : file_(file), bufferSize_(bufferSize), padding_(padding) {}

Error FileStreamResponse::initialize() {
  return file_.openForRead(stream_);
}

std::shared_ptr<StreamBuffer> FileStreamResponse::nextBuffer() {
  std::size_t size = pieceSize(bufferSize_);
  std::unique_ptr<char[]> data(new char[size]);
  std::size_t count = 0;
  // Tests the pointer, not the stream state: a read that hits the end leaves the stream failed,
  // and the next read then simply reports a count of 0.
  if (stream_) {
    try {
      stream_->read(data.get(), static_cast<std::streamsize>(size));
      count = static_cast<std::size_t>(stream_->gcount());
    } catch (const std::exception&) {
      // A read failure in the middle of the file ends the body like the end of the file.
      count = 0;
    }
  }
  if (count > 0) {
    bytesRead_ += count;
    return StreamBuffer::create(std::move(data), count);
  }
  data.reset();
  if (!padding_ || bytesRead_ >= kPaddedLength)
    return nullptr;
  // A 1000-byte file gets 24 more characters here; the next call finds bytesRead_ at 1024 and
  // returns null.
  std::size_t fill = static_cast<std::size_t>(kPaddedLength - bytesRead_);
  std::unique_ptr<char[]> zeros(new char[fill]);
  std::memset(zeros.get(), '0', fill);
  bytesRead_ += fill;
  return StreamBuffer::create(std::move(zeros), fill);
}

ZlibCompressionStreamResponse::ZlibCompressionStreamResponse(
    std::shared_ptr<FileStreamResponse> fileStream, std::streamsize bufferSize, int compressionType)
    : fileStream_(std::move(fileStream)),
      bufferSize_(bufferSize),
      compressionType_(compressionType) {}

Error ZlibCompressionStreamResponse::initialize() {
  Error error = fileStream_->initialize();
  if (error)
    return error;

  auto* state = new z_stream_s;
  std::memset(state, 0, sizeof(z_stream_s));
  // zlib takes 15 as the largest window with a zlib header, and 15 + 16 = 31 as the same window
  // with a gzip header and trailer.
  int windowBits = compressionType_ == kGzip ? 31 : 15;
  int rc = deflateInit2(state, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    delete state;
    return systemError(rc, "ZLib initialization error", ERROR_LOCATION);
  }
  // The deleter is attached only after deflateInit2 has succeeded, so deflateEnd does not run on a
  // stream that was never set up.
  zStream_.reset(state, [](z_stream_s* stream) {
    deflateEnd(stream);
    delete stream;
  });
  return Success();
}

std::shared_ptr<StreamBuffer> ZlibCompressionStreamResponse::nextBuffer() {
  if (finished_ || !zStream_)
    return nullptr;

  std::size_t size = pieceSize(bufferSize_);
  std::unique_ptr<char[]> output(new char[size]);
  z_stream_s* stream = zStream_.get();
  stream->next_out = reinterpret_cast<Bytef*>(output.get());
  stream->avail_out = static_cast<uInt>(size);
  int flush = Z_NO_FLUSH;

  // Loops until deflate emits something, because it may swallow several pieces before it writes.
  // With a small output buffer, finishing can take several calls of nextBuffer; each asks the file
  // stream again, gets null again and goes on with Z_FINISH.
  for (;;) {
    std::shared_ptr<StreamBuffer> input;
    if (pendingInput_) {
      // zlib's input still points into this piece.
      input = std::move(pendingInput_);
    } else if (flush != Z_FINISH) {
      input = fileStream_->nextBuffer();
      if (input) {
        stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input->data()));
        stream->avail_in = static_cast<uInt>(input->size());
      } else {
        stream->next_in = nullptr;
        stream->avail_in = 0;
        flush = Z_FINISH;
      }
    }

    int rc = deflate(stream, flush);
    if (rc == Z_STREAM_ERROR) {
      log::logErrorMessage(
          "Could not compress file " + fileStream_->file().getPath() + " - zlib stream error",
          ERROR_LOCATION);
      finished_ = true;
      return nullptr;
    }

    std::size_t produced = size - stream->avail_out;
    // Leftover input means that the output filled up first. Without this the piece could be freed
    // at the end of the iteration while next_in is still in use.
    if (stream->avail_in > 0)
      pendingInput_ = std::move(input);

    if (rc == Z_STREAM_END)
      finished_ = true;
    if (produced == 0) {
      if (finished_)
        return nullptr;
      continue;
    }
    return StreamBuffer::create(std::move(output), produced);
  }
}

}  // namespace core::http::detail
