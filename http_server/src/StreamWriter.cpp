/*
 * Sends a chunked response as a chain of asynchronous writes in which each completion starts the
 * next, so at most one is pending. write() sends the header block; writeNextStreamChunk() then
 * fetches a piece, sends it and is called again from its last completion, until the stream has no
 * more. Each completion asks handleError() first, which ends the chain on an error.
 */
#include "StreamWriter.hpp"

#include <cstdio>

#include <boost/asio/buffer.hpp>

#include <core/http/ConnectionEndError.hpp>

#include "HeaderBlock.hpp"

namespace core::http {

namespace {

// Both are sent with sizeof less one, to leave out the terminating zero: 2 and 5 bytes.
const char kChunkEnd[] = "\r\n";
const char kLastChunk[] = "0\r\n\r\n";

}  // namespace

StreamWriter::StreamWriter(std::shared_ptr<ISocketOperations> transport, const Response& response,
                           std::function<void()> onComplete,
                           std::function<void(const Error&)> onFailure)
    : transport_(std::move(transport)),
      onComplete_(std::move(onComplete)),
      onFailure_(std::move(onFailure)),
      response_(std::make_shared<Response>()) {
  response_->assign(response);
}

void StreamWriter::write() {
  auto self = shared_from_this();
  // Kept in a member because the write refers to these bytes without copying them.
  headerBlock_ = headerBlock(*response_);
  transport_->asyncWrite(boost::asio::const_buffer(headerBlock_.data(), headerBlock_.size()),
                         [self](const boost::system::error_code& ec, std::size_t) {
                           if (!self->handleError(ec))
                             self->writeNextStreamChunk();
                         });
}

void StreamWriter::writeNextStreamChunk() {
  auto self = shared_from_this();
  // Fetched only once the previous piece is written, so a slow client holds the stream back
  // instead of filling memory.
  std::shared_ptr<StreamBuffer> piece = response_->streamResponse()->nextBuffer();
  if (!piece) {
    transport_->asyncWrite(boost::asio::const_buffer(kLastChunk, sizeof(kLastChunk) - 1),
                           [self](const boost::system::error_code& ec, std::size_t) {
                             if (!self->handleError(ec))
                               self->onComplete_();
                           });
    return;
  }

  char text[32];
  // The size is in hexadecimal, as chunked encoding wants it: a piece of 4096 bytes gives
  // "1000\r\n".
  int length = std::snprintf(text, sizeof(text), "%zx\r\n", piece->size());
  auto sizeLine = std::make_shared<std::string>(text, static_cast<std::size_t>(length));
  // The handler holds the size line and the piece, as both must outlive the writes that refer to
  // them.
  transport_->asyncWrite(boost::asio::const_buffer(sizeLine->data(), sizeLine->size()),
                         [self, sizeLine, piece](const boost::system::error_code& ec, std::size_t) {
                           if (self->handleError(ec))
                             return;
                           self->transport_->asyncWrite(
                               boost::asio::const_buffer(piece->data(), piece->size()),
                               [self, piece](const boost::system::error_code& ec, std::size_t) {
                                 if (self->handleError(ec))
                                   return;
                                 self->transport_->asyncWrite(
                                     boost::asio::const_buffer(kChunkEnd, sizeof(kChunkEnd) - 1),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                       if (!self->handleError(ec))
                                         self->writeNextStreamChunk();
                                     });
                               });
                         });
}

bool StreamWriter::handleError(const boost::system::error_code& ec) {
  if (!ec)
    return false;
  Error error(ec, ERROR_LOCATION);
  // A peer that went away is an ordinary end, not a failure to report.
  if (isConnectionEndError(error))
    onComplete_();
  else
    onFailure_(error);
  return true;
}

}  // namespace core::http
