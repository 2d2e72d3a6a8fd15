// The lines of a streamed answer from a peer's launcher, whose chunks may end anywhere: the
// text after a chunk's last line feed waits for the next chunk, and what is left when the
// answer ends is its last line. A line that grows beyond the limit before it ends is given up:
// it is reported once as overlong (with its first bytes, for the log), and the assembler takes
// nothing more. One assembler serves one answer, one chunk at a time.

#ifndef LOCAL_PLUGIN_LINE_ASSEMBLER_HPP
#define LOCAL_PLUGIN_LINE_ASSEMBLER_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace job_launcher::impls::local {

class LineAssembler {
 public:
  struct Lines {
    // The lines completed so far, in order, without their line feeds; empty lines left out.
    std::vector<std::string> lines;
    // Set when the unfinished line passed the limit: its first bytes and its size so far.
    std::optional<std::string> overlong;
  };

  // `maxLineSize` bounds a line without its line feed; 0 means no bound.
  explicit LineAssembler(std::size_t maxLineSize);

  Lines add(const std::string& chunk);
  // The end of the answer: the unfinished last line, or nothing.
  std::optional<std::string> finish();

 private:
  std::size_t maxLineSize_;
  std::string pending_;
  bool overflowed_ = false;
};

// One chunk of a streamed answer through `lines`: each line it completes goes to `onLine`
// (which returns false to end the stream: nothing more is handed over), an overlong line to
// `onOverlong`. The empty chunk that ends the answer hands over the unfinished last line, then
// runs `onEnd`. Returns whether to go on reading.
template <typename OnLine, typename OnOverlong, typename OnEnd>
bool relayChunk(LineAssembler& lines, const std::string& chunk, OnLine onLine,
                OnOverlong onOverlong, OnEnd onEnd) {
  if (chunk.empty()) {
    if (std::optional<std::string> last = lines.finish()) {
      if (!onLine(*last))
        return false;
    }
    onEnd();
    return false;
  }
  LineAssembler::Lines assembled = lines.add(chunk);
  for (const std::string& line : assembled.lines) {
    if (!onLine(line))
      return false;
  }
  if (assembled.overlong) {
    onOverlong(*assembled.overlong);
    return false;
  }
  return true;
}

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_LINE_ASSEMBLER_HPP
