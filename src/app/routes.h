#pragma once
// The HTTP rules without the network: which rule answers a request, and how a built-in page
// file is answered (redirects, content types, byte ranges).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/embedfs.h"

namespace kelva {

enum class Route {
  websocket,     // "Upgrade: websocket" at "/"
  upgradeOther,  // "Upgrade: websocket" anywhere else: empty 200
  file,          // "/" and "/embed/...": a page file
  versionJs,     // "/version.js"
  frmwImport,    // a POST to "/frmw": a firmware image brought in from the page
  empty,         // everything else: empty 200
};

// `path` is the decoded request path without its query; `upgrade` the "Upgrade" header value;
// `post` whether the method is POST.
Route chooseRoute(std::string_view path, std::optional<std::string_view> upgrade, bool post = false);

// The largest body a request may carry: a firmware image for "/frmw", little for the rest.
std::uint64_t bodyLimit(Route r);

// Lexical clean-up of a slash-separated path: "." and ".." resolved, slashes folded, rooted.
std::string cleanPath(std::string_view path);

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};
enum class RangeResult { none, ok, invalid, noOverlap };
// Parses a "Range" header against a body of `size` bytes. `none` means: serve the whole body.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// A complete answer to a file request.
struct FileAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request for `path` (beginning with "/embed/" or exactly "/embed/" after the "/"
// rewrite) from `tree`. `range` is the "Range" header, if any; `boundary` the separator used
// for answers of several ranges.
FileAnswer serveFile(const EmbedTree& tree, std::string_view path, std::optional<std::string_view> range,
                     const std::string& boundary);

// The content type of a file name, by its extension.
std::string contentTypeOf(std::string_view name);

// The rule for every request's "Host" header: "localhost", an IPv4 address or an IPv6 address in
// brackets, followed by ":" and the server's `port`. A name that some DNS server answers (DNS
// rebinding: a foreign site's name that now points here) is refused.
bool hostAllowed(std::optional<std::string_view> host, unsigned short port);

// The WebSocket handshake's "Origin" rule: a well-formed absolute URL whose host and port equal
// the request's "Host" header (case-insensitive; default ports filled in by scheme).
bool originAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

}  // namespace kelva

namespace kelva {
// The decoded path of a request target, without query or fragment; nothing when its
// percent-encoding is broken.
std::optional<std::string> requestPath(std::string_view target);

// The decoded value of the first `name=` parameter of the target's query ("+" a space); nothing
// without one, or when its percent-encoding is broken.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);
}  // namespace kelva
