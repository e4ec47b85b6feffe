/*
 * Collects names in readdir's own order, without sorting them.
 */
#include "dir_names.h"

#include <dirent.h>
#include <sys/stat.h>

namespace e2e {

std::vector<std::string> enumeratedNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    struct stat status;
    // Flag 0 follows links; an entry that fstatat cannot resolve, such as a dangling link, stays
    // in the list.
    if (fstatat(dirfd(dir), entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode)) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace e2e
