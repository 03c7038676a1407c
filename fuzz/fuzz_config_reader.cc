// fuzz-deps: kest_config
// Feeds arbitrary bytes to the configuration reader as a file and checks the
// shape of what comes back: every reading succeeds, tags are single tokens that
// never open a comment, "echo"/"encryptionkey" carry exactly one non-blank-led
// argument, and no other argument is empty, holds a blank or is a lone "\".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_reader.h"

namespace {

bool HasBlank(const kest::BString& s) {
  return std::strchr(s.Text(), ' ') != nullptr || std::strchr(s.Text(), '\t') != nullptr;
}

const std::string& ScratchPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/kest-fuzz-config-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  std::vector<kest::config::ConfigEntry> entries;
  if (kest::config::ConfigReader(path.c_str()).ReadEntries(entries) != kest::kOk) std::abort();

  const kest::BString echo("echo");
  const kest::BString key("encryptionkey");
  for (const kest::config::ConfigEntry& entry : entries) {
    if (entry.tag.Length() == 0 || HasBlank(entry.tag) || entry.tag.CharAt(0) == '#') std::abort();
    if (entry.tag.EqualsIgnoreCase(echo) || entry.tag.EqualsIgnoreCase(key)) {
      if (entry.arguments.size() != 1) std::abort();
      const char first = entry.arguments[0].CharAt(0);
      if (first == '\0' || first == ' ' || first == '\t') std::abort();
      continue;
    }
    for (const kest::BString& argument : entry.arguments) {
      if (argument.Length() == 0 || HasBlank(argument) || argument == kest::BString("\\")) {
        std::abort();
      }
    }
  }
  // At most one entry per line the reader starts on, and a line needs a tag and
  // at least one more character.
  if (entries.size() > size / 2 + 1) std::abort();
  return 0;
}
