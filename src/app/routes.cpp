/*
 * Decides how an HTTP request is answered, from its text alone: the functions keep no state, so
 * what they return depends on their arguments only. chooseRoute sorts a request by path and
 * upgrade, and bodyLimit sizes the body by that route. serveFile builds the whole answer for an
 * embedded file, using cleanPath to find its name, contentTypeOf for its type and parseRanges for
 * the parts wanted. hostAllowed and originAllowed judge the two headers, while requestPath and
 * queryParam take the raw request target apart.
 */
#include "app/routes.h"

#include <algorithm>
#include <cctype>

namespace kelva {

Route chooseRoute(std::string_view path, std::optional<std::string_view> upgrade, bool post) {
  // The upgrade is looked at before the path rules, so a websocket request for "/embed/x" becomes
  // upgradeOther and never a file.
  if (upgrade && *upgrade == "websocket") return path == "/" ? Route::websocket : Route::upgradeOther;
  if (path == "/" || path.starts_with("/embed/")) return Route::file;
  if (path == "/version.js") return Route::versionJs;
  // Any other method on "/frmw" falls through to the empty answer.
  if (path == "/frmw" && post) return Route::frmwImport;
  return Route::empty;
}

// 16 MiB for a firmware import, 1 MiB for every other route.
std::uint64_t bodyLimit(Route r) { return r == Route::frmwImport ? 16 * 1024 * 1024 : 1 << 20; }

// Resolves "." and ".." and drops empty segments, so the result starts with "/" and has no
// trailing one: "/embed//a/../b/" gives "/embed/b".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // "<=" lets the last segment, possibly empty, go through the loop too; i then becomes size + 1
  // and ends it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is ignored, so the result cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseNum(std::string_view s, std::uint64_t& out) {
  // 19 digits is the longest length at which every number fits 64 bits; 20 digits could overflow.
  // A sign or inner space fails the digit check below.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// Reads a Range header into `out`, in the order asked. Malformed text gives invalid and may leave
// earlier ranges in `out`, so use `out` only on ok.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeResult::invalid;
  header.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    auto ra = trim(header.substr(0, comma));
    // Empty list elements are skipped, as in "bytes=0-1,,5-6".
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      auto first = trim(ra.substr(0, dash)), last = trim(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::uint64_t n = 0;
        if (last.empty() || !parseNum(last, n)) return RangeResult::invalid;
        // Asking for more than there is yields the whole file: "-500" of 200 bytes becomes start
        // 0, length 200.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
      } else {
        std::uint64_t start = 0;
        if (!parseNum(first, start)) return RangeResult::invalid;
        r.start = start;
        if (last.empty()) {
          r.length = start < size ? size - start : 0;
        } else {
          std::uint64_t end = 0;
          if (!parseNum(last, end) || start > end) return RangeResult::invalid;
          // The end is inclusive: with size 100, "90-150" is cut to 90-99, length 10. For an empty
          // file size - 1 wraps around, but the start < size test below then makes the length 0.
          if (end >= size) end = size - 1;
          r.length = start < size ? end - start + 1 : 0;
        }
      }
      if (r.length == 0)
        noOverlap = true;  // starts past the end, or asks for no byte at all
      else
        out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A range outside the file is only an error when no other range is usable; otherwise it is left
  // out silently.
  if (noOverlap && out.empty()) return RangeResult::noOverlap;
  std::uint64_t sum = 0;
  for (auto& r : out) sum += r.length;
  // Ranges that together exceed the file, such as "0-99,0-99" of 100 bytes (sum 200), are
  // disregarded and the caller sends the file whole. A header with no range in it, "bytes=", ends
  // here too.
  if (out.empty() || sum > size) return RangeResult::none;
  return RangeResult::ok;
}

