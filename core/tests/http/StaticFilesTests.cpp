/*
 * Serves files from a real temporary directory tree and checks what a client gets back. SetUp
 * builds the tree anew for each test, request() makes the Request, and handle() passes it to
 * util::handleFileRequest with the www directory and the "/static/" prefix. Other tests call
 * util::requestedFile, which turns a relative path into a resolved file path or an empty one as
 * refusal, and util::setFileResponse, which sends the path it is given. Log lines count as results
 * too, so a LogCapture has to exist before the call it watches.
 */
#include <core/http/StaticFiles.hpp>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/conversion.hpp>
#include <testing/TestSupport.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

#include <testing/Compression.hpp>
#include <testing/LogCapture.hpp>

namespace core::http {
namespace {

namespace fs = std::filesystem;
using test_support::inflateAll;
using test_support::writeFile;

using test_support::kQtWebKit;

// www/ with an index, a script with both precompressed variants, a subdirectory, a link
// that stays inside and one that leads out to a secret beside www/.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = dir_.file("www");
    fs::create_directories(www_ + "/sub");
    writeFile(www_ + "/index.htm", "<p>index</p>");
    writeFile(www_ + "/x.js", "var x = 1;");
    // The variants hold plain marker words instead of compressed data, so a response body shows
    // which of the three files was sent.
    writeFile(www_ + "/x.js.br", "BROTLI");
    writeFile(www_ + "/x.js.gz", "GZIPPED");
    writeFile(www_ + "/sub/page.txt", "plain text page");
    // This file really exists, so its refusal in RefusedPaths comes from the ".." inside its name
    // and not from a missing file.
    writeFile(www_ + "/a..b", "dots");
    writeFile(dir_.file("secret.txt"), "secret");
    fs::create_symlink(www_ + "/sub/page.txt", www_ + "/inside.txt");
    fs::create_symlink(dir_.file("secret.txt"), www_ + "/outside.txt");
    // Links to the parent of www/, so "up/secret.txt" has no ".." in its text and leaves the
    // directory only once links are followed.
    fs::create_directory_symlink(dir_.str(), www_ + "/up");
  }

  // The Host value ends up in the redirect's Location. An empty acceptEncoding leaves that header
  // out altogether instead of sending it empty.
  Request request(const std::string& uri, const std::string& acceptEncoding = "") {
    Request result;
    result.setUri(uri);
    result.addHeader("Host", "h.example");
    if (!acceptEncoding.empty())
      result.addHeader("Accept-Encoding", acceptEncoding);
    return result;
  }

  void handle(const Request& req, Response* response) {
    util::handleFileRequest(www_, "/static/", req, response);
  }

  testing_support::TempDir dir_;
  std::string www_;
};

TEST_F(StaticFiles, BaseRedirectIndexAndOtherPrefixes) {
  Response redirect;
  handle(request("/static"), &redirect);
  EXPECT_EQ(redirect.statusCode(), 301);
  EXPECT_EQ(redirect.headerValue("Location"), "http://h.example/static/");

  Response index;
  // The query plays no part in the lookup, and the empty path left after the prefix selects
  // index.htm.
  handle(request("/static/?v=2"), &index);
  EXPECT_EQ(index.statusCode(), 200);
  EXPECT_EQ(index.body(), "<p>index</p>");
  EXPECT_EQ(index.contentType(), "text/html");
  EXPECT_EQ(index.headerValue("Cache-Control"), "public, max-age=0, must-revalidate");
  EXPECT_FALSE(index.headerValue("Last-Modified").empty());

  Response other;
  handle(request("/other/x"), &other);
  EXPECT_EQ(other.statusCode(), 404);
  // The page repeats the request path HTML-escaped, "/" as "&#x2F;", so text from the URI cannot
  // turn into markup.
  EXPECT_EQ(other.body(), "&#x2F;other&#x2F;x not found");

  Response sub;
  handle(request("/static/sub/page.txt"), &sub);
  EXPECT_EQ(sub.statusCode(), 200);
  EXPECT_EQ(sub.body(), "plain text page");
  EXPECT_EQ(sub.contentType(), "text/plain");
}

TEST_F(StaticFiles, RefusedPaths) {
  // A refusal is an empty path in all rows; warns tells two kinds apart. Paths refused for their
  // text, and missing files, leave no log line, while a link that resolves outside www/ logs a
  // warning with the path as requested.
  struct Case {
    const char* relative;
    bool warns;
  } cases[] = {{"../secret.txt", false}, {"sub/../index.htm", false}, {"a..b", false},
               {"/etc/passwd", false},   {"missing.txt", false},      {"outside.txt", true},
               {"up/secret.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Made afresh for each path, so that the empty-log check sees nothing from the row before.
    test_support::LogCapture log;
    EXPECT_TRUE(util::requestedFile(www_, c.relative).getPath().empty());
    if (c.warns) {
      EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                               std::string("Non www-local-path URI requested: ") + c.relative));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }

  // Through the handler: 404 without any log line for "..".
  test_support::LogCapture log;
  Response dots;
  handle(request("/static/../secret.txt"), &dots);
  EXPECT_EQ(dots.statusCode(), 404);
  EXPECT_TRUE(log.empty());
  Response link;
  // Comes after the empty-log check because outside.txt is a path that logs a warning, as the
  // table shows.
  handle(request("/static/outside.txt"), &link);
  EXPECT_EQ(link.statusCode(), 404);
  // The URI does not contain "secret", so finding the word here would mean that the linked file's
  // contents got out.
  EXPECT_EQ(link.body().find("secret"), std::string::npos);
}

