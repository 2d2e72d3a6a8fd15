// Framing of launcher-plugin messages: the exact bytes of a frame, and reassembly of frames
// from chunks cut at any point, with the size limit checked before any payload byte is taken;
// in the skipping mode, frames above the limit are passed over with what their envelope named.

#include <launcher_protocol/PluginMessageHandler.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::plugins {
namespace {

// Building from integers allows zero bytes, at which a string made from a plain literal would end,
// and values above 0x7F, of which the cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (int value : values)
    result.push_back(static_cast<char>(value));
  return result;
}

// Feeds `chunks` one call each; returns the messages of every call.
std::vector<std::vector<std::string>> feed(PluginMessageHandler& handler,
                                           const std::vector<std::string>& chunks) {
  std::vector<std::vector<std::string>> results;
  for (const std::string& chunk : chunks) {
    // A new vector for each call, so the result shows which call completed a frame and not just
    // that it arrived in the end.
    std::vector<std::string> messages;
    core::Error error = handler.handleBytes(chunk.data(), chunk.size(), &messages);
    EXPECT_FALSE(error) << error.asString();
    results.push_back(messages);
  }
  return results;
}

// Written out by hand rather than taken from formatMessage, so a test can declare a length without
// supplying that payload. For 5242881, which is 0x500001, the bytes are 00 50 00 01.
std::string prefix(std::uint32_t length) {
  return bytes({static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
                static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)});
}

TEST(PluginMessageHandlerTest, FormatsBigEndianLengthThenPayload) {
  EXPECT_EQ(PluginMessageHandler::formatMessage("abc"), bytes({0, 0, 0, 3, 0x61, 0x62, 0x63}));
  EXPECT_EQ(PluginMessageHandler::formatMessage(""), bytes({0, 0, 0, 0}));
  // The mask leaves 0x20304, or 131844 bytes. The four length bytes 0, 2, 3 and 4 all differ, so
  // any swapped order shows.
  const std::string big(0x01020304 & 0xFFFFF, 'x');  // 0x20304 bytes
  EXPECT_EQ(PluginMessageHandler::formatMessage(big).substr(0, 4), bytes({0, 2, 3, 4}));
}

struct SplitCase {
  const char* name;
  // One entry for each handleBytes call; `expected` needs the same number of entries, with an
  // empty list where a call completes no frame.
  std::vector<std::string> chunks;
  // Messages expected from each call, in order.
  std::vector<std::vector<std::string>> expected;
};

TEST(PluginMessageHandlerTest, ReassemblesFramesFromAnySplit) {
  const std::string abc = PluginMessageHandler::formatMessage("abc");
  const std::string one = PluginMessageHandler::formatMessage("{\"a\":1}");
  const std::string two = PluginMessageHandler::formatMessage("[2]");
  const std::string three = PluginMessageHandler::formatMessage("three");
  const std::vector<SplitCase> cases = {
      {"whole frame", {abc}, {{"abc"}}},
      {"prefix split 1+2+1 then payload",
       {abc.substr(0, 1), abc.substr(1, 2), abc.substr(3, 1), abc.substr(4)},
       {{}, {}, {}, {"abc"}}},
      {"three frames in one chunk", {one + two + three}, {{"{\"a\":1}", "[2]", "three"}}},
      {"zero-length frame", {bytes({0, 0, 0, 0})}, {{""}}},
      {"zero-length frame between others", {abc + bytes({0, 0, 0, 0}) + abc}, {{"abc", "", "abc"}}},
      {"chunk ends one byte into the next prefix",
       {abc + two.substr(0, 1), two.substr(1)},
       {{"abc"}, {"[2]"}}},
      {"payload spread over calls",
       {three.substr(0, 5), three.substr(5, 2), three.substr(7)},
       {{}, {}, {"three"}}},
      {"empty call changes nothing", {"", abc, ""}, {{}, {"abc"}, {}}},
  };
  for (const SplitCase& c : cases) {
    // A handler keeps a partial prefix or payload between calls, so each row starts with a new
    // one.
    PluginMessageHandler handler;
    EXPECT_EQ(feed(handler, c.chunks), c.expected) << c.name;
  }
}

