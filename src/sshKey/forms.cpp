#include "sshKey/forms.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <random>
#include <vector>

namespace kelva {

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 1;  // past the leading "/"
  bool trailing = false;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string seg(path.substr(i, j - i));
    trailing = false;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string logonBody(std::string_view user, std::string_view password) {
  return "logon=Login&password=" + queryEscape(password) + "&username=" + queryEscape(user);
}

std::string multipartKeyBody(std::string_view boundary, std::string_view content) {
  std::string b;
  b.append("--").append(boundary).append("\r\n");
  b.append("Content-Disposition: form-data; name=\"filename\"; filename=\"key.pub\"\r\n");
  b.append("Content-Type: application/octet-stream\r\n\r\n");
  b.append(content);
  b.append("\r\n--").append(boundary).append("--\r\n");
  return b;
}

std::string randomBoundary() {
  static const char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    auto v = static_cast<unsigned>(rd()) & 0xFF;
    out.push_back(hex[v >> 4]);
    out.push_back(hex[v & 15]);
  }
  return out;
}

std::string httpUrl::text() const {
  return "http://" + host + (port == "80" ? "" : ":" + port) + target;
}

std::optional<httpUrl> parseHttpUrl(std::string_view url, std::string& err) {
  const auto colon = url.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
  std::string lower;
  for (char c : scheme) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower != "http" || url.substr(colon + 1, 2) != "//") {
    err = lower.empty() || lower == "http" ? "malformed URL \"" + std::string(url) + "\""
                                           : "unsupported protocol scheme \"" + lower + "\"";
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  if (auto f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  httpUrl u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos) {
    err = "unsupported host in URL \"" + std::string(url) + "\"";
    return std::nullopt;
  }
  const auto pc = authority.find(':');
  u.host = std::string(authority.substr(0, pc));
  u.port = pc == std::string_view::npos ? "80" : std::string(authority.substr(pc + 1));
  if (u.port.empty()) u.port = "80";
  bool digits = u.port.size() <= 5;
  for (char c : u.port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (u.host.empty() || !digits || std::stoul(u.port) > 65535) {
    err = "malformed URL \"" + std::string(url) + "\"";
    return std::nullopt;
  }
  return u;
}

std::optional<httpUrl> resolveLocation(const httpUrl& base, std::string_view location, std::string& err) {
  if (auto f = location.find('#'); f != std::string_view::npos) location = location.substr(0, f);
  // With a scheme of its own: absolute.
  const auto colon = location.find(':');
  const auto firstSep = location.find_first_of("/?");
  if (colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep))
    return parseHttpUrl(location, err);
  if (location.substr(0, 2) == "//") return parseHttpUrl("http:" + std::string(location), err);
  httpUrl u = base;
  const std::string basePath = base.target.substr(0, base.target.find('?'));
  if (location.empty()) {
    u.target = base.target;
  } else if (location[0] == '/') {
    const auto q = location.find('?');
    u.target = removeDotSegments(location.substr(0, q)) + std::string(q == std::string_view::npos ? "" : location.substr(q));
  } else if (location[0] == '?') {
    u.target = basePath + std::string(location);
  } else {
    const auto q = location.find('?');
    const std::string dir = basePath.substr(0, basePath.rfind('/') + 1);
    u.target = removeDotSegments(dir + std::string(location.substr(0, q))) +
               std::string(q == std::string_view::npos ? "" : location.substr(q));
  }
  return u;
}

bool sameHost(const httpUrl& a, const httpUrl& b) {
  if (std::stoul(a.port) != std::stoul(b.port)) return false;
  boost::system::error_code ea, eb;
  const auto x = boost::asio::ip::make_address(a.host, ea);
  const auto y = boost::asio::ip::make_address(b.host, eb);
  if (!ea || !eb) return !ea && !eb && x == y;
  if (a.host.size() != b.host.size()) return false;
  for (std::size_t i = 0; i < a.host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
      return false;
  return true;
}

}  // namespace kelva

namespace kelva {

bool isLogonPage(std::string_view html) {
  std::string low(html);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t at = low.find("type"); at != std::string::npos; at = low.find("type", at + 4)) {
    // An attribute of its own: "type" after a blank, then "=", an optional quote and "password".
    if (at == 0 || !blank(low[at - 1])) continue;
    std::size_t i = at + 4;
    while (i < low.size() && blank(low[i])) ++i;
    if (i >= low.size() || low[i] != '=') continue;
    ++i;
    while (i < low.size() && blank(low[i])) ++i;
    if (i < low.size() && (low[i] == '"' || low[i] == '\'')) ++i;
    if (low.compare(i, 8, "password") != 0) continue;
    i += 8;
    if (i == low.size() || low[i] == '"' || low[i] == '\'' || low[i] == '>' || low[i] == '/' || blank(low[i])) return true;
  }
  return false;
}

}  // namespace kelva
