// Random answers from a scripted server: broken and valid status lines, headers, bodies by
// length, to the end of the stream or chunked with good and bad framing, cut at any point
// and ending in a close, a reset or silence. Every request must end exactly once, through
// the response handler, the final empty chunk or the error handler, without a crash or hang.
// The cases come from the shared seeded random input (VX_RANDOM_INPUT_CASES,
// VX_RANDOM_INPUT_SEED).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <testing/RandomInput.hpp>
#include <testing/ScriptedServer.hpp>

#include "ClientTestSupport.hpp"

using test_support::Outcome;
using testing_support::Script;
using testing_support::ScriptedServer;

namespace {

class ResponseGenerator {
 public:
  explicit ResponseGenerator(testing_support::RandomInput& input) : input_(input) {}

  std::string statusLine() {
    static const std::vector<std::string> lines = {
        "HTTP/1.1 200 OK\r\n",     "HTTP/1.0 204 No Content\r\n", "HTTP/1.1 200\r\n",
        "HTTP/1.1 500 Boom  \r\n", "HTTP/2 200 OK\r\n",           "HTTPS/1.1 200 OK\r\n",
        "HTTP/a.b 200 OK\r\n",     "HTTP/1.1 abc OK\r\n",         "\r\n",
        "HTTP/1.1 -7 odd\r\n",     "garbage without spaces\r\n",  "HTTP/1.1 99999999999 big\r\n",
    };
    return input_.pick(lines);
  }

  std::string headers(bool& chunked, long& length) {
    std::string text;
    chunked = false;
    length = -1;
    int count = number(0, 4);
    for (int i = 0; i < count; ++i) {
      switch (number(0, 6)) {
        case 0:
          chunked = true;
          text += "Transfer-Encoding: chunked\r\n";
          break;
        case 1:
          length = number(0, 40);
          text += "Content-Length: " + std::to_string(length) + "\r\n";
          break;
        case 2:
          text += "Content-Length: nope\r\n";
          break;
        case 3:
          text += "no colon here\r\n";
          break;
        case 4:
          text += "Transfer-Encoding: gzip, chunked\r\n";
          break;
        default:
          text += "X-" + std::to_string(i) + ": " + bytes(number(0, 10)) + "\r\n";
      }
    }
    return text + (number(0, 9) == 0 ? "" : "\r\n");
  }

  std::string body(bool chunked, long length) {
    if (!chunked)
      return bytes(length >= 0 ? length + number(-5, 5) : number(0, 60));
    std::string text;
    int chunks = number(0, 4);
    for (int i = 0; i < chunks; ++i) {
      int size = number(0, 30);
      char sizeText[32];
      std::snprintf(sizeText, sizeof(sizeText), "%x", size);
      switch (number(0, 7)) {
        case 0:
          text += "zz\r\n";  // not a size
          break;
        case 1:
          text += std::string(sizeText) + "\n";  // bare line feed
          break;
        case 2:
          text += std::string(sizeText) + ";ext=1\r\n";
          break;
        default:
          text += std::string(sizeText) + "\r\n";
      }
      text += bytes(size) + (number(0, 6) == 0 ? "" : "\r\n");
    }
    if (number(0, 3) != 0)
      text += "0\r\n\r\n";
    return text;
  }

  // The answer cut at a random point (or whole), in up to four writes.
  Script script(const std::string& answer) {
    Script script;
    script.readRequest();
    std::size_t end =
        number(0, 3) == 0 ? static_cast<std::size_t>(number(0, answer.size())) : answer.size();
    std::size_t at = 0;
    int writes = number(1, 4);
    for (int i = 0; i < writes && at < end; ++i) {
      std::size_t next = i + 1 == writes ? end : at + number(0, end - at);
      if (next > at)
        script.send(answer.substr(at, next - at)).pause(std::chrono::milliseconds(number(0, 3)));
      at = next;
    }
    switch (number(0, 9)) {
      case 0:
        script.reset();
        break;
      case 1:
        script.stall();
        break;
      default:
        script.close();
    }
    return script;
  }

  // A number from `low` to `high`, both included.
  int number(long low, long high) {
    return static_cast<int>(low + static_cast<long>(input_.below(high - low + 1)));
  }

 private:
  std::string bytes(long count) {
    std::string text;
    for (long i = 0; i < count; ++i)
      text.push_back(static_cast<char>(number(0, 255)));
    return text;
  }

  testing_support::RandomInput& input_;
};

}  // namespace

TEST(HttpClientRandomAnswers, EveryRequestEndsOnce) {
  testing_support::forEachRandomInput(0x417c11e47, [](testing_support::RandomInput& input) {
    ResponseGenerator generate(input);
    bool chunked = false;
    long length = -1;
    std::string answer = generate.statusLine();
    answer += generate.headers(chunked, length);
    answer += generate.body(chunked, length);
    ScriptedServer server({generate.script(answer)});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    // Silence from the server ends through the deadline.
    client->setRequestTimeout(boost::posix_time::milliseconds(300));
    Outcome outcome;
    const bool withChunks = generate.number(0, 1) == 1;
    if (withChunks && generate.number(0, 3) == 0) {
      // A handler that pauses now and then, resumed from inside the cycle. The outcome copies
      // the function for each call, so its count lives outside.
      auto pauses = std::make_shared<int>(0);
      outcome.acceptChunk = [&io, client, pauses](const std::string&) {
        if (++*pauses % 2 == 1) {
          boost::asio::post(io, [client] { client->resumeChunkProcessing(); });
          return false;
        }
        return true;
      };
    }
    test_support::runToEnd(io, *client, outcome, withChunks);
    EXPECT_EQ(outcome.ends(), 1);
  });
}