TEST(PluginMessageHandlerTest, EveryByteAlonePayloadLargerThanAnyChunk) {
  // The payload of 3000 bytes has to be gathered over 3000 calls after four calls for the prefix.
  // The "tail" frame then shows that the handler returned to reading a prefix at the right byte.
  std::string payload;
  for (int i = 0; i < 3000; ++i)
    payload.push_back(static_cast<char>('a' + i % 26));
  const std::string stream =
      PluginMessageHandler::formatMessage(payload) + PluginMessageHandler::formatMessage("tail");
  PluginMessageHandler handler;
  std::vector<std::string> all;
  for (char byte : stream) {
    std::vector<std::string> messages;
    ASSERT_FALSE(handler.handleBytes(&byte, 1, &messages));
    all.insert(all.end(), messages.begin(), messages.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{payload, "tail"}));
}

TEST(PluginMessageHandlerTest, LargePayloadsCopiedWhereverTheInputLies) {
  // Large payloads are copied in pieces when the destination lies just past the source
  // modulo 4 KiB: 64 consecutive source addresses take each way, whole and in chunks.
  std::string payload;
  // A fixed seed makes the same payload on each run. Unsigned arithmetic wraps at 32 bits by
  // definition, and the top byte is taken because the low bits of such a generator repeat quickly.
  // Varied content makes a misplaced or repeated piece visible, which a uniform filler would hide.
  std::uint32_t state = 12345;
  // 65613 bytes is no multiple of 4 KiB or of 64, so a copy made in pieces also has an odd
  // remainder to handle.
  for (int i = 0; i < 65536 + 77; ++i) {
    state = state * 1103515245U + 12345U;
    payload.push_back(static_cast<char>(state >> 24));
  }
  const std::string frame = PluginMessageHandler::formatMessage(payload);
  ASSERT_EQ(frame.substr(4), payload);
  for (std::size_t shift = 0; shift < 64; ++shift) {
    SCOPED_TRACE(shift);
    // The padding moves the frame's first byte by `shift` within the buffer. It is never fed:
    // handleBytes gets a pointer just past it.
    const std::string input = std::string(shift, '?') + frame;
    PluginMessageHandler whole;
    std::vector<std::string> messages;
    ASSERT_FALSE(whole.handleBytes(input.data() + shift, frame.size(), &messages));
    ASSERT_EQ(messages.size(), 1U);
    // Compared as a plain condition, so that a mismatch does not print two strings of 64 KiB.
    EXPECT_TRUE(messages[0] == payload);

    PluginMessageHandler split;
    messages.clear();
    // The frame has 65617 bytes, so this makes 14 calls: 13 of 5000 bytes and a last one of 617.
    // The first carries the 4 prefix bytes and 4996 of payload, which shifts the later copies
    // against the whole-frame run.
    for (std::size_t at = 0; at < frame.size(); at += 5000) {
      const std::size_t size = std::min<std::size_t>(5000, frame.size() - at);
      ASSERT_FALSE(split.handleBytes(input.data() + shift + at, size, &messages));
    }
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0] == payload);
  }
}

TEST(PluginMessageHandlerTest, AcceptsTheMaximumSize) {
  PluginMessageHandler handler;
  // The default limit is 5 MiB and inclusive: a payload of exactly that size is delivered, and one
  // byte more is refused in the next test. The limit counts the payload without its 4 prefix
  // bytes.
  ASSERT_EQ(handler.getMaxMessageSize(), 5242880U);
  const std::string payload(5242880, 'p');
  std::vector<std::string> messages;
  const std::string frame = PluginMessageHandler::formatMessage(payload);
  ASSERT_FALSE(handler.handleBytes(frame.data(), frame.size(), &messages));
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].size(), payload.size());
}

