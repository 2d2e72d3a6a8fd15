// Child program for the process tests. Without arguments it reports how it was started, one
// "key=value" line each: uid, gid, groups (sorted), pid, pgid, sid, cwd, fds (open
// descriptors but the listing's own), sigblk and sigign (the blocked and the ignored signals,
// in hexadecimal as the kernel shows them) and one "env=" line per environment variable.
// "spew <lines>" writes <lines> numbered 100-byte lines to stdout and as many to stderr,
// alternating between the two.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string numberedLine(long number) {
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "%08ld", number);
  return std::string(prefix) + std::string(91, 'x') + "\n";
}

int report() {
  std::string text;
  text += "uid=" + std::to_string(::getuid()) + "\n";
  text += "gid=" + std::to_string(::getgid()) + "\n";
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(groups.size()), groups.data());
  std::sort(groups.begin(), groups.end());
  text += "groups=";
  for (std::size_t i = 0; i < groups.size(); ++i)
    text += (i > 0 ? "," : "") + std::to_string(groups[i]);
  text += "\n";
  text += "pid=" + std::to_string(::getpid()) + "\n";
  text += "pgid=" + std::to_string(::getpgid(0)) + "\n";
  text += "sid=" + std::to_string(::getsid(0)) + "\n";
  char cwd[4096];
  text += std::string("cwd=") + (::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?") + "\n";

  text += "fds=";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return 2;
  std::vector<int> fds;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
        std::atoi(entry->d_name) != ::dirfd(dir))
      fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (std::size_t i = 0; i < fds.size(); ++i)
    text += (i > 0 ? "," : "") + std::to_string(fds[i]);
  text += "\n";

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"SigBlk", "SigIgn"}) {
      const std::string prefix = std::string(key) + ":";
      if (line.compare(0, prefix.size(), prefix) != 0)
        continue;
      std::string value = line.substr(prefix.size());
      value.erase(0, value.find_first_not_of(" \t"));
      std::string name(key);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      text += name + "=" + value + "\n";
    }
  }

  for (char** entry = environ; *entry != nullptr; ++entry)
    text += std::string("env=") + *entry + "\n";
  writeAll(STDOUT_FILENO, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "spew") == 0) {
    const long lines = std::atol(argv[2]);
    for (long i = 0; i < lines; ++i) {
      writeAll(STDOUT_FILENO, numberedLine(i));
      writeAll(STDERR_FILENO, numberedLine(i));
    }
    return 0;
  }
  return report();
}
