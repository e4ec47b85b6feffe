// Lists a directory as a scan of it sees it, for tests that compare a
// program's output with the names it must report.
#ifndef SCANHARNESS_TESTS_SUPPORT_DIR_NAMES_H
#define SCANHARNESS_TESTS_SUPPORT_DIR_NAMES_H

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// The entries of `directory` that are not directories (links followed),
// hidden names included, in the order that Linux enumerates them. Empty when
// the directory cannot be opened.
std::vector<std::string> enumeratedNames(const std::filesystem::path& directory);

}  // namespace e2e

#endif
