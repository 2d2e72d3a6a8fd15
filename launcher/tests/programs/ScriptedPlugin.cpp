// A launcher plugin that does exactly what the script its test wrote tells it, over the real
// pipes and the real framing, so that tests can make a plugin answer late, refuse, fall
// silent, break the protocol or exit at a chosen moment.
//
// It is started as the launcher starts every plugin. Its directory is the value of
// "--scratch-path" (made when missing). There it reads "script.json", when present, and keeps:
//   argv     the arguments, program name first, as one JSON array of strings
//   pid      its process id
//   frames   one line per frame read from stdin: {"ms": <CLOCK_MONOTONIC milliseconds>,
//            "frame": <the payload text>}
//   signals  one line per signal received: "HUP", and "TERM" when SIGTERM is ignored
//   children one line per process started by a "spawn" action: its process id
//
// The script is one JSON object; every member may be left out:
//   "bootstrap": [actions]          for the BootstrapRequest; without it the plugin answers
//                                   with a BootstrapResponse of version 3.9.0
//   "requests": {"<type>": [actions]}  for every request of that message type; other
//                                   requests get no answer. A key "<type>:<jobId>" is taken
//                                   instead for a request of that type whose "jobId" is that
//   "answerHeartbeats": false       HeartbeatRequests go unanswered (answered by default)
//   "ignoreSigterm": true           SIGTERM is recorded and otherwise ignored; "first": only
//                                   by the first plugin started in this directory
//   "start": [actions]              right after start, before anything is read
// An action list runs in order; an action's "delayMs" is waited after the previous action,
// plus a random part of up to "jitterMs" when that is given.
// Actions:
//   {"frame": {...}}     one frame holding the object's compact text; every string value
//                        "$requestId" becomes the id of the request being answered, and every
//                        string value "$pad:<n>" a string of n letters x
//   {"text": "..."}      one frame holding this payload, whatever it is
//   {"hex": "..."}       these bytes as they are (for example a bare length prefix)
//   with frame, text or hex:
//     "split": [n, ...]  the bytes written in pieces cut at these offsets, "splitDelayMs"
//                        (default 100) apart
//     "repeat": n        the bytes n times over, in large writes
//   {"batch": [frame, text or hex actions]}  their bytes in one write
//   {"stderr": "..."}    text on stderr
//   {"spawn": "..."}     this command run by /bin/sh as a child of the plugin, in its process
//                        group and with its standard streams
//   {"answerHeartbeats": true or false}
//   {"exit": code}
// End of input on stdin ends the plugin with exit code 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

