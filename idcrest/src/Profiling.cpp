#include <idcrest/Service.hpp>

#include <cxxabi.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <shared_core/WaitScope.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/HttpServer.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest {

namespace {

constexpr int kMaxProfileSeconds = 600;

struct ThreadSample {
  std::string name;
  char state = '?';
  long long userTicks = 0;
  long long systemTicks = 0;
};

// Every thread of this process as /proc shows it now.
std::map<long, ThreadSample> sampleThreads() {
  std::map<long, ThreadSample> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line))
      continue;
    // "tid (name) state ..." where the name may hold blanks and parentheses.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      continue;
    ThreadSample sample;
    sample.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field)
      fields.push_back(field);
    // Fields after the name, from 0: state, then utime at 11 and stime at 12.
    if (fields.size() < 13)
      continue;
    sample.state = fields[0].empty() ? '?' : fields[0][0];
    sample.userTicks = std::atoll(fields[11].c_str());
    sample.systemTicks = std::atoll(fields[12].c_str());
    threads[std::atol(entry.path().filename().c_str())] = sample;
  }
  return threads;
}

// The query parameter's value, or none.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  std::size_t begin = 0;
  while (begin <= query.size()) {
    const std::size_t end = std::min(query.find('&', begin), query.size());
    const std::string pair = query.substr(begin, end - begin);
    if (pair.rfind(name + "=", 0) == 0)
      return pair.substr(name.size() + 1);
    begin = end + 1;
  }
  return std::nullopt;
}

// "seconds" between 1 and kMaxProfileSeconds, or the default when absent; none when invalid.
std::optional<int> secondsOf(const http::Request& request, int fallback) {
  const std::optional<std::string> text = queryValue(request.rawQuery, "seconds");
  if (!text)
    return fallback;
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int seconds = std::atoi(text->c_str());
  if (seconds < 1 || seconds > kMaxProfileSeconds)
    return std::nullopt;
  return seconds;
}

void writeText(http::Response& response, const std::string& text) {
  response.Header("Content-Type", "text/plain; charset=utf-8");
  response.WriteHeader(200);
  core::ignore(response.Write(text),
               "the answer is built in memory, where appending does not fail");
}

std::string cpuProfile(int seconds) {
  const auto before = sampleThreads();
  core::WaitScope wait;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sampleThreads();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::ostringstream out;
  out << "# CPU time per thread over " << seconds << " s (milliseconds)\n";
  out << "# tid\tname\tuser\tsystem\n";
  for (const auto& [tid, sample] : after) {
    const auto earlier = before.find(tid);
    const long long user =
        sample.userTicks - (earlier != before.end() ? earlier->second.userTicks : 0);
    const long long system =
        sample.systemTicks - (earlier != before.end() ? earlier->second.systemTicks : 0);
    out << tid << '\t' << sample.name << '\t' << user * 1000 / ticks << '\t'
        << system * 1000 / ticks << '\n';
  }
  return out.str();
}

std::string threadTrace(int seconds) {
  std::map<long, std::pair<std::string, std::map<char, int>>> states;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int samples = 0;
  core::WaitScope wait;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& [tid, sample] : sampleThreads()) {
      states[tid].first = sample.name;
      ++states[tid].second[sample.state];
    }
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ostringstream out;
  out << "# thread states over " << seconds << " s, " << samples << " samples\n";
  for (const auto& [tid, entry] : states) {
    out << tid << '\t' << entry.first;
    for (const auto& [state, count] : entry.second)
      out << '\t' << state << '=' << count;
    out << '\n';
  }
  return out.str();
}

std::string symbols(const std::string& addresses) {
  std::ostringstream out;
  out << "num_symbols: 1\n";
  std::size_t begin = 0;
  while (begin < addresses.size()) {
    const std::size_t end = std::min(addresses.find('+', begin), addresses.size());
    const std::string word = addresses.substr(begin, end - begin);
    begin = end + 1;
    char* rest = nullptr;
    const unsigned long long address = std::strtoull(word.c_str(), &rest, 16);
    if (word.empty() || rest == nullptr || *rest != '\0')
      continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) == 0 ||
        info.dli_sname == nullptr)
      continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out << "0x" << std::hex << address << std::dec << ' '
        << (status == 0 && demangled != nullptr ? demangled : info.dli_sname) << '\n';
    std::free(demangled);
  }
  return out.str();
}

void serveProfiling(http::Response& response, const http::Request& request) {
  const std::string& path = request.path;
  if (path == "/debug/pprof/") {
    writeText(response,
              "/debug/pprof/cmdline  the command line of the process\n"
              "/debug/pprof/profile  CPU time of every thread over ?seconds=N (default 30)\n"
              "/debug/pprof/symbol   function names of the addresses in the query or the body, "
              "joined by +\n"
              "/debug/pprof/trace    states of every thread over ?seconds=N (default 1)\n");
  } else if (path == "/debug/pprof/cmdline") {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    writeText(response, text.str());
  } else if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace") {
    const bool profile = path == "/debug/pprof/profile";
    const std::optional<int> seconds = secondsOf(request, profile ? 30 : 1);
    if (!seconds) {
      http::writePlainText(response, 400, "invalid seconds");
      return;
    }
    writeText(response, profile ? cpuProfile(*seconds) : threadTrace(*seconds));
  } else if (path == "/debug/pprof/symbol") {
    writeText(response, symbols(request.method == "POST" ? request.body : request.rawQuery));
  } else {
    http::writePlainText(response, 404, "404 page not found");
  }
}

}  // namespace

void StartProfilingServer() {
  std::thread([] {
    http::Listen listen;
    listen.port = kProfilingPort;
    // A profile holds its thread for its whole duration; two are enough for a debugging port.
    http::ServerLimits limits;
    limits.threads = 2;
    auto front = http::Open(listen, serveProfiling, http::Admission(), limits);
    core::Error error = front ? (*front)->serve() : front.error();
    if (!error)
      error = tools::newError("listener closed", ERROR_LOCATION);
    tools::log::Default().Error("Error start profiling server", {tools::log::Err(error)});
  }).detach();
}

}  // namespace idcrest
