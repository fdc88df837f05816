// The HTTP rules as the server applies them to one request, fed with any request target, Range
// header and Upgrade header (the input's first three lines; a missing line is a missing header):
// the decoded path, the route, the lexical clean-up, the byte ranges, and the answer from the
// built-in page tree. Nothing is ever answered from outside the tree.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/routes.h"
#include "fuzz.h"

namespace {

using namespace kelva;

const std::string kBoundary = "0123456789abcdef0123456789abcd";

std::string header(const FileAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return {};
}

void checkCleanPath(std::string_view path) {
  const std::string c = cleanPath(path);
  FUZZ_CHECK(!c.empty() && c.front() == '/');
  FUZZ_CHECK(c == "/" || c.back() != '/');
  FUZZ_CHECK(c.find("//") == std::string::npos);
  for (std::size_t i = 0; i < c.size();) {
    const std::size_t j = std::min(c.find('/', i + 1), c.size());
    const std::string_view seg(c.data() + i + 1, j - i - 1);
    FUZZ_CHECK(seg != "." && seg != "..");
    i = j;
  }
  FUZZ_CHECK(cleanPath(c) == c);
}

void checkRanges(std::string_view h, std::uint64_t size) {
  std::vector<ByteRange> out;
  const RangeResult r = parseRanges(h, size, out);
  if (r != RangeResult::ok) return;
  FUZZ_CHECK(!out.empty());
  std::uint64_t sum = 0;
  for (const auto& b : out) {
    FUZZ_CHECK(b.length > 0 && b.start < size && b.length <= size - b.start);
    sum += b.length;
  }
  FUZZ_CHECK(sum <= size);
}

// "bytes a-b/n" as the answer writes it.
bool contentRange(std::string_view text, std::uint64_t& a, std::uint64_t& b, std::uint64_t& n) {
  unsigned long long x, y, z;
  if (std::sscanf(std::string(text).c_str(), "bytes %llu-%llu/%llu", &x, &y, &z) != 3) return false;
  a = x, b = y, n = z;
  return true;
}

void checkAnswer(const EmbedTree& tree, std::string_view p, std::optional<std::string_view> range) {
  const FileAnswer a = serveFile(tree, p, range, kBoundary);
  const std::string clean = cleanPath(p);
  if (a.status == 301) {
    const std::string to = header(a, "Location");
    if (p.ends_with("/index.html")) {
      FUZZ_CHECK(to == "./");
    } else {
      FUZZ_CHECK(to.starts_with("../") && tree.find(to.substr(3)) != nullptr);
    }
    return;
  }
  if (a.status == 404) {
    FUZZ_CHECK(a.body == "404 page not found\n");
    return;
  }
  FUZZ_CHECK(a.status == 200 || a.status == 206 || a.status == 416);
  // Only a file of the tree, asked for by its own name under /embed/, is answered.
  const std::string name = clean == "/embed" ? "index.html" : clean.substr(0, 7) == "/embed/" ? clean.substr(7) : "";
  const EmbeddedFile* f = tree.find(name);
  FUZZ_CHECK(f != nullptr);
  if (a.status == 416) {
    FUZZ_CHECK(range.has_value());
    return;
  }
  FUZZ_CHECK(header(a, "Accept-Ranges") == "bytes");
  if (a.status == 200) {
    FUZZ_CHECK(a.body == f->data);
    FUZZ_CHECK(header(a, "Content-Type") == contentTypeOf(name));
    return;
  }
  FUZZ_CHECK(range.has_value());
  const std::string type = header(a, "Content-Type");
  std::uint64_t from, to, total;
  if (!type.starts_with("multipart/byteranges")) {
    FUZZ_CHECK(contentRange(header(a, "Content-Range"), from, to, total));
    FUZZ_CHECK(total == f->data.size() && from <= to && to < total);
    FUZZ_CHECK(a.body == f->data.substr(from, to - from + 1));
    return;
  }
  FUZZ_CHECK(type == "multipart/byteranges; boundary=" + kBoundary);
  // Every part holds the bytes its Content-Range names; the parts add up to at most the file.
  const std::string sep = "\r\n--" + kBoundary;
  std::uint64_t sum = 0;
  std::size_t at = a.body.find(sep);
  FUZZ_CHECK(at == 0);
  int parts = 0;
  while (true) {
    const std::size_t next = a.body.find(sep, at + sep.size());
    if (next == std::string::npos) {
      FUZZ_CHECK(a.body.substr(at) == sep + "--\r\n");
      break;
    }
    const std::string_view part(a.body.data() + at + sep.size(), next - at - sep.size());
    const std::size_t crs = part.find("Content-Range: ");
    const std::size_t headEnd = part.find("\r\n\r\n");
    FUZZ_CHECK(crs != std::string_view::npos && headEnd != std::string_view::npos);
    FUZZ_CHECK(contentRange(part.substr(crs + 15), from, to, total));
    FUZZ_CHECK(total == f->data.size() && from <= to && to < total);
    FUZZ_CHECK(part.substr(headEnd + 4) == f->data.substr(from, to - from + 1));
    sum += to - from + 1;
    ++parts;
    at = next;
  }
  FUZZ_CHECK(parts >= 2 && sum <= f->data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::lines(fuzz::bytes(data, size), 3);
  const std::string_view target = in[0];
  std::optional<std::string_view> range, upgrade;
  if (in.size() > 1) range = in[1];
  if (in.size() > 2) upgrade = in[2];

  if (range) {
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000},
                            std::numeric_limits<std::uint64_t>::max()})
      checkRanges(*range, n);
  }
  checkCleanPath(target);

  const auto path = requestPath(target);
  if (!path) return 0;
  FUZZ_CHECK(path->size() <= target.size());
  checkCleanPath(*path);

  const Route route = chooseRoute(*path, upgrade);
  const bool ws = upgrade && *upgrade == "websocket";
  const bool file = *path == "/" || path->starts_with("/embed/");
  FUZZ_CHECK((route == Route::websocket) == (ws && *path == "/"));
  FUZZ_CHECK((route == Route::upgradeOther) == (ws && *path != "/"));
  FUZZ_CHECK((route == Route::file) == (!ws && file));
  FUZZ_CHECK((route == Route::versionJs) == (!ws && *path == "/version.js"));
  if (route != Route::file) return 0;

  static const EmbedTree tree = embed::web();
  const std::string p = *path == "/" ? "/embed/" : *path;
  checkAnswer(tree, p, range);
  return 0;
}
