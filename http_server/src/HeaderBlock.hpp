// The header block of a message as one string. Header pieces are tiny; sent as separate
// buffers they would cost a TLS record each, so the block is joined once and only the body
// goes out from where it lies.

#ifndef HTTP_SERVER_HEADER_BLOCK_HPP
#define HTTP_SERVER_HEADER_BLOCK_HPP

#include <cstddef>
#include <string>

#include <core/http/Message.hpp>

namespace core::http {

// The first `count` pieces of `pieces`, joined.
inline std::string joinPieces(const BufferList& pieces, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i)
    size += pieces[i].size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < count; ++i)
    text.append(pieces[i].data(), pieces[i].size());
  return text;
}

inline std::string headerBlock(Message& message) {
  BufferList pieces = message.headerBuffers(Header());
  return joinPieces(pieces, pieces.size());
}

}  // namespace core::http

#endif  // HTTP_SERVER_HEADER_BLOCK_HPP
