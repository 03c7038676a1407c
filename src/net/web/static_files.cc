/*
 * Turns a decoded request path into the real path of a regular file, and picks a content type from
 * a file name. The constructor fixes the resolved root that Resolve later joins to the path and
 * compares against. Resolve checks the decoded text first and the resolved result second, because
 * only the file system can tell where a link leads. Failure along the way comes back as an empty
 * string.
 */
#include "net/web/static_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace kest::net {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

StaticFiles::StaticFiles(const std::string& root) {
  if (IsFolder(root)) resolvedRoot = RealPath(root);
}

bool StaticFiles::Decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" at the end has i + 2 equal to the size and is
      // refused.
      if (i + 2 >= in.size()) return false;
      const int high = HexDigit(in[i + 1]);
      const int low = HexDigit(in[i + 2]);
      if (high < 0 || low < 0) return false;
      // For "%2F" this gives 2 * 16 + 15 = 47, a slash.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%00" is caught too; a NUL would cut the path short at c_str().
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

std::string StaticFiles::Resolve(std::string_view urlPath) const {
  if (resolvedRoot.empty() || urlPath.empty() || urlPath.front() != '/') return {};
  std::string path;
  // Decoding comes before the segment check, so "/a%2F.." is split as "/a/.." and refused.
  if (!Decode(urlPath, path)) return {};
  // Segment by segment: nothing that climbs, nothing a file system might read
  // as another separator.
  std::size_t start = 1;
  // Empty segments pass, so "/" goes through one round with an empty segment.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment == ".." || segment == "." || segment.find('\\') != std::string_view::npos) {
      return {};
    }
    start = end + 1;
  }
  std::string candidate = resolvedRoot + path;
  if (IsFolder(candidate)) {
    if (candidate.back() != '/') candidate += '/';
    candidate += "index.html";
  }
  // Resolved after index.html is added, so a link at that name is followed and checked too.
  const std::string real = RealPath(candidate);
  if (real.empty() || !IsRegularFile(real)) return {};
  // A matching prefix is not enough: with root "/srv/web", "/srv/web2/a" matches eight characters
  // but has '2' where a slash must follow. Root "/" already ends in its slash.
  if (real.compare(0, resolvedRoot.size(), resolvedRoot) != 0 ||
      (real.size() > resolvedRoot.size() && real[resolvedRoot.size()] != '/' &&
       resolvedRoot != "/")) {
    return {};
  }
  return real;
}

const char* StaticFiles::ContentType(std::string_view fileName) {
  struct Type {
    const char* ending;
    const char* type;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".ts", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  for (const Type& t : kTypes) {
    // The comparison is case-sensitive, so "A.PNG" gets the fallback type.
    if (EndsWith(fileName, t.ending)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace kest::net
