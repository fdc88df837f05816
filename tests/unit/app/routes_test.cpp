#include "app/routes.h"

#include <gtest/gtest.h>

#include "app/version.h"

namespace kelva {
namespace {

TEST(Routes, RuleOrder) {
  struct Case {
    const char* path;
    std::optional<std::string_view> upgrade;
    Route want;
    bool post = false;
  } cases[] = {
      {"/", "websocket", Route::websocket},
      {"/embed/", "websocket", Route::upgradeOther},
      {"/version.js", "websocket", Route::upgradeOther},
      {"/", "WebSocket", Route::file},  // only the exact value upgrades
      {"/", std::nullopt, Route::file},
      {"/embed/frontPage.js", std::nullopt, Route::file},
      {"/embed", std::nullopt, Route::empty},
      {"/version.js", std::nullopt, Route::versionJs},
      {"/version", std::nullopt, Route::empty},
      {"/favicon.ico", std::nullopt, Route::empty},
      {"/frmw", std::nullopt, Route::frmwImport, true},
      {"/frmw", std::nullopt, Route::empty},  // only a POST brings an image
      {"/frmw/", std::nullopt, Route::empty, true},
      {"/frmw", "websocket", Route::upgradeOther, true},
      {"/version.js", std::nullopt, Route::versionJs, true},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseRoute(c.path, c.upgrade, c.post), c.want) << c.path << " " << c.post;
  EXPECT_EQ(bodyLimit(Route::frmwImport), 16u * 1024 * 1024);
  EXPECT_EQ(bodyLimit(Route::file), 1u << 20);
}

TEST(Routes, QueryParameters) {
  const std::string_view t = "/frmw?type=%EF%BF%BD%EF%BF%BD&replace=yes&empty=&bare&sp=a+b%2B#frag=x";
  EXPECT_EQ(queryParam(t, "type"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(queryParam(t, "replace"), "yes");
  EXPECT_EQ(queryParam(t, "empty"), "");
  EXPECT_EQ(queryParam(t, "bare"), "");
  EXPECT_EQ(queryParam(t, "sp"), "a b+");
  EXPECT_EQ(queryParam(t, "frag"), std::nullopt);
  EXPECT_EQ(queryParam(t, "typ"), std::nullopt);
  EXPECT_EQ(queryParam("/frmw", "type"), std::nullopt);
  EXPECT_EQ(queryParam("/frmw?type=T1&type=W1", "type"), "T1");
  EXPECT_EQ(queryParam("/frmw?type=%G1", "type"), std::nullopt);
}

TEST(Routes, RequestPathDecodesAndDropsQuery) {
  EXPECT_EQ(requestPath("/version.js?x=1"), "/version.js");
  EXPECT_EQ(requestPath("/embed/a%20b.js#frag"), "/embed/a b.js");
  EXPECT_EQ(requestPath("/%7Eu"), "/~u");
  EXPECT_FALSE(requestPath("/bad%2"));
  EXPECT_FALSE(requestPath("/bad%zz"));
}

TEST(Routes, CleanPath) {
  EXPECT_EQ(cleanPath("/embed/../embed/./x.js"), "/embed/x.js");
  EXPECT_EQ(cleanPath("//embed///x"), "/embed/x");
  EXPECT_EQ(cleanPath("/../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(cleanPath(""), "/");
}

TEST(Routes, Ranges) {
  struct Case {
    const char* header;
    RangeResult want;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  } cases[] = {
      {"bytes=0-9", RangeResult::ok, {{0, 10}}},
      {"bytes=90-", RangeResult::ok, {{90, 10}}},
      {"bytes=-5", RangeResult::ok, {{95, 5}}},
      {"bytes=-500", RangeResult::ok, {{0, 100}}},
      {"bytes=95-200", RangeResult::ok, {{95, 5}}},
      {"bytes=0-1, 5-6", RangeResult::ok, {{0, 2}, {5, 2}}},
      {"bytes=100-", RangeResult::noOverlap, {}},
      {"bytes=200-300", RangeResult::noOverlap, {}},
      {"bytes=200-300,0-0", RangeResult::ok, {{0, 1}}},
      {"bytes=5-1", RangeResult::invalid, {}},
      {"bytes=x-1", RangeResult::invalid, {}},
      {"items=0-1", RangeResult::invalid, {}},
      {"bytes=1", RangeResult::invalid, {}},
      {"bytes=0-99,0-99", RangeResult::none, {}},  // more than the whole body: served whole
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> got;
    EXPECT_EQ(parseRanges(c.header, 100, got), c.want) << c.header;
    if (c.want != RangeResult::ok) continue;
    ASSERT_EQ(got.size(), c.ranges.size()) << c.header;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(got[i].length, c.ranges[i].second) << c.header;
    }
  }
}

const EmbeddedFile files[] = {{"frontPage.js", "0123456789"}, {"index.html", "<html>"}, {"kelva.ico", "ico"}};
const EmbedTree tree{files};

TEST(Routes, ServeFile) {
  auto page = serveFile(tree, "/embed/", std::nullopt, "B");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>");

  auto redirect = serveFile(tree, "/embed/index.html", std::nullopt, "B");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.at(0).second, "./");

  auto missing = serveFile(tree, "/embed/nothing.js", std::nullopt, "B");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  auto part = serveFile(tree, "/embed/frontPage.js", "bytes=2-4", "B");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");

  auto parts = serveFile(tree, "/embed/frontPage.js", "bytes=0-0,8-", "B");
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.body,
            "\r\n--B\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n0"
            "\r\n--B\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n89"
            "\r\n--B--\r\n");
}

TEST(Routes, ContentTypes) {
  EXPECT_EQ(contentTypeOf("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeOf("frontPage.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeOf("frontPage.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeOf("kelva.ico"), "image/x-icon");
  EXPECT_EQ(contentTypeOf("KelvaLogo.png"), "image/png");
}

TEST(Routes, OriginMustNameTheRequestedHost) {
  struct Case {
    std::optional<std::string_view> origin, host;
    bool want;
  } cases[] = {
      {"http://localhost:11102", "localhost:11102", true},
      {"http://LOCALHOST:11102/", "localhost:11102", true},
      {"http://127.0.0.1:11102/embed/?x", "127.0.0.1:11102", true},
      {"http://localhost", "localhost", true},
      {"https://localhost:443", "localhost:443", true},
      {"http://[::1]:11102", "[::1]:11102", true},
      {std::nullopt, "localhost:11102", false},
      {"http://localhost:11102", std::nullopt, false},
      {"null", "localhost:11102", false},
      {"/embed/", "localhost:11102", false},
      {"http://evil.example:11102", "localhost:11102", false},
      {"http://localhost:11103", "localhost:11102", false},
      {"http://localhost", "localhost:11102", false},
      {"http://user@localhost:11102", "localhost:11102", false},
      {"://localhost:11102", "localhost:11102", false},
      {"http://", "localhost:11102", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originAllowed(c.origin, c.host), c.want) << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
}

TEST(Routes, HostMustBeLocalhostOrAnAddressWithThePort) {
  struct Case {
    std::optional<std::string_view> host;
    bool want;
  } cases[] = {
      {"localhost:11102", true},
      {"LocalHost:11102", true},
      {"127.0.0.1:11102", true},
      {"127.255.0.9:11102", true},
      {"[::1]:11102", true},
      {"[0:0:0:0:0:0:0:1]:11102", true},
      {"10.77.0.1:11102", true},  // an address of the machine, as a site host types it
      {"192.168.35.200:11102", true},
      {"[fe80::1]:11102", true},
      {"[2001:db8::7:127.0.0.1]:11102", true},
      {"[::ffff:10.0.0.1]:11102", true},
      // DNS rebinding: a foreign name that has come to point at this machine.
      {"rebind.evil.example:11102", false},
      {"evil.example:11102", false},
      {"localhost.evil.example:11102", false},
      {"localhost.:11102", false},
      {"sub.localhost:11102", false},
      {"127.0.0.1.nip.io:11102", false},
      {"workstation:11102", false},
      // Without the port, or with another one.
      {"localhost", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"localhost:80", false},
      {"localhost:011102", false},
      {"localhost:11102:11102", false},
      {"localhost:", false},
      // Address forms a browser never writes, and broken literals.
      {"2130706433:11102", false},
      {"0x7f.0.0.1:11102", false},
      {"127.1:11102", false},
      {"127.0.0.01:11102", false},
      {"127.0.0.256:11102", false},
      {"1.2.3.4.5:11102", false},
      {"::1:11102", false},
      {"[::1:11102", false},
      {"[]:11102", false},
      {"[1:2:3:4:5:6:7:8:9]:11102", false},
      {"[1::2::3]:11102", false},
      {"[1:2:3]:11102", false},
      {"[12345::1]:11102", false},
      {"[fe80::1%25eth0]:11102", false},
      {"[localhost]:11102", false},
      {":11102", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 11102), c.want) << c.host.value_or("(none)");
  EXPECT_TRUE(hostAllowed("localhost:8080", 8080));
}

TEST(Version, DecodesTheRecordAndFallsBackToZeros) {
  auto v = version();
  EXPECT_EQ(v.text, "v1.3.8.227-c12a3b1");
  EXPECT_EQ(versionScript(v), "version = \"v1.3.8\"");
  EXPECT_EQ(versionScript(v).size(), 18u);

  auto broken = decodeVersion("{not json");
  EXPECT_EQ(broken.text, "");
  EXPECT_EQ(versionScript(broken), "version = \"v0.0.0\"");

  auto partial = decodeVersion(R"({"FixedFileInfo":{"FileVersion":{"Major":2,"Minor":"x","Patch":5}},"StringFileInfo":{"ProductVersion":7}})");
  EXPECT_EQ(versionScript(partial), "version = \"v2.0.5\"");
  EXPECT_EQ(partial.text, "");
}

}  // namespace
}  // namespace kelva
