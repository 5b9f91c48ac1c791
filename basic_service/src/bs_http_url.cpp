// bs::BsUri: parsing, composition and percent coding.
#include "bs_http_url.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "bs_string_helper.h"

namespace bs {

// Splits a URI into scheme, user info, host, port, path, query and fragment, and puts it together
// again. Parsing runs from parse through parseAuthority and parseHostAndPort to parsePathEtc,
// which hands out the path, query and fragment. The path and fragment are held decoded and encoded
// again on output, while the query is held encoded, so that an escaped '&' or '=' is not mistaken
// for a separator. Encode and Decode append to their output, which is why the setters clear the
// field first.
const std::string BsUri::RESERVED_PATH = "?#";
// Leaves out '&' and '=', so SetQuery can take a whole query and keep its separators.
const std::string BsUri::RESERVED_QUERY = "?#/:;+@";
// Adds '&' and '=', because inside a single name or value they are data and must be escaped.
const std::string BsUri::RESERVED_QUERY_PARAM = "?#/:;+@&=";
const std::string BsUri::RESERVED_FRAGMENT = "";
// Escaped in every component. '%' is among them, so encoding text that is already encoded escapes
// it a second time.
const std::string BsUri::ILLEGAL = "%<>{}|\\\"^`!*'()$,[]";

BsUri::BsUri() : _port(0) {}

// The parse status is dropped here; use Parse when the caller must know whether the URI was valid.
BsUri::BsUri(const std::string& uri) : _port(0) { parse(uri); }

BsUri::~BsUri() {}

BsStatus BsUri::Parse(const std::string& uri) { return parse(uri); }

// A port of 0 means none was given; the scheme's default is used then, or 0 for a scheme not in
// the table.
int BsUri::Port() const { return _port != 0 ? _port : getWellKnownPort(); }

// Decoding turns "%26" into a plain '&', so the result cannot be split reliably; use
// GetQueryParameters for that.
std::string BsUri::Query() const {
  std::string out;
  Decode(_query, out, false);
  return out;
}

std::string BsUri::Authority() const {
  std::string out;
  if (!_user_info.empty()) out += _user_info + "@";
  // Only an IPv6 address has a colon in the host. Parsing strips its brackets, so they are put
  // back to keep the port separate.
  if (_host.find(':') != std::string::npos) {
    out += "[" + _host + "]";
  } else {
    out += _host;
  }
  if (_port != 0) out += ":" + std::to_string(_port);
  return out;
}

std::string BsUri::PathAndQuery() const {
  std::string out;
  Encode(_path, RESERVED_PATH, out);
  if (!_query.empty()) out += "?" + _query;
  return out;
}

std::string BsUri::PathEtc() const {
  std::string out = PathAndQuery();
  if (!_fragment.empty()) {
    out += "#";
    Encode(_fragment, RESERVED_FRAGMENT, out);
  }
  return out;
}

std::string BsUri::String() const {
  std::string out;
  // Without a scheme the result is a relative reference, and the authority is left out.
  if (_scheme.empty()) {
    Encode(_path, RESERVED_PATH, out);
  } else {
    out = _scheme + ":";
    std::string auth = Authority();
    if (!auth.empty() || _scheme == "file") out += "//" + auth;
    if (!_path.empty()) {
      // Without this slash, host "h" and path "a" would run together as "ha".
      if (!auth.empty() && _path[0] != '/') out += "/";
      Encode(_path, RESERVED_PATH, out);
    } else if (!_query.empty() || !_fragment.empty()) {
      out += "/";
    }
  }
  if (!_query.empty()) out += "?" + _query;
  if (!_fragment.empty()) {
    out += "#";
    Encode(_fragment, RESERVED_FRAGMENT, out);
  }
  return out;
}

BsUri::QueryParameters BsUri::GetQueryParameters() const {
  QueryParameters params;
  auto it = _query.begin();
  const auto end = _query.end();
  while (it != end) {
    std::string name, value;
    while (it != end && *it != '=' && *it != '&') {
      // '+' becomes a space before percent decoding, so an escaped "%2B" still ends up as a plus:
      // "a=1+2&b=%2B" gives "1 2" and "+".
      name += *it == '+' ? ' ' : *it;
      ++it;
    }
    if (it != end && *it == '=') {
      ++it;
      // Only '&' ends a value, so "k=a=b" yields the value "a=b". A name without '=' gets an empty
      // value.
      while (it != end && *it != '&') {
        value += *it == '+' ? ' ' : *it;
        ++it;
      }
    }
    std::string decoded_name, decoded_value;
    Decode(name, decoded_name, false);
    Decode(value, decoded_value, false);
    params.emplace_back(decoded_name, decoded_value);
    // A trailing '&' adds no pair, but "a&&b" yields an empty pair in the middle.
    if (it != end && *it == '&') ++it;
  }
  return params;
}

bool BsUri::Empty() const {
  return _scheme.empty() && _host.empty() && _path.empty() && _query.empty() && _fragment.empty();
}

void BsUri::SetScheme(const std::string& scheme) {
  _scheme = scheme;
  // Fills in the default only when no port is set. Authority then prints it, unlike after parsing,
  // where an absent port stays 0.
  if (_port == 0) _port = getWellKnownPort();
}

void BsUri::SetUserInfo(const std::string& userInfo) {
  _user_info.clear();
  Decode(userInfo, _user_info, false);
}

void BsUri::SetHost(const std::string& host) { _host = host; }

void BsUri::SetPort(unsigned short port) { _port = port; }

void BsUri::SetAuthority(const std::string& authority) {
  // Cleared first because parseHostAndPort returns early on empty input and would leave the old
  // host and port in place.
  _user_info.clear();
  _host.clear();
  _port = 0;
  Iter it = authority.begin();
  parseAuthority(it, authority.end());
}

// Takes percent-encoded text, so a literal '%' must be passed as "%25".
void BsUri::SetPath(const std::string& path) {
  _path.clear();
  Decode(path, _path, false);
}

// Takes plain text: an already encoded "a=%20" would become "a=%2520". Use SetRawQuery for encoded
// input.
void BsUri::SetQuery(const std::string& query) {
  _query.clear();
  Encode(query, RESERVED_QUERY, _query);
}

void BsUri::SetRawQuery(const std::string& query) { _query = query; }

void BsUri::AddQueryParameter(const std::string& param, const std::string& val) {
  if (!_query.empty()) _query += '&';
  Encode(param, RESERVED_QUERY_PARAM, _query);
  _query += '=';
  Encode(val, RESERVED_QUERY_PARAM, _query);
}

void BsUri::SetQueryParameters(const QueryParameters& params) {
  _query.clear();
  for (const auto& p : params) AddQueryParameter(p.first, p.second);
}

void BsUri::SetFragment(const std::string& fragment) {
  _fragment.clear();
  Decode(fragment, _fragment, false);
}

void BsUri::SetPathEtc(const std::string& pathEtc) {
  _path.clear();
  _query.clear();
  _fragment.clear();
  Iter it = pathEtc.begin();
  parsePathEtc(it, pathEtc.end());
}

BsStatus BsUri::Decode(const std::string& str, std::string& decodedStr, bool plusAsSpace) {
  bool in_query = false;
  for (auto it = str.begin(); it != str.end(); ++it) {
    char c = *it;
    if (c == '?') in_query = true;
    // '+' becomes a space only after a '?' and only when asked for; the callers here all pass
    // false.
    if (in_query && plusAsSpace && c == '+') {
      decodedStr += ' ';
      continue;
    }
    if (c != '%') {
      decodedStr += c;
      continue;
    }
    // These two checks keep it[1] and it[2] within the string, for input such as "a%" or "a%4".
    if (it + 1 == str.end()) {
      return BsStatus(BS_ERROR_PARAM, "URI encoding: no hex digit following percent sign %s",
                      str.c_str());
    }
    if (it + 2 == str.end()) {
      return BsStatus(BS_ERROR_PARAM, "URI encoding: two hex digits must follow percent sign %s",
                      str.c_str());
    }
    int hi = string_helper::char2hex(it[1]);
    int lo = string_helper::char2hex(it[2]);
    if (hi < 0 || lo < 0) {
      return BsStatus(BS_ERROR_PARAM, "URI encoding: not a hex digit %s", str.c_str());
    }
    // "%41" gives 4 * 16 + 1 = 65, which is 'A'. The loop's own step then moves past the second
    // digit.
    decodedStr += static_cast<char>(hi * 16 + lo);
    it += 2;
  }
  return BsStatusOk;
}

BsStatus BsUri::Encode(const std::string& str, const std::string& reserved,
                       std::string& encodedStr) {
  for (char c : str) {
    unsigned char u = static_cast<unsigned char>(c);
    // isalnum depends on the locale, so the range test keeps non-ASCII bytes out; they are escaped
    // byte by byte below.
    if (isalnum(u) != 0 && u < 0x80) {
      encodedStr += c;
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      encodedStr += c;
    } else if (u <= 0x20 || u >= 0x7F || ILLEGAL.find(c) != std::string::npos ||
               reserved.find(c) != std::string::npos) {
      encodedStr += '%';
      encodedStr += string_helper::binary_to_hex_string(&c, 1);
    } else {
      encodedStr += c;
    }
  }
  return BsStatusOk;
}

BsStatus BsUri::parse(const std::string& uri) {
  Iter it = uri.begin();
  const Iter end = uri.end();
  if (it == end) return BsStatusOk;
  if (*it == '/' || *it == '.' || *it == '?' || *it == '#') return parsePathEtc(it, end);
  std::string scheme;
  while (it != end && *it != ':' && *it != '?' && *it != '#' && *it != '/') scheme += *it++;
  // No colon before the first delimiter means no scheme, so the text is read again from the start
  // as a path: "a/b:c" is a path.
  if (it == end || *it != ':') {
    it = uri.begin();
    return parsePathEtc(it, end);
  }
  ++it;
  if (it == end) {
    return BsStatus(BS_ERROR_PARAM, "url(%s) scheme must be followed by authority or path",
                    uri.c_str());
  }
  // Whatever precedes the colon counts as the scheme, so "localhost:8080" parses as scheme
  // "localhost" and path "8080".
  _scheme = scheme;
  if (*it == '/' && it + 1 != end && it[1] == '/') {
    it += 2;
    BsStatus status = parseAuthority(it, end);
    if (status.Failure()) return status;
  }
  return parsePathEtc(it, end);
}

BsStatus BsUri::parseAuthority(Iter& it, const Iter& end) {
  std::string user_info;
  std::string part;
  while (it != end && *it != '/' && *it != '?' && *it != '#') {
    if (*it == '@') {
      // What was collected so far was user info; only the text after '@' goes on to the host and
      // port, so the colon in "user:pw@h:80" does no harm.
      user_info = part;
      part.clear();
    } else {
      part += *it;
    }
    ++it;
  }
  Iter hp = part.begin();
  BsStatus status = parseHostAndPort(hp, part.end());
  _user_info = user_info;
  return status;
}

BsStatus BsUri::parseHostAndPort(Iter& it, const Iter& end) {
  if (it == end) return BsStatusOk;
  std::string host;
  if (*it == '[') {
    // Inside brackets colons belong to the address: "[::1]:8080" gives host "::1" and port 8080.
    ++it;
    while (it != end && *it != ']') host += *it++;
    if (it == end) return BsStatus(BS_ERROR_PARAM, "unterminated IPv6 address");
    ++it;
  } else {
    while (it != end && *it != ':') host += *it++;
  }
  if (it != end && *it == ':') {
    ++it;
    std::string port_text(it, end);
    it = end;
    if (port_text.empty()) {
      _port = 0;
    } else {
      errno = 0;
      char* stop = nullptr;
      long value = strtol(port_text.c_str(), &stop, 10);
      if (stop == port_text.c_str() || errno == ERANGE || value > INT_MAX || value < INT_MIN ||
          value < 1 || value > 65535) {
        return BsStatus(BS_ERROR_PARAM, "bad or invalid port number %s", port_text.c_str());
      }
      _port = static_cast<int>(value);
    }
  } else {
    _port = 0;
  }
  // Set only once the port is accepted, so a bad port leaves the previous host.
  _host = host;
  return BsStatusOk;
}

BsStatus BsUri::parsePath(Iter& it, const Iter& end) {
  std::string text;
  while (it != end && *it != '?' && *it != '#') text += *it++;
  BsStatus status = Decode(text, _path, false);
  if (status.Failure()) return status;
  // Drops the slash that a URI puts before a drive or UNC path: "/C:/dir" becomes "C:/dir". The
  // test needs the decoded text, since the colon or backslashes may be escaped.
  if (isWindowsOrUncPath(_path)) _path.erase(0, 1);
  return BsStatusOk;
}

BsStatus BsUri::parsePathEtc(Iter& it, const Iter& end) {
  if (it == end) return BsStatusOk;
  if (*it != '?' && *it != '#') {
    BsStatus status = parsePath(it, end);
    if (status.Failure()) return status;
  }
  if (it != end && *it == '?') {
    ++it;
    parseQuery(it, end);
  }
  if (it != end && *it == '#') {
    ++it;
    return parseFragment(it, end);
  }
  return BsStatusOk;
}

BsStatus BsUri::parseQuery(Iter& it, const Iter& end) {
  // Stored as written, without decoding, for GetQueryParameters to split later.
  _query.clear();
  while (it != end && *it != '#') _query += *it++;
  return BsStatusOk;
}

BsStatus BsUri::parseFragment(Iter& it, const Iter& end) {
  // Runs to the end of the text, so a '?' after the '#' belongs to the fragment.
  std::string text(it, end);
  it = end;
  return Decode(text, _fragment, false);
}

int BsUri::getWellKnownPort() const {
  static const struct { const char* scheme; int port; } kPorts[] = {
      {"ftp", 21},    {"ssh", 22},    {"telnet", 23}, {"http", 80},   {"ws", 80},
      {"nntp", 119},  {"ldap", 389},  {"https", 443}, {"wss", 443},   {"rtsp", 554},
      {"sip", 5060},  {"sips", 5061}, {"xmpp", 5222},
  };
  for (const auto& p : kPorts) {
    if (_scheme == p.scheme) return p.port;
  }
  return 0;
}

bool BsUri::isWindowsOrUncPath(const std::string& str) const {
  if (str.size() <= 2 || str[0] != '/') return false;
  if (isalpha(static_cast<unsigned char>(str[1])) != 0 && str[2] == ':') return true;
  return str[1] == '\\' && str[2] == '\\';
}

}  // namespace bs