TEST(PluginMessageHandlerTest, RefusesOversizeBeforeTakingPayloadAndKeepsEarlierFrames) {
  PluginMessageHandler handler;
  // A complete frame, then a prefix one byte over the limit, then payload bytes.
  const std::string chunk = PluginMessageHandler::formatMessage("first") + prefix(5242881) + "xyz";
  // The vector starts with an entry to show that the handler appends: neither the caller's earlier
  // messages nor a frame completed before the error is lost.
  std::vector<std::string> messages{"kept from before"};
  core::Error error = handler.handleBytes(chunk.data(), chunk.size(), &messages);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EPROTO);
  // The literal pins the number besides the macro; 71 is the value of EPROTO on Linux.
  EXPECT_EQ(error.getCode(), 71);
  EXPECT_EQ(error.getProperty("description"),
            "Received message with size 5242881 bytes which is greater than maximum allowed "
            "message size 5242880 bytes");
  EXPECT_EQ(messages, (std::vector<std::string>{"kept from before", "first"}));

  // Spent: later bytes give the same error and nothing else.
  std::vector<std::string> later;
  // This frame is well formed and small, so its refusal comes from the handler's state and not
  // from the bytes.
  const std::string more = PluginMessageHandler::formatMessage("again");
  core::Error again = handler.handleBytes(more.data(), more.size(), &later);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.getCode(), 71);
  EXPECT_TRUE(later.empty());
}

TEST(PluginMessageHandlerTest, SmallMaximumAndLengthsAboveTwoGiB) {
  PluginMessageHandler handler(8);
  std::vector<std::string> messages;
  // Eight bytes against a limit of 8 is the largest payload this handler accepts.
  const std::string exact = PluginMessageHandler::formatMessage("12345678");
  ASSERT_FALSE(handler.handleBytes(exact.data(), exact.size(), &messages));
  EXPECT_EQ(messages, (std::vector<std::string>{"12345678"}));

  // The comparison is unsigned: a length with the top bit set is refused, not taken as
  // negative.
  PluginMessageHandler other(8);
  // The prefix reads as 4294967295; taken as a signed 32-bit number it would be -1 and pass a
  // check against 8. Four bytes suffice for the error, with no payload sent.
  const std::string huge = bytes({0xFF, 0xFF, 0xFF, 0xFF});
  core::Error error = other.handleBytes(huge.data(), huge.size(), &messages);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("description"),
            "Received message with size 4294967295 bytes which is greater than maximum allowed "
            "message size 8 bytes");
}

