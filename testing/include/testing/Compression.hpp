// Decompression for the tests of compressed bodies: zlib in memory, and the gunzip program
// on a real file as an outside check.

#ifndef TESTING_COMPRESSION_HPP
#define TESTING_COMPRESSION_HPP

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <testing/ChildProcess.hpp>

namespace test_support {

// A Qt WebKit user agent: the server pads HTML pages it sends to such a browser.
inline constexpr char kQtWebKit[] =
    "Mozilla/5.0 AppleWebKit/538.1 (KHTML, like Gecko) Qt/5.15 Safari/538.1";

// Inflates a gzip or zlib stream (the header tells which), or with `windowBits` -15 raw
// DEFLATE data without header; throws unless the stream is complete and nothing follows it.
inline std::string inflateAll(const std::string& compressed, int windowBits = 15 + 32) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (inflateInit2(&stream, windowBits) != Z_OK)
    throw std::runtime_error("inflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string output;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = inflate(&stream, Z_NO_FLUSH);
    output.append(buffer, sizeof(buffer) - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0)
      break;
  }
  bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete)
    throw std::runtime_error("incomplete or corrupt compressed stream");
  return output;
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// Runs `gunzip -c` on `compressed` written to `path`; the status is 0 only for valid gzip.
inline core::testing::ShellResult gunzipFile(const std::string& path,
                                             const std::string& compressed) {
  writeFile(path, compressed);
  return core::testing::runShell("gunzip -c '" + path + "'");
}

}  // namespace test_support

#endif  // TESTING_COMPRESSION_HPP
