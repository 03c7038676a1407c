// StaticFiles: maps a request path onto a file under one folder (the web
// root) without ever leaving it. The path is percent-decoded once; a NUL, a
// backslash or a ".." segment refuses it; the file found is resolved with
// every symbolic link followed, and only a result inside the root's own
// resolved path is served, so a link that points out of the root is refused.
// A folder serves its index.html. The type follows the file name's ending.
#pragma once

#include <string>
#include <string_view>

namespace kest::net {

class StaticFiles {
 public:
  // root: the folder to serve; it is resolved once, here. Root() is empty
  // when it does not exist (every lookup then fails).
  explicit StaticFiles(const std::string& root);

  const std::string& Root() const { return resolvedRoot; }

  // The real path of the regular file for urlPath ("/", "/app.js", query
  // already cut off), or empty when there is none to serve.
  std::string Resolve(std::string_view urlPath) const;

  // "text/html; charset=utf-8" for .html, and so on;
  // "application/octet-stream" for an ending it does not know.
  static const char* ContentType(std::string_view fileName);

  // The path percent-decoded; false for a bad escape or a decoded NUL.
  static bool Decode(std::string_view in, std::string& out);

 private:
  std::string resolvedRoot;
};

}  // namespace kest::net