namespace {

using core::system::posix::writeAll;
using job_launcher::plugins::PluginMessageHandler;

int s_signalsFd = -1;

void recordSignal(int signal) {
  const int saved = errno;
  if (signal == SIGHUP)
    static_cast<void>(::write(s_signalsFd, "HUP\n", 4));
  else if (signal == SIGTERM)
    static_cast<void>(::write(s_signalsFd, "TERM\n", 5));
  errno = saved;
}

std::int64_t monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void fail(const std::string& message) {
  const std::string line = "scripted-plugin: " + message + "\n";
  writeAll(STDERR_FILENO, line);
  ::_exit(2);
}

void writeOut(std::string_view bytes) {
  // The launcher has gone: nothing is left to do.
  if (!writeAll(STDOUT_FILENO, bytes))
    ::_exit(0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string decodeHex(const std::string& hex) {
  if (hex.size() % 2 != 0)
    fail("odd number of hex digits: " + hex);
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Every string value "$requestId" of the compact text becomes the number.
std::string substituteRequestId(std::string text, std::uint64_t requestId) {
  const std::string placeholder = "\"$requestId\"";
  const std::string value = std::to_string(requestId);
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// Every string value "$pad:<n>" of the compact text becomes n letters x.
std::string expandPadding(std::string text) {
  const std::string marker = "\"$pad:";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    const std::size_t close = text.find('"', at + marker.size());
    if (close == std::string::npos)
      fail("unterminated padding in " + text.substr(at, 40));
    const std::size_t count =
        std::stoul(text.substr(at + marker.size(), close - at - marker.size()));
    text.replace(at, close + 1 - at, "\"" + std::string(count, 'x') + "\"");
    at += count + 2;
  }
  return text;
}

class ScriptedPlugin {
 public:
  ScriptedPlugin(int argc, char** argv) {
    core::json::Array args;
    for (int i = 0; i < argc; ++i) {
      args.push_back(core::json::Value(std::string(argv[i])));
      if (std::string(argv[i]) == "--scratch-path" && i + 1 < argc)
        dir_ = argv[i + 1];
    }
    if (dir_.empty())
      fail("no --scratch-path");
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
    std::ofstream(dir_ + "/argv") << args.write() << "\n";
    std::ofstream(dir_ + "/pid") << ::getpid() << "\n";
    framesFd_ = ::open((dir_ + "/frames").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    s_signalsFd =
        ::open((dir_ + "/signals").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (framesFd_ < 0 || s_signalsFd < 0)
      fail("cannot write into " + dir_);

    const std::string scriptPath = dir_ + "/script.json";
    if (std::filesystem::exists(scriptPath)) {
      if (script_.parse(readFile(scriptPath)))
        fail("script is not a JSON object: " + scriptPath);
    }
    if (script_.hasMember("answerHeartbeats"))
      answerHeartbeats_ = script_["answerHeartbeats"].getBool();

    struct sigaction action {};
    action.sa_handler = recordSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
    if (ignoresSigterm())
      ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  }

  int run() {
    if (script_.hasMember("start"))
      schedule(script_["start"].getArray(), 0);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      runDueActions();
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&input, 1, pollTimeout());
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        fail("poll failed");
      }
      if (ready == 0)
        continue;
      const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (count <= 0)
        return 0;
      std::vector<std::string> messages;
      if (reader_.handleBytes(buffer.data(), static_cast<std::size_t>(count), &messages))
        fail("over-long frame from the launcher");
      for (const std::string& message : messages)
        onMessage(message);
    }
  }

 private:
  struct Scheduled {
    std::int64_t dueMs;
    std::uint64_t sequence;
    core::json::Object action;
    std::uint64_t requestId;
    bool operator>(const Scheduled& other) const {
      return dueMs != other.dueMs ? dueMs > other.dueMs : sequence > other.sequence;
    }
  };

  bool ignoresSigterm() {
    if (!script_.hasMember("ignoreSigterm"))
      return false;
    const core::json::Value& value = script_["ignoreSigterm"];
    if (value.isBool())
      return value.getBool();
    // "first": the plugin that makes the marker is the first.
    const int marker =
        ::open((dir_ + "/sigterm-ignored").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (marker < 0)
      return false;
    ::close(marker);
    return true;
  }

  void onMessage(const std::string& payload) {
    core::json::Object record;
    record["ms"] = monotonicMilliseconds();
    record["frame"] = payload;
    writeAll(framesFd_, record.write() + "\n");

    core::json::Object message;
    if (message.parse(payload) || !message.hasMember("messageType"))
      fail("unreadable frame from the launcher: " + payload);
    const int type = message["messageType"].getInt();
    const std::uint64_t requestId =
        message.hasMember("requestId") ? message["requestId"].getUInt64() : 0;

    if (type == job_launcher::plugins::HeartbeatRequestType) {
      if (answerHeartbeats_)
        writeOut(PluginMessageHandler::formatMessage(
            job_launcher::plugins::HeartbeatResponse().toJson().write()));
      return;
    }
    if (type == job_launcher::plugins::BootstrapRequestType && !script_.hasMember("bootstrap")) {
      writeOut(PluginMessageHandler::formatMessage(
          job_launcher::plugins::BootstrapResponse(requestId, 0).toJson().write()));
      return;
    }
    if (type == job_launcher::plugins::BootstrapRequestType) {
      schedule(script_["bootstrap"].getArray(), requestId);
      return;
    }
    if (!script_.hasMember("requests"))
      return;
    core::json::Object requests = script_["requests"].getObject();
    std::string key = std::to_string(type);
    if (message.hasMember("jobId") && message["jobId"].isString() &&
        requests.hasMember(key + ":" + message["jobId"].getString()))
      key += ":" + message["jobId"].getString();
    if (requests.hasMember(key))
      schedule(requests[key].getArray(), requestId);
  }

  void schedule(const core::json::Array& actions, std::uint64_t requestId) {
    std::int64_t due = monotonicMilliseconds();
    for (const core::json::Value& value : actions) {
      core::json::Object action = value.getObject();
      if (action.hasMember("delayMs"))
        due += action["delayMs"].getInt64();
      if (action.hasMember("jitterMs"))
        due +=
            std::uniform_int_distribution<std::int64_t>(0, action["jitterMs"].getInt64())(random_);
      pending_.push({due, ++sequence_, action, requestId});
    }
  }

  int pollTimeout() const {
    if (pending_.empty())
      return -1;
    const std::int64_t wait = pending_.top().dueMs - monotonicMilliseconds();
    return wait <= 0 ? 0 : static_cast<int>(wait);
  }

  void runDueActions() {
    while (!pending_.empty() && pending_.top().dueMs <= monotonicMilliseconds()) {
      Scheduled next = pending_.top();
      pending_.pop();
      perform(next.action, next.requestId);
    }
  }

  // The bytes of a frame, text or hex action, repeats included.
  static std::string bytesOf(core::json::Object& action, std::uint64_t requestId) {
    std::string bytes;
    if (action.hasMember("frame")) {
      bytes = PluginMessageHandler::formatMessage(
          expandPadding(substituteRequestId(action["frame"].write(), requestId)));
    } else if (action.hasMember("text")) {
      bytes = PluginMessageHandler::formatMessage(action["text"].getString());
    } else if (action.hasMember("hex")) {
      bytes = decodeHex(action["hex"].getString());
    }
    return bytes;
  }

  void perform(core::json::Object& action, std::uint64_t requestId) {
    if (action.hasMember("exit"))
      ::_exit(action["exit"].getInt());
    if (action.hasMember("stderr")) {
      writeAll(STDERR_FILENO, action["stderr"].getString());
      return;
    }
    if (action.hasMember("spawn")) {
      const std::string command = action["spawn"].getString();
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (child < 0)
        fail("cannot start " + command);
      std::ofstream(dir_ + "/children", std::ios::app) << child << "\n";
      return;
    }
    if (action.hasMember("answerHeartbeats")) {
      answerHeartbeats_ = action["answerHeartbeats"].getBool();
      return;
    }
    if (action.hasMember("batch")) {
      std::string bytes;
      for (const core::json::Value& part : action["batch"].getArray()) {
        core::json::Object partAction = part.getObject();
        bytes += bytesOf(partAction, requestId);
      }
      writeOut(bytes);
      return;
    }

    const std::string bytes = bytesOf(action, requestId);
    if (action.hasMember("split")) {
      const int pause = action.hasMember("splitDelayMs") ? action["splitDelayMs"].getInt() : 100;
      std::size_t from = 0;
      for (const core::json::Value& offset : action["split"].getArray()) {
        const std::size_t to = std::min(bytes.size(), static_cast<std::size_t>(offset.getInt()));
        if (to > from) {
          writeOut(std::string_view(bytes).substr(from, to - from));
          std::this_thread::sleep_for(std::chrono::milliseconds(pause));
          from = to;
        }
      }
      writeOut(std::string_view(bytes).substr(from));
      return;
    }
    const std::int64_t repeat = action.hasMember("repeat") ? action["repeat"].getInt64() : 1;
    if (repeat <= 1 || bytes.empty()) {
      writeOut(bytes);
      return;
    }
    // Copies gathered into writes of about a mebibyte.
    const std::int64_t perWrite =
        std::max<std::int64_t>(1, static_cast<std::int64_t>((1 << 20) / bytes.size()));
    std::string block;
    for (std::int64_t i = 0; i < std::min(perWrite, repeat); ++i)
      block += bytes;
    std::int64_t left = repeat;
    while (left > 0) {
      const std::int64_t now = std::min(perWrite, left);
      writeOut(std::string_view(block).substr(0, static_cast<std::size_t>(now) * bytes.size()));
      left -= now;
    }
  }

  std::string dir_;
  int framesFd_ = -1;
  core::json::Object script_;
  bool answerHeartbeats_ = true;
  PluginMessageHandler reader_;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<Scheduled>> pending_;
  std::uint64_t sequence_ = 0;
  std::mt19937_64 random_{static_cast<std::uint64_t>(::getpid())};
};

}  // namespace

int main(int argc, char** argv) {
  ScriptedPlugin plugin(argc, argv);
  return plugin.run();
}