std::string contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Checks run in a fixed order: index redirect, name lookup, trailing slash redirect, then ranges.
// Each early return carries only the headers set up to there.
FileAnswer serveFile(const EmbedTree& tree, std::string_view path, std::optional<std::string_view> range,
                     const std::string& boundary) {
  FileAnswer a;
  auto notFound = [&] {
    a.status = 404;
    a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    a.body = "404 page not found\n";
    return a;
  };
  // Tested on the raw path and before any lookup, so it redirects whether or not such a file
  // exists. The index itself is served for the folder "/embed/".
  if (path.ends_with("/index.html")) {
    a.status = 301;
    a.headers = {{"Location", "./"}};
    return a;
  }
  std::string clean = cleanPath(path);
  std::string name;
  if (clean == "/embed") {
    name = "index.html";
  } else if (clean.starts_with("/embed/")) {
    // 7 is the length of "/embed/"; the cleaned path has no trailing slash, so the name is not
    // empty.
    name = clean.substr(7);
  } else {
    return notFound();
  }
  // The tree is asked for plain names only; anything in a subfolder is not found.
  if (name.find('/') != std::string::npos) return notFound();
  const EmbeddedFile* f = tree.find(name);
  if (!f) return notFound();
  // cleanPath has removed the slash, so the raw path must be asked. "/embed/app.js/" is sent to
  // "../app.js", which a browser resolves to "/embed/app.js".
  if (clean != "/embed" && path.ends_with("/")) {
    // A file asked for as a folder goes to its own name.
    a.status = 301;
    a.headers = {{"Location", "../" + name}};
    return a;
  }
  const std::string type = contentTypeOf(name);
  const std::uint64_t size = f->data.size();
  a.headers = {{"Accept-Ranges", "bytes"}};
  std::vector<ByteRange> ranges;
  RangeResult rr = range ? parseRanges(*range, size, ranges) : RangeResult::none;
  if (rr == RangeResult::invalid || rr == RangeResult::noOverlap) {
    a.status = 416;
    // The size is told only when the ranges were well formed but missed the file; malformed text
    // gets no Content-Range.
    if (rr == RangeResult::noOverlap) a.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    a.headers.push_back({"X-Content-Type-Options", "nosniff"});
    a.body = rr == RangeResult::noOverlap ? "invalid range: failed to overlap\n" : "invalid range\n";
    return a;
  }
  auto contentRange = [&](const ByteRange& r) {
    // Start 10 and length 5 give "10-14". parseRanges leaves out zero lengths, so the subtraction
    // cannot go below the start.
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
  };
  // No usable range: the whole file, with the status FileAnswer starts out with.
  if (rr == RangeResult::none) {
    a.headers.push_back({"Content-Type", type});
    a.body = std::string(f->data);
  } else if (ranges.size() == 1) {
    a.status = 206;
    a.headers.push_back({"Content-Range", contentRange(ranges[0])});
    a.headers.push_back({"Content-Type", type});
    a.body = std::string(f->data.substr(ranges[0].start, ranges[0].length));
  } else {
    a.status = 206;
    a.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
    // Each part repeats the file's type and its own range; the outer Content-Type only names the
    // boundary.
    for (auto& r : ranges) {
      a.body += "\r\n--" + boundary + "\r\nContent-Range: " + contentRange(r) + "\r\nContent-Type: " + type +
                "\r\n\r\n";
      a.body += f->data.substr(r.start, r.length);
    }
    a.body += "\r\n--" + boundary + "--\r\n";
  }
  return a;
}

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