// One oversized frame among small ones, in the skipping mode: the small ones arrive whatever
// the cut, the big one is reported once with what its envelope named, and nothing of its
// payload is kept. Each row is fed whole and cut into pieces of several sizes.
TEST(PluginMessageHandlerTest, SkipsOversizedFramesAndReadsTheirEnvelope) {
  // At 300 bytes the filler alone exceeds the limit of 200 used below, so each row's payload is
  // oversized.
  const std::string filler(300, 'x');
  struct Case {
    std::string name;
    std::string payload;
    SkippedFrame expected;
  };
  // Leaves `size` alone, since it is compared with the payload's own length below. An unset
  // optional means that the envelope gave no usable value for that member.
  auto frame = [](std::optional<int> type, std::optional<std::uint64_t> request,
                  std::optional<std::uint64_t> response, std::vector<std::uint64_t> sequences) {
    SkippedFrame skipped;
    skipped.messageType = type;
    skipped.requestId = request;
    skipped.responseId = response;
    skipped.sequenceRequestIds = std::move(sequences);
    return skipped;
  };
  // Only members of the outermost object count, plus the requestId of each element of "sequences",
  // in order of arrival. Ids nested in "jobs" or "statuses", or spelled inside a string, must not
  // be taken. A quoted "2", -1 and 1.5 leave their members unset, and input that is no JSON is
  // skipped by its length alone.
  const std::vector<Case> cases = {
      {"envelope first",
       "{\"messageType\":2,\"requestId\":7,\"responseId\":3,\"jobs\":[{\"name\":\"" + filler +
           "\"}]}",
       frame(2, 7, 3, {})},
      {"envelope after the content, ids inside jobs ignored",
       "{\"jobs\":[{\"requestId\":99,\"messageType\":5,\"env\":{\"requestId\":98}}],"
       "\"name\":\"" +
           filler + "\",\"responseId\":12, \"requestId\" : 41 ,\"messageType\":2}",
       frame(2, 41, 12, {})},
      {"strings holding quotes, braces and keys",
       "{\"a\":\"\\\"}{\\\"requestId\\\":5,\" ,\"b\":\"" + filler +
           "\\\\\",\"requestId\":6,\"messageType\":3}",
       frame(3, 6, std::nullopt, {})},
      {"stream response with sequences",
       "{\"messageType\":3,\"responseId\":8,\"sequences\":[{\"requestId\":4,\"seqId\":1},"
       "{\"seqId\":2,\"requestId\":9}],\"statuses\":[{\"requestId\":77,\"x\":\"" +
           filler + "\"}]}",
       frame(3, std::nullopt, 8, {4, 9})},
      {"ids that are no integers",
       "{\"messageType\":\"2\",\"requestId\":-1,\"responseId\":1.5,\"pad\":\"" + filler + "\"}",
       frame(std::nullopt, std::nullopt, std::nullopt, {})},
      {"no JSON at all", filler + "requestId\":5",
       frame(std::nullopt, std::nullopt, std::nullopt, {})},
  };
  const std::string small = PluginMessageHandler::formatMessage("{\"messageType\":0}");
  for (const Case& c : cases) {
    // The second small frame is the check on the skipping: it is read correctly only if the
    // handler passes over exactly the declared number of bytes.
    const std::string stream = small + PluginMessageHandler::formatMessage(c.payload) + small;
    // Pieces of one byte cut inside the prefix, each key, each number and each escape sequence, so
    // the envelope reader has to carry its state across calls.
    for (const std::size_t piece :
         {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      PluginMessageHandler handler(200, PluginMessageHandler::Oversized::Skip);
      std::vector<std::string> messages;
      // Both vectors live across all the calls for one stream, so the size check below also
      // catches a frame reported twice.
      std::vector<SkippedFrame> skipped;
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        const core::Error error = handler.handleBytes(
            stream.data() + at, std::min(piece, stream.size() - at), &messages, &skipped);
        ASSERT_FALSE(error) << error.asString();
      }
      EXPECT_EQ(messages, (std::vector<std::string>{small.substr(4), small.substr(4)}));
      ASSERT_EQ(skipped.size(), 1U);
      // The reported size is the declared payload length, without the 4 prefix bytes.
      EXPECT_EQ(skipped[0].size, c.payload.size());
      EXPECT_EQ(skipped[0].messageType, c.expected.messageType);
      EXPECT_EQ(skipped[0].requestId, c.expected.requestId);
      EXPECT_EQ(skipped[0].responseId, c.expected.responseId);
      EXPECT_EQ(skipped[0].sequenceRequestIds, c.expected.sequenceRequestIds);
    }
  }
}

TEST(PluginMessageHandlerTest, SkippingModeTakesFramesUpToTheMaximumAndLengthsAboveTwoGiB) {
  PluginMessageHandler handler(8, PluginMessageHandler::Oversized::Skip);
  std::vector<std::string> messages;
  std::vector<SkippedFrame> skipped;
  const std::string exact = PluginMessageHandler::formatMessage("12345678");
  // The limit is inclusive in this mode too: 8 bytes are delivered as a message and not reported
  // as skipped.
  ASSERT_FALSE(handler.handleBytes(exact.data(), exact.size(), &messages, &skipped));
  EXPECT_EQ(messages, (std::vector<std::string>{"12345678"}));
  EXPECT_TRUE(skipped.empty());

  // A declared length of 4 GiB is passed over as it arrives, never reserved.
  const std::string huge = bytes({0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(handler.handleBytes(huge.data(), huge.size(), &messages, &skipped));
  // One MiB is only part of the declared 4294967295 bytes; 4293918719 are still to come. A skipped
  // frame is reported when its last byte has passed, so the list stays empty here, and no error is
  // returned.
  const std::string some(1 << 20, ' ');
  ASSERT_FALSE(handler.handleBytes(some.data(), some.size(), &messages, &skipped));
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(messages.size(), 1U);
}

}  // namespace
}  // namespace job_launcher::plugins
