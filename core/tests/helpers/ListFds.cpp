// Prints the numbers of this process's open descriptors, one per line, leaving out the one
// the listing itself uses.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return 2;
  const int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own)
      std::printf("%d\n", fd);
  }
  ::closedir(dir);
  return 0;
}
