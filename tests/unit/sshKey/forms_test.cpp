// The bodies and addresses of the web-interface requests.
#include <gtest/gtest.h>

#include <set>

#include "sshKey/forms.h"

namespace kelva {
namespace {

TEST(LogonBody, FieldsSortedAndValuesEscaped) {
  struct {
    std::string user, password, body;
  } cases[] = {
      {"kelva", "vosEkR3n", "logon=Login&password=vosEkR3n&username=kelva"},
      {"kelva", "a b&c", "logon=Login&password=a+b%26c&username=kelva"},
      {"us er", "-_.~", "logon=Login&password=-_.~&username=us+er"},
      {"kelva", "=?/%+#", "logon=Login&password=%3D%3F%2F%25%2B%23&username=kelva"},
      {"k", "\xC3\xA4\x01", "logon=Login&password=%C3%A4%01&username=k"},
      {"", "", "logon=Login&password=&username="},
  };
  for (const auto& c : cases) EXPECT_EQ(logonBody(c.user, c.password), c.body) << c.password;
}

TEST(MultipartBody, OneFilePartWithTheKeyAsItIs) {
  const std::string key = "ssh-rsa AAAA kelva@field";
  EXPECT_EQ(multipartKeyBody("b0undary", key),
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"filename\"; filename=\"key.pub\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "ssh-rsa AAAA kelva@field\r\n"
            "--b0undary--\r\n");
}

TEST(MultipartBody, BoundariesAreRandomHexOfSixtyCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b = randomBoundary();
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(HttpUrl, Parse) {
  struct {
    std::string url;
    bool ok;
    std::string host, port, target;
  } cases[] = {
      {"http://10.0.0.1/logon/LogonRpm.htm", true, "10.0.0.1", "80", "/logon/LogonRpm.htm"},
      {"http://10.0.0.1:8080/a?b=c#frag", true, "10.0.0.1", "8080", "/a?b=c"},
      {"HTTP://host", true, "host", "80", "/"},
      {"http://host?x", true, "host", "80", "/?x"},
      {"https://10.0.0.1/", false, "", "", ""},
      {"http:/10.0.0.1/", false, "", "", ""},
      {"http://10.0.0.1:99999/", false, "", "", ""},
      {"http://user@10.0.0.1/", false, "", "", ""},
      {"http:///path", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto u = parseHttpUrl(c.url, err);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(HttpUrl, RedirectLocations) {
  std::string err;
  const httpUrl base = *parseHttpUrl("http://10.0.0.1/userRpm/Sshv2KeyDownloadAdRpm?x=1", err);
  struct {
    std::string location, url;
  } cases[] = {
      {"/logon/LogonRpm.htm", "http://10.0.0.1/logon/LogonRpm.htm"},
      {"Other.htm", "http://10.0.0.1/userRpm/Other.htm"},
      {"../a/./b.htm?q=1", "http://10.0.0.1/a/b.htm?q=1"},
      {"?y=2", "http://10.0.0.1/userRpm/Sshv2KeyDownloadAdRpm?y=2"},
      {"//10.0.0.2:81/p", "http://10.0.0.2:81/p"},
      {"http://10.0.0.3/q#top", "http://10.0.0.3/q"},
      {"/a/../../b", "http://10.0.0.1/b"},
  };
  for (const auto& c : cases) {
    auto u = resolveLocation(base, c.location, err);
    ASSERT_TRUE(u) << c.location << ": " << err;
    EXPECT_EQ(u->text(), c.url) << c.location;
  }
  EXPECT_FALSE(resolveLocation(base, "https://10.0.0.1/", err));
  EXPECT_EQ(err, "unsupported protocol scheme \"https\"");
}

TEST(LogonPage, AnInputOfTypePassword) {
  struct {
    const char* html;
    bool logon;
  } cases[] = {
      {"<input type=\"password\" name=\"pw\">", true},
      {"<INPUT NAME=pw TYPE=PASSWORD>", true},
      {"<input type = 'password'/>", true},
      {"<input\ntype=password\n>", true},
      {"<input type=\"text\" name=\"password\">", false},
      {"<input type=\"passwords\">", false},
      {"<p>Enter your password</p>", false},
      {"<input datatype=password>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLogonPage(c.html), c.logon) << c.html;
}

}  // namespace
}  // namespace kelva
