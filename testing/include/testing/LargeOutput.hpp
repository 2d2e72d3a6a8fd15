// The output of a job that writes a lot, fast, and its check as it streams in: one line of text
// written again and again by `yes` and cut at a number of bytes by `head`, so that the job writes
// at the speed of the disk and the test knows every byte without keeping any.
//
// VX_LARGE_OUTPUT_MB chooses the size; the default keeps the cases quick under the sanitizers
// (the full case, 300 MB, is a long load).

#ifndef TESTING_LARGE_OUTPUT_HPP
#define TESTING_LARGE_OUTPUT_HPP

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace test_support {

class LargeOutput {
 public:
  // The size from VX_LARGE_OUTPUT_MB, else `defaultMegabytes`.
  static std::uint64_t bytesFromEnvironment(std::uint64_t defaultMegabytes) {
    const char* text = std::getenv("VX_LARGE_OUTPUT_MB");
    const std::uint64_t megabytes =
        text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : defaultMegabytes;
    return (megabytes == 0 ? defaultMegabytes : megabytes) * 1024 * 1024;
  }

  explicit LargeOutput(std::uint64_t bytes) : bytes_(bytes) {}

  // The shell command that writes it to standard output.
  std::string command() const {
    return "yes '" + kLine.substr(0, kLine.size() - 1) + "' | head -c " + std::to_string(bytes_);
  }
  std::uint64_t bytes() const { return bytes_; }

  // Checks the next piece of what was streamed: false once a byte differs from the output or
  // more came than it holds (the offset of the first difference is kept).
  bool append(const std::string& piece) {
    // A line's worth at a time: a byte at a time is slow under the sanitizers.
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t inLine = static_cast<std::size_t>(seen_ % kLine.size());
      const std::size_t count = std::min(piece.size() - at, kLine.size() - inLine);
      if (mismatch_ == kNone && piece.compare(at, count, kLine, inLine, count) != 0) {
        std::size_t i = 0;
        while (piece[at + i] == kLine[inLine + i])
          ++i;
        mismatch_ = seen_ + i;
      }
      seen_ += count;
      at += count;
    }
    if (mismatch_ == kNone && seen_ > bytes_)
      mismatch_ = bytes_;
    return mismatch_ == kNone;
  }

  std::uint64_t seen() const { return seen_; }
  // Every byte came, and nothing else.
  bool whole() const { return mismatch_ == kNone && seen_ == bytes_; }
  // The offset of the first byte that differed; the size when none did.
  std::uint64_t firstDifference() const { return mismatch_ == kNone ? seen_ : mismatch_; }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  inline static const std::string kLine =
      "the large output of one job, line after line: 0123456789\n";
  std::uint64_t bytes_;
  std::uint64_t seen_ = 0;
  std::uint64_t mismatch_ = kNone;
};

}  // namespace test_support

#endif  // TESTING_LARGE_OUTPUT_HPP
