/*
 * Answers browser requests with the files of a web root found near the program file. addStatic
 * picks that root once at start-up and registers a fallback handler, which strips the path prefix,
 * cleans the path and sends a path that names no file to the entry page of the single-page
 * application. An existing path goes to serveFile, which decides between redirect, index page,
 * listing and plain file. The helpers share no changing state: each writes its outcome straight
 * into the Response, so a caller returns right after using one.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <core/StringUtils.hpp>
#include <core/http/Util.hpp>
#include <pannet/Server.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "SystemFailure.hpp"

namespace pannet::server {

namespace {

namespace fs = std::filesystem;

// A request path with "." and ".." resolved and slashes collapsed, always absolute; a final
// "/", also one that a final "." or ".." stands for, stays.
std::string cleanPath(const std::string& path) {
  return core::http::util::cleanPath(path, core::http::util::CleanPathRule::RouteDotDirectories);
}

// Text written into HTML.
std::string htmlEscaped(const std::string& text) {
  return core::string_utils::htmlEscape(text, false, core::string_utils::HtmlEscapeStyle::Minimal);
}

// The nosniff header keeps browsers from guessing another type for the plain text body.
void notFound(api::Response& w) {
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

// The extension decides first, in lower case, so LOGO.PNG is image/png. The content matters only
// for an extension not in the table: a NUL byte anywhere makes it binary, otherwise it goes out as
// UTF-8 text.
std::string contentType(const fs::path& file, const std::string& content) {
  static const std::vector<std::pair<std::string, std::string>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (extension == known)
      return type;
  }
  const bool binary = content.find('\0') != std::string::npos;
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Reads the whole file into memory. The body has to be set before the Content-Type header, as
// contentType looks at w.body. A file that cannot be opened becomes a 404.
void serveContent(const fs::path& file, api::Response& w) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    notFound(w);
    return;
  }
  std::ostringstream content;
  content << in.rdbuf();
  w.status = 200;
  w.body = content.str();
  w.setHeader("Content-Type", contentType(file, w.body));
}

void localRedirect(api::Response& w, const std::string& location) {
  w.status = 301;
  w.setHeader("Location", location);
}

// Last element of a path without its trailing slashes: /docs/api/ gives api. The loop stops at one
// character, so a lone slash survives it and then gives an empty name.
std::string baseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Directory names get their slash before sorting, so their links lead straight to the directory
// with no further redirect. The sort is needed because directory_iterator promises no order.
void listDirectory(const fs::path& dir, api::Response& w) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec))
      name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const std::string& name : names)
    body += "<a href=\"" + htmlEscaped(name) + "\">" + htmlEscaped(name) + "</a>\n";
  body += "</pre>\n";
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.body = body;
}

// Files of the web root as a static file server answers them: a directory through its
// "index.html" (or a listing), with the redirects that keep relative links working.
void serveFile(const fs::path& root, const std::string& urlPath, api::Response& w) {
  const std::string path = urlPath.empty() || urlPath.front() != '/' ? "/" + urlPath : urlPath;
  const std::string name = cleanPath(path);
  // The index page is to have one address, that of its directory: /docs/index.html is redirected
  // to ./ and so to /docs/. The directory branch below then serves the file itself.
  if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/index.html") == 0) {
    localRedirect(w, "./");
    return;
  }
  // relative_path drops the leading slash; appending an absolute path with the / operator would
  // replace root instead of extending it.
  const fs::path file = root / fs::path(name).relative_path();
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) {
    notFound(w);
    return;
  }
  if (fs::is_directory(status)) {
    // Relative links resolve against the last slash of the address, so a directory must be
    // addressed with one. For /docs the Location is docs/, which leads to /docs/. Being relative,
    // it also keeps the path prefix that the handler has already taken off.
    if (path.back() != '/') {
      localRedirect(w, baseName(path) + "/");
      return;
    }
    const fs::path index = file / "index.html";
    if (fs::is_regular_file(index, ec)) {
      serveContent(index, w);
      return;
    }
    listDirectory(file, w);
    return;
  }
  if (path.back() == '/') {
    localRedirect(w, "../" + baseName(path));
    return;
  }
  serveContent(file, w);
}

}  // namespace

core::Error addStatic(Router& router, const std::string& programFile) {
  std::error_code ec;
  // Symbolic links are resolved, so the directories below are those of the real program file. On
  // failure nothing has been registered yet.
  const fs::path program = fs::canonical(programFile, ec);
  if (ec)
    return detail::systemFailure("cannot resolve the program file " + programFile, ec.value(),
                                 ERROR_LOCATION);
  const fs::path programDir = program.parent_path();
  // For a program /opt/app/bin/server this is /opt/app/www-pannet, with the path prefix as a
  // subdirectory; if it does not exist, /opt/app/bin/web/dist is taken.
  const fs::path installed = programDir.parent_path() / "www-pannet";
  const fs::path root = fs::exists(installed, ec)
                            ? installed / fs::path(PannetPathPrefix).relative_path()
                            : programDir / "web" / "dist";
  const tools::log::Logger log = tools::log::Default();
  log.Debug("Serving static files from " + root.string());
  log.Debug(std::string("Pannet path prefix: ") + PannetPathPrefix);

  // The handler holds its own copy of root, since the local variable is gone once addStatic
  // returns.
  router.NotFound([root](const api::Request& r, api::Response& w) {
    std::string path = r.path;
    const std::string prefix = PannetPathPrefix;
    if (!prefix.empty()) {
      // compare cuts its range to the length of path, so a path shorter than the prefix just
      // counts as different.
      if (path.compare(0, prefix.size(), prefix) != 0) {
        notFound(w);
        return;
      }
      path = path.substr(prefix.size());
    }
    tools::log::Default().Debug("Handling request path: " + path);
    // Cleaned as an absolute path, the request cannot name anything outside the web root.
    const fs::path wanted = root / fs::path(cleanPath("/" + path)).relative_path();
    std::error_code missing;
    // The entry page is sent with serveContent, because serveFile would answer /index.html with a
    // redirect. The error code overload makes a failed lookup count as missing instead of
    // throwing.
    if (!fs::exists(wanted, missing)) {
      // A route of the single-page application: its entry page.
      serveContent(root / "index.html", w);
      return;
    }
    serveFile(root, path, w);
  });

  router.Handle("GET", std::string(ConfigApiPathPrefix) + "/" + ConfigApiVersion + "/whoami",
                [](const api::Request& r, api::Response& w) {
                  w.status = 200;
                  w.setHeader("Content-Type", "text/plain; charset=utf-8");
                  w.body = "Hello " + htmlEscaped(r.header("X-Vexmoor-Admin-Username")) + "!";
                });
  return core::Success();
}

}  // namespace pannet::server
