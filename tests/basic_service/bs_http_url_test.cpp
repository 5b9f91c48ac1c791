// bs::BsUri: parse tables, composition, setters, percent coding, query parameters.
#include "bs_http_url.h"

#include <gtest/gtest.h>

namespace {

// A row gives a text and the parts expected from Parse. Path() and Fragment() come back
// percent-decoded, so "/a%20b#f%41" reads as "/a b" and "fA". The port falls back to the one known
// for the scheme, 80 for http, and to 0 where none is known, as for grpc.
TEST(BsUri, ParsedParts) {
  // The host is expected without the brackets of an IPv6 address. The user is what stands directly
  // before the last @ sign, so "a@b@host1" gives "b".
  struct Case { std::string text, scheme, user, host; int port; std::string path, query, fragment; };
  // A port is read up to the first character that is not a digit: "80abc" gives 80, and an empty
  // port after the colon counts as not written. A drive letter decides how a leading slash is
  // treated: "/C:/dir" becomes "C:/dir" while "/C" keeps its slash. Without that slash, "C:/dir"
  // is read as scheme "C" with path "/dir".
  const Case cases[] = {
      {"grpc://host1:7000/data?x=1#top", "grpc", "", "host1", 7000, "/data", "x=1", "top"},
      {"grpc://[fe80::1]:7000/", "grpc", "", "fe80::1", 7000, "/", "", ""},
      {"http://host1/", "http", "", "host1", 80, "/", "", ""},
      {"http://host1:/", "http", "", "host1", 80, "/", "", ""},
      {"http://host1:80abc/", "http", "", "host1", 80, "/", "", ""},
      {"http://a@b@host1/", "http", "b", "host1", 80, "/", "", ""},
      {"dir/file", "", "", "", 0, "dir/file", "", ""},
      {"./a", "", "", "", 0, "./a", "", ""},
      {"abc", "", "", "", 0, "abc", "", ""},
      {"?q", "", "", "", 0, "", "q", ""},
      {"#f", "", "", "", 0, "", "", "f"},
      {"mailto:x", "mailto", "", "", 0, "x", "", ""},
      {"file:///C:/dir", "file", "", "", 0, "C:/dir", "", ""},
      {"/C:/dir", "", "", "", 0, "C:/dir", "", ""},
      {"/C", "", "", "", 0, "/C", "", ""},
      {"/\\\\share\\x", "", "", "", 0, "\\\\share\\x", "", ""},
      {"C:/dir", "C", "", "", 0, "/dir", "", ""},
      {"grpc://h/a%20b#f%41", "grpc", "", "h", 0, "/a b", "", "fA"},
      {"", "", "", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    bs::BsUri uri;
    bs::BsStatus st = uri.Parse(c.text);
    EXPECT_TRUE(st.Ok()) << c.text << ": " << st.ErrorDesc();
    EXPECT_EQ(uri.Scheme(), c.scheme) << c.text;
    EXPECT_EQ(uri.UserInfo(), c.user) << c.text;
    EXPECT_EQ(uri.Host(), c.host) << c.text;
    EXPECT_EQ(uri.Port(), c.port) << c.text;
    EXPECT_EQ(uri.Path(), c.path) << c.text;
    EXPECT_EQ(uri.RawQuery(), c.query) << c.text;
    EXPECT_EQ(uri.Fragment(), c.fragment) << c.text;
    // Having no scheme is what makes a URI relative, so "C:/dir" counts as absolute because its
    // drive letter was taken as the scheme.
    EXPECT_EQ(uri.IsRelative(), c.scheme.empty()) << c.text;
  }
}

// These rejections share code 11705, so the description is what tells them apart. It quotes the
// offending piece: the port text for a bad port, the encoded path or fragment for bad percent
// coding.
TEST(BsUri, ParseFailures) {
  struct Case { std::string text, desc; };
  // 0 and 99999 lie outside the valid range 1 to 65535. The twenty-digit port is too large for a
  // 64-bit integer and must be refused like the others, not wrapped into a number that happens to
  // fit.
  const Case cases[] = {
      {"http:", "url(http:) scheme must be followed by authority or path"},
      {"http://host1:99999/", "bad or invalid port number 99999"},
      {"http://host1:0/", "bad or invalid port number 0"},
      {"http://host1:abc/", "bad or invalid port number abc"},
      {"http://host1:99999999999999999999/", "bad or invalid port number 99999999999999999999"},
      {"http://[::1/x", "unterminated IPv6 address"},
      {"http://h/a%2", "URI encoding: two hex digits must follow percent sign /a%2"},
      {"http://h/#x%zz", "URI encoding: not a hex digit x%zz"},
  };
  for (const auto& c : cases) {
    bs::BsUri uri;
    bs::BsStatus st = uri.Parse(c.text);
    EXPECT_EQ(st.ErrorCode(), 11705) << c.text;
    EXPECT_EQ(st.ErrorDesc(), c.desc) << c.text;
  }
  bs::BsUri kept("http://host1:abc/");  // the constructor keeps what it read first
  EXPECT_EQ(kept.Scheme(), "http");
  // A constructor returns no status, so after a bad text the caller holds a partly filled object,
  // here with a scheme but no host. Code that needs the error has to call Parse.
  EXPECT_EQ(kept.Host(), "");
}

TEST(BsUri, Composition) {
  struct Case { std::string text, string, authority, path_etc, path_and_query; };
  const Case cases[] = {
      {"grpc://host1:7000/data?x=1#top", "grpc://host1:7000/data?x=1#top", "host1:7000",
       "/data?x=1#top", "/data?x=1"},
      {"grpc://[fe80::1]:7000/", "grpc://[fe80::1]:7000/", "[fe80::1]:7000", "/", "/"},
      {"http://host1/", "http://host1/", "host1", "/", "/"},
      {"file:///C:/dir", "file://C:/dir", "", "C:/dir", "C:/dir"},
      {"http://u@h/a%3fb", "http://u@h/a%3fb", "u@h", "/a%3fb", "/a%3fb"},
      {"dir/fi le", "dir/fi%20le", "", "dir/fi%20le", "dir/fi%20le"},
  };
  for (const auto& c : cases) {
    bs::BsUri uri(c.text);
    EXPECT_EQ(uri.String(), c.string) << c.text;
    EXPECT_EQ(uri.Authority(), c.authority) << c.text;
    EXPECT_EQ(uri.PathEtc(), c.path_etc) << c.text;
    EXPECT_EQ(uri.PathAndQuery(), c.path_and_query) << c.text;
  }
}

TEST(BsUri, Setters) {
  bs::BsUri a("http://host1/");
  a.SetPort(80);
  EXPECT_EQ(a.String(), "http://host1:80/");

  bs::BsUri b;
  // On an object without a port, SetScheme also stores the port known for the scheme. That is why
  // the text below contains ":80", and why the later change to https does not move it to 443.
  b.SetScheme("http");
  b.SetHost("host1");
  EXPECT_EQ(b.String(), "http://host1:80");
  b.SetScheme("https");
  EXPECT_EQ(b.Port(), 80);  // a stored port stays

  bs::BsUri c;
  // SetPath takes encoded text and stores it decoded; PathEtc encodes it again on the way out.
  c.SetPath("/a%20b");
  EXPECT_EQ(c.Path(), "/a b");
  EXPECT_EQ(c.PathEtc(), "/a%20b");
  // SetQuery takes plain text and stores it encoded: the space becomes %20 and the slash %2f,
  // while "=" stays as the divider between name and value. SetRawQuery is the way to store text
  // that is already encoded.
  c.SetQuery("k=a b/c");
  EXPECT_EQ(c.RawQuery(), "k=a%20b%2fc");
  EXPECT_EQ(c.Query(), "k=a b/c");
  c.SetFragment("x%41");
  EXPECT_EQ(c.Fragment(), "xA");
  c.SetUserInfo("us%65r");
  EXPECT_EQ(c.UserInfo(), "user");
  // One call replaces user info, host and port together, so the "user" set above gives way to
  // "who". The brackets keep the colons of the address apart from the one before the port.
  c.SetAuthority("who@[::1]:99");
  EXPECT_EQ(c.UserInfo(), "who");
  EXPECT_EQ(c.Host(), "::1");
  EXPECT_EQ(c.Port(), 99);
  c.SetPathEtc("/p?q=1#f");
  EXPECT_EQ(c.Path(), "/p");
  EXPECT_EQ(c.RawQuery(), "q=1");
  EXPECT_EQ(c.Fragment(), "f");

  // With neither host nor path, the text still gets a slash between the scheme's colon and the
  // query.
  bs::BsUri m;
  m.SetScheme("mailto");
  m.SetRawQuery("x");
  EXPECT_EQ(m.String(), "mailto:/?x");

  // Empty() ignores user info and port, so an object holding just one of these still counts as
  // empty. A path alone is enough to make it non-empty.
  bs::BsUri only_user, only_port;
  only_user.SetUserInfo("u");
  only_port.SetPort(5);
  EXPECT_TRUE(only_user.Empty());
  EXPECT_TRUE(only_port.Empty());
  EXPECT_FALSE(bs::BsUri("x").Empty());
}

// The scheme lookup is case-sensitive: "http" gives 80 but "HTTP" gives 0, the same as a scheme
// without a known port.
TEST(BsUri, WellKnownPorts) {
  struct Case { const char* scheme; int port; };
  const Case cases[] = {{"ftp", 21}, {"ssh", 22}, {"telnet", 23}, {"http", 80}, {"ws", 80},
                        {"nntp", 119}, {"ldap", 389}, {"https", 443}, {"wss", 443}, {"rtsp", 554},
                        {"sip", 5060}, {"sips", 5061}, {"xmpp", 5222}, {"HTTP", 0}, {"grpc", 0}};
  for (const auto& c : cases) {
    // The text has no port, so the value can come from nowhere but the scheme.
    bs::BsUri uri(std::string(c.scheme) + "://h/");
    EXPECT_EQ(uri.Port(), c.port) << c.scheme;
  }
}

TEST(BsUri, Encode) {
  // The reserved set names the characters to escape for one part of a URI, on top of those escaped
  // everywhere. "&=" passes unchanged through RESERVED_QUERY, where the two divide parameters, but
  // becomes "%26%3d" under RESERVED_QUERY_PARAM, where they belong to a name or value.
  struct Case { std::string in; const std::string* reserved; std::string out; };
  // Bytes above 0x7f are escaped one at a time with lowercase digits, so the two UTF-8 bytes c3 a9
  // give "%c3%a9". A plus in a query must be escaped because reading the parameters turns a bare
  // plus into a space.
  const Case cases[] = {
      {" ", &bs::BsUri::RESERVED_PATH, "%20"},
      {"\xc3\xa9", &bs::BsUri::RESERVED_PATH, "%c3%a9"},
      {"%", &bs::BsUri::RESERVED_FRAGMENT, "%25"},
      {"a/b?c", &bs::BsUri::RESERVED_PATH, "a/b%3fc"},
      {"a+b", &bs::BsUri::RESERVED_QUERY, "a%2bb"},
      {"Az09-_.~", &bs::BsUri::RESERVED_QUERY_PARAM, "Az09-_.~"},
      {"&=", &bs::BsUri::RESERVED_QUERY, "&="},
      {"&=", &bs::BsUri::RESERVED_QUERY_PARAM, "%26%3d"},
      {"#&+/:;=?@", &bs::BsUri::RESERVED_FRAGMENT, "#&+/:;=?@"},
      {"<>{}|\\\"^`!*'()$,[]\x7f", &bs::BsUri::RESERVED_FRAGMENT,
       "%3c%3e%7b%7d%7c%5c%22%5e%60%21%2a%27%28%29%24%2c%5b%5d%7f"},
  };
  for (const auto& c : cases) {
    // Encode appends to its output, and the prefix shows that earlier content survives. Callers
    // that reuse a string have to clear it themselves.
    std::string out = "pre:";
    EXPECT_TRUE(bs::BsUri::Encode(c.in, *c.reserved, out).Ok());
    EXPECT_EQ(out, "pre:" + c.out) << c.in;
  }
  EXPECT_EQ(bs::BsUri::ILLEGAL.size(), 19u);
}

// Decode stops at the first bad escape and leaves in the output what it had decoded so far, so
// "100%" fails with "100" already written. A caller must look at the status before using the text.
TEST(BsUri, Decode) {
  // With plus set, a plus becomes a space after the question mark but not before it: "a+b?c+d"
  // gives "a+b?c d".
  struct Case { std::string in; bool plus; int code; std::string out; std::string desc; };
  const Case cases[] = {
      {"%41%4a", false, 0, "AJ", ""},
      {"100%", false, 11705, "100", "URI encoding: no hex digit following percent sign 100%"},
      {"%4", false, 11705, "", "URI encoding: two hex digits must follow percent sign %4"},
      {"%g1", false, 11705, "", "URI encoding: not a hex digit %g1"},
      {"%1g", false, 11705, "", "URI encoding: not a hex digit %1g"},
      {"a+b?c+d", true, 0, "a+b?c d", ""},
      {"a+b?c+d", false, 0, "a+b?c+d", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    bs::BsStatus st = bs::BsUri::Decode(c.in, out, c.plus);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(st.ErrorDesc(), c.desc) << c.in;
  }
}

TEST(BsUri, QueryParameters) {
  bs::BsUri uri;
  uri.AddQueryParameter("k", "a b&c");
  // The & inside the value has to be stored as %26. Left bare, it would end the value at "a b" and
  // start a second parameter named "c".
  EXPECT_EQ(uri.RawQuery(), "k=a%20b%26c");
  uri.AddQueryParameter("e", "");
  EXPECT_EQ(uri.RawQuery(), "k=a%20b%26c&e=");
  using P = bs::BsUri::QueryParameters;
  EXPECT_EQ(uri.GetQueryParameters(), (P{{"k", "a b&c"}, {"e", ""}}));

  struct Case { std::string query; P params; };
  // An empty piece between two & signs yields a pair of empty strings, while a trailing & adds
  // nothing. A value that cannot be decoded becomes empty and reading goes on, so "bad=%zz&ok=1"
  // still delivers ok.
  const Case cases[] = {
      {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"x=1+2%2B3", {{"x", "1 2+3"}}},
      {"a=1&", {{"a", "1"}}},
      {"bad=%zz&ok=1", {{"bad", ""}, {"ok", "1"}}},
  };
  for (const auto& c : cases) {
    bs::BsUri q;
    q.SetRawQuery(c.query);
    EXPECT_EQ(q.GetQueryParameters(), c.params) << c.query;
  }
  bs::BsUri set;
  set.SetRawQuery("old=1");
  // Unlike AddQueryParameter, this replaces the whole query: "old=1" is gone afterwards.
  set.SetQueryParameters(P{{"a", "1"}, {"b", "?"}});
  EXPECT_EQ(set.RawQuery(), "a=1&b=%3f");
}

}  // namespace
