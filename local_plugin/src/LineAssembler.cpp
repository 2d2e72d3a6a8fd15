#include <local_plugin/LineAssembler.hpp>

#include <algorithm>

namespace job_launcher::impls::local {

namespace {

// How much of an overlong line goes into the log.
constexpr std::size_t kOverlongPreview = 200;

}  // namespace

LineAssembler::LineAssembler(std::size_t maxLineSize) : maxLineSize_(maxLineSize) {}

LineAssembler::Lines LineAssembler::add(const std::string& chunk) {
  Lines result;
  if (overflowed_)
    return result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = chunk.find('\n', start);
    const std::size_t piece = (end == std::string::npos ? chunk.size() : end) - start;
    if (maxLineSize_ != 0 && pending_.size() + piece > maxLineSize_) {
      overflowed_ = true;
      const std::size_t size = pending_.size() + piece;
      pending_.append(chunk, start, std::min(piece, kOverlongPreview));
      result.overlong = pending_.substr(0, kOverlongPreview) + "... (" + std::to_string(size) +
                        " bytes and more in one line)";
      pending_.clear();
      pending_.shrink_to_fit();
      return result;
    }
    pending_.append(chunk, start, piece);
    if (end == std::string::npos)
      return result;
    if (!pending_.empty())
      result.lines.push_back(std::move(pending_));
    pending_.clear();
    start = end + 1;
  }
}

std::optional<std::string> LineAssembler::finish() {
  if (overflowed_ || pending_.empty())
    return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

}  // namespace job_launcher::impls::local