// Splits "host[:port]" (IPv6 literals in brackets) and fills in the default port.
bool hostPort(std::string_view hp, std::string_view defPort, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  size_t colon;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host, so both sides of a comparison must go through this
    // function.
    host = lower(hp.substr(0, close + 1));
    auto rest = hp.substr(close + 1);
    if (rest.empty()) {
      port = defPort;
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else if ((colon = hp.rfind(':')) != std::string_view::npos) {
    host = lower(hp.substr(0, colon));
    port = hp.substr(colon + 1);
  } else {
    host = lower(hp);
    port = defPort;
  }
  // "host:" with nothing after the colon means the default port as well.
  if (port.empty()) port = defPort;
  if (host.empty()) return false;
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

namespace {

// Dotted decimal with four parts 0..255 and no leading zeros, as a browser writes an address.
bool isIPv4Literal(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    auto part = s.substr(0, dot);
    // At most three digits a part also keeps v below 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// An IPv6 address in text form (groups of one to four hexadecimal digits, at most one "::", an
// IPv4 address in the last two groups' place), without zone.
bool isIPv6Literal(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    // Taken off first because the loop expects a group before each colon. For "::" alone nothing
    // is left and the loop does not run.
    s.remove_prefix(2);
  } else if (s.front() == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    auto g = s.substr(0, colon);
    if (colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
      if (!isIPv4Literal(g)) return false;
      groups += 2;
      break;
    }
    if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), [](unsigned char c) { return std::isxdigit(c); }))
      return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // One colon is already gone, so another here means "::"; a second such gap would be ambiguous.
    if (s.starts_with(":")) {
      if (gap) return false;
      gap = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing ":"
    }
  }
  // A gap stands for at least one group, leaving room for seven written ones; without it all eight
  // must be there.
  return gap ? groups <= 7 : groups == 8;
}

}  // namespace

bool hostAllowed(std::optional<std::string_view> host, unsigned short port) {
  if (!host) return false;
  std::string_view h = *host;
  const std::string suffix = ":" + std::to_string(port);
  // The port must be written out and match: for port 8080, "localhost" alone is refused.
  if (!h.ends_with(suffix)) return false;
  h.remove_suffix(suffix.size());
  if (lower(h) == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') return isIPv6Literal(h.substr(1, h.size() - 2));
  // Any name other than localhost ends up here and fails, since only address literals pass.
  return isIPv4Literal(h);
}

bool originAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin || !host) return false;
  std::string_view o = *origin;
  size_t sep = o.find("://");
  // An opaque origin, sent as "null", has no "://" and is refused here.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = lower(o.substr(0, sep));
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }) ||
      !std::isalpha(static_cast<unsigned char>(scheme[0])))
    return false;
  auto rest = o.substr(sep + 3);
  auto auth = rest.substr(0, rest.find_first_of("/?#"));
  // User information would otherwise be taken into the host or port by hostPort.
  if (auth.find('@') != std::string_view::npos) return false;
  if (std::any_of(auth.begin(), auth.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return false;
  std::string_view def = (scheme == "https" || scheme == "wss") ? "443" : "80";
  std::string oh, op, hh, hp;
  if (!hostPort(auth, def, oh, op)) return false;
  if (!hostPort(*host, "80", hh, hp)) return false;
  // Hosts were lowercased by hostPort; ports are compared as text, so "080" differs from "80".
  return oh == hh && op == hp;
}

}  // namespace kelva

namespace kelva {

namespace {

// Percent-decoding; with `plusIsSpace` (a query) "+" stands for a space.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(plusIsSpace && text[i] == '+' ? ' ' : text[i]);
      continue;
    }
    // Both digits must exist and be hexadecimal, so "%4" at the end fails the whole text. This
    // check also keeps stoi below from throwing.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> requestPath(std::string_view target) {
  // The cut comes before the decoding, so an encoded "%3F" stays in the path as "?" and does not
  // start a query.
  return percentDecoded(target.substr(0, target.find_first_of("?#")), false);
}

std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    const size_t eq = pair.find('=');
    // The first pair of that name wins. Names are compared undecoded; a name without "=" gives an
    // empty value, and a bad escape in the value gives nothing, just like a missing name.
    if (pair.substr(0, eq) == name) return percentDecoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // The last pair has no "&" after it, so removing size + 1 characters would run past the end.
    if (pair.size() == query.size()) break;
    query.remove_prefix(pair.size() + 1);
  }
  return std::nullopt;
}

}  // namespace kelva
