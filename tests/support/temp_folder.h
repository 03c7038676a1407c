// TempFolder: a fresh folder under the system's temporary folder, removed with
// everything in it at the end. CurrentFolder is one that is also the current
// folder for its whole life (for code that reads and writes relative paths);
// the previous current folder comes back at the end.
#pragma once

#include <filesystem>
#include <string>

namespace kest::testing {

class TempFolder {
 public:
  TempFolder();
  virtual ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path; }
  // The full path of name inside the folder.
  std::string File(const std::string& name) const { return (path / name).string(); }
  // Writes text as the whole file name (folders on the way are made).
  void Write(const std::string& name, const std::string& text) const;
  // The whole file name; empty when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path;
};

class CurrentFolder : public TempFolder {
 public:
  CurrentFolder();
  ~CurrentFolder() override;

 private:
  std::filesystem::path previous;
};

}  // namespace kest::testing
