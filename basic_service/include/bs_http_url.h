// bs::BsUri: a URI held as its parts (scheme, user info, host, port, path,
// query, fragment), parsed from and composed into text, with percent
// encoding and decoding. A plain value used by one thread at a time; values
// are not assigned one to another.
#ifndef BS_HTTP_URL_H
#define BS_HTTP_URL_H

#include <string>
#include <utility>
#include <vector>

#include "bs_status.h"

namespace bs {

class BsUri {
 public:
  typedef std::vector<std::pair<std::string, std::string>> QueryParameters;

  // Reserved sets for Encode, and the characters it always encodes.
  static const std::string RESERVED_PATH;
  static const std::string RESERVED_QUERY;
  static const std::string RESERVED_QUERY_PARAM;
  static const std::string RESERVED_FRAGMENT;
  static const std::string ILLEGAL;

  BsUri();
  // Parses uri, discarding the status: a bad text keeps what was read first.
  explicit BsUri(const std::string& uri);
  ~BsUri();
  BsUri(const BsUri&) = delete;
  // Declared and never defined: values are not assigned one to another.
  void operator=(const BsUri& uri);

  // Every failure is 11705 with a description. Parses into the parts as they
  // stand; callers parse into a fresh value.
  BsStatus Parse(const std::string& uri);

  const std::string& Scheme() const { return _scheme; }
  const std::string& UserInfo() const { return _user_info; }
  const std::string& Host() const { return _host; }
  const std::string& Path() const { return _path; }
  const std::string& RawQuery() const { return _query; }
  const std::string& Fragment() const { return _fragment; }
  // The stored port, else the scheme's well-known one (0 for none).
  int Port() const;
  std::string Query() const;
  std::string Authority() const;
  std::string PathEtc() const;
  std::string PathAndQuery() const;
  std::string String() const;
  QueryParameters GetQueryParameters() const;
  bool IsRelative() const { return _scheme.empty(); }
  // User info and port are not looked at.
  bool Empty() const;

  void SetScheme(const std::string& scheme);
  void SetUserInfo(const std::string& userInfo);
  void SetHost(const std::string& host);
  void SetPort(unsigned short port);
  void SetAuthority(const std::string& authority);
  void SetPath(const std::string& path);
  void SetQuery(const std::string& query);
  void SetRawQuery(const std::string& query);
  void AddQueryParameter(const std::string& param, const std::string& val);
  void SetQueryParameters(const QueryParameters& params);
  void SetFragment(const std::string& fragment);
  void SetPathEtc(const std::string& pathEtc);

  // Append to their output; plusAsSpace turns "+" after a "?" into a space.
  static BsStatus Decode(const std::string& str, std::string& decodedStr, bool plusAsSpace);
  static BsStatus Encode(const std::string& str, const std::string& reserved,
                         std::string& encodedStr);

 private:
  typedef std::string::const_iterator Iter;
  BsStatus parse(const std::string& uri);
  BsStatus parseAuthority(Iter& it, const Iter& end);
  BsStatus parseHostAndPort(Iter& it, const Iter& end);
  BsStatus parsePath(Iter& it, const Iter& end);
  BsStatus parsePathEtc(Iter& it, const Iter& end);
  BsStatus parseQuery(Iter& it, const Iter& end);
  BsStatus parseFragment(Iter& it, const Iter& end);
  int getWellKnownPort() const;
  bool isWindowsOrUncPath(const std::string& str) const;

  std::string _scheme;
  std::string _host;
  std::string _user_info;
  std::string _path;
  std::string _query;
  std::string _fragment;
  int _port;
};

}  // namespace bs

#endif  // BS_HTTP_URL_H