TEST_F(StaticFiles, ResolvedPaths) {
  // requestedFile answers with links resolved, and the temporary directory may itself lie behind a
  // link, so the expected paths start from the canonical form.
  const std::string real = fs::canonical(www_).string();
  EXPECT_EQ(util::requestedFile(www_, "inside.txt").getPath(), real + "/sub/page.txt");
  EXPECT_EQ(util::requestedFile(www_, "sub/page.txt").getPath(), real + "/sub/page.txt");
  // An empty relative path means www/ itself and is not a refusal, which would be an empty result.
  EXPECT_EQ(util::requestedFile(www_, "").getPath(), real);

  Response inside;
  handle(request("/static/inside.txt"), &inside);
  EXPECT_EQ(inside.statusCode(), 200);
  EXPECT_EQ(inside.body(), "plain text page");

  // A www directory that does not exist is logged as an error.
  test_support::LogCapture log;
  EXPECT_TRUE(util::requestedFile(dir_.file("nowhere"), "x").getPath().empty());
  EXPECT_FALSE(log.empty());
}

TEST_F(StaticFiles, PrecompressedVariants) {
  Response both;
  // "br" wins although the header names gzip first: the order in the header does not decide. The
  // content type is still that of x.js, not of the variant's own file name.
  handle(request("/static/x.js", "gzip, br"), &both);
  EXPECT_EQ(both.statusCode(), 200);
  EXPECT_EQ(both.contentEncoding(), "br");
  EXPECT_EQ(both.body(), "BROTLI");
  EXPECT_EQ(both.contentType(), "text/javascript");

  Response gzip;
  handle(request("/static/x.js", "gzip"), &gzip);
  EXPECT_EQ(gzip.contentEncoding(), "gzip");
  EXPECT_EQ(gzip.body(), "GZIPPED");
  EXPECT_EQ(gzip.contentType(), "text/javascript");

  // No variant: compressed on the fly.
  Response onTheFly;
  handle(request("/static/sub/page.txt", "gzip"), &onTheFly);
  EXPECT_EQ(onTheFly.contentEncoding(), "gzip");
  EXPECT_EQ(inflateAll(onTheFly.body()), "plain text page");
  // The length counts the compressed bytes that are sent, not the 15 bytes of the page.
  EXPECT_EQ(onTheFly.contentLength(), onTheFly.body().size());

  Response none;
  // The variants exist here too, but a request without Accept-Encoding gets the plain script.
  handle(request("/static/x.js"), &none);
  EXPECT_FALSE(none.containsHeader("Content-Encoding"));
  EXPECT_EQ(none.body(), "var x = 1;");
}

TEST_F(StaticFiles, IfModifiedSince) {
  const FilePath file(www_ + "/sub/page.txt");
  const auto modified = boost::posix_time::from_time_t(file.getLastWriteTime());
  // The date has to equal the file's time to the second. One second later is also answered with
  // the whole file, so the rule is not "unchanged since".
  struct Case {
    boost::posix_time::ptime sent;
    int status;
  } cases[] = {{modified, 304},
               {modified + boost::posix_time::seconds(1), 200},
               {modified - boost::posix_time::seconds(1), 200}};
  for (const auto& c : cases) {
    Request req = request("/static/sub/page.txt");
    req.addHeader("If-Modified-Since", util::httpDate(c.sent));
    Response response;
    handle(req, &response);
    EXPECT_EQ(response.statusCode(), c.status);
    EXPECT_EQ(response.headerValue("Last-Modified"), util::httpDate(modified));
    if (c.status == 304) {
      EXPECT_FALSE(response.containsHeader("Content-Type"));
      EXPECT_TRUE(response.body().empty());
    } else {
      EXPECT_EQ(response.body(), "plain text page");
    }
  }
}

TEST_F(StaticFiles, FileResponseDirectly) {
  // A file gone by the time it is sent answers 404, through the not-found handler if set.
  Response gone;
  util::setFileResponse(&gone, FilePath(www_ + "/vanished.txt"), request("/static/vanished.txt"));
  EXPECT_EQ(gone.statusCode(), 404);
  Response handled;
  bool called = false;
  // Answers 410 instead of 404, so the final status proves that the handler's answer is the one
  // that stands.
  handled.setNotFoundHandler([&](const Request&, Response* out) {
    called = true;
    out->setStatusCode(410);
  });
  util::setFileResponse(&handled, FilePath(www_ + "/vanished.txt"), request("/x"));
  EXPECT_TRUE(called);
  EXPECT_EQ(handled.statusCode(), 410);

  // A small page for the Qt WebKit browser is padded with spaces to 1024 bytes.
  Request qt = request("/static/index.htm");
  qt.addHeader("User-Agent", kQtWebKit);
  Response padded;
  util::setFileResponse(&padded, FilePath(www_ + "/index.htm"), qt);
  // The page has 12 bytes, so 1012 spaces follow it. The streamed form of the same padding uses
  // "0" characters instead.
  ASSERT_EQ(padded.body().size(), 1024u);
  EXPECT_EQ(padded.body().substr(0, 12), "<p>index</p>");
  EXPECT_EQ(padded.body().find_first_not_of(' ', 12), std::string::npos);

  // An unreadable file (a directory) becomes a 500 page.
  Response unreadable;
  // The path exists, so this passes the not-found case and fails at reading.
  util::setFileResponse(&unreadable, FilePath(www_ + "/sub"), request("/static/sub"));
  EXPECT_EQ(unreadable.statusCode(), 500);
  EXPECT_EQ(unreadable.contentType(), "text/html");
}

}  // namespace
}  // namespace core::http
