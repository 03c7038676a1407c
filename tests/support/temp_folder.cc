/*
 * Makes a uniquely named folder, reads and writes files under it and deletes the tree on
 * destruction; the derived class also moves the whole process's current folder there and back.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kest::testing {

TempFolder::TempFolder() {
  const std::string pattern =
      (std::filesystem::temp_directory_path() / "kest-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path = name.data();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TempFolder::Write(const std::string& name, const std::string& text) const {
  std::error_code ignored;
  std::filesystem::create_directories((path / name).parent_path(), ignored);
  std::ofstream out(path / name, std::ios::binary);
  out << text;
}

std::string TempFolder::Read(const std::string& name) const {
  std::ifstream in(path / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CurrentFolder::CurrentFolder() : previous(std::filesystem::current_path()) {
  std::filesystem::current_path(Path());
}

// Runs before the base destructor, so the process has moved back before the folder is removed.
CurrentFolder::~CurrentFolder() {
  std::error_code ignored;
  std::filesystem::current_path(previous, ignored);
}

}  // namespace kest::testing
