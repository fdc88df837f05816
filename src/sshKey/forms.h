#pragma once
// The bodies and addresses of the web-interface requests. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace kelva {

// URL query escaping: letters, digits and "-_.~" stay, a space becomes "+", every other byte
// "%" and two upper-case hexadecimal digits.
std::string queryEscape(std::string_view s);

// The log-on form: its three fields sorted by name, each value escaped.
std::string logonBody(std::string_view user, std::string_view password);

// A multipart form body with one file part: field "filename", file "key.pub",
// "application/octet-stream", `content` as it is.
std::string multipartKeyBody(std::string_view boundary, std::string_view content);

// Whether an HTML page asks for a password: it holds an input of type "password" (in any case,
// with or without quotes). A log-on answered with such a page was refused.
bool isLogonPage(std::string_view html);

// 30 random bytes in hexadecimal: a boundary that no key text holds.
std::string randomBoundary();

// An absolute http URL taken apart.
struct httpUrl {
  std::string host;    // as written, without the port
  std::string port;    // "80" when not written
  std::string target;  // path and query, at least "/"
  std::string text() const;  // "http://host[:port]target"
};

// Parses "http://host[:port][/path][?query][#fragment]"; nothing for anything else, with
// `err` saying why.
std::optional<httpUrl> parseHttpUrl(std::string_view url, std::string& err);

// The URL a redirect's Location names, read against the URL that was asked for.
std::optional<httpUrl> resolveLocation(const httpUrl& base, std::string_view location, std::string& err);

// Whether two URLs name the same host: the same port, and the same address (or, for names, the
// same name in any case). A name and an address are never the same host.
bool sameHost(const httpUrl& a, const httpUrl& b);

}  // namespace kelva
