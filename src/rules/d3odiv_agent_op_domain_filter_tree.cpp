// The filter's element tree: read from a document, written back as text (see the header).
#include "d3odiv_agent_op_domain_filter_tree.h"

#include <cctype>
#include <sstream>

#include "bl_markup.h"
#include "d3odiv_agent_op_name_hold.h"

namespace d3odiv_filter {

namespace {

// Expects the cursor on the element to read and leaves it there: OutOfElem undoes IntoElem, so the
// caller's FindElem loop goes on with the next sibling.
void ReadNode(bl::BlMarkup& xml, Node& node, int depth) {
  node.name = xml.GetTagName();
  xml.GetAttribs(node.attrs);
  node.text = xml.GetData();
  // The root is depth 0, so an element at depth 24 still keeps its name, attributes and text but
  // comes out without children. This also bounds the recursion here and in WriteNode for a tree
  // read from a document.
  if (depth >= kMaxDepth) return;
  if (!xml.IntoElem()) return;
  while (xml.FindElem()) {
    node.children.emplace_back();
    // The reference to back() stays good during the call, since the recursion grows only the
    // child's own vector, not this one.
    ReadNode(xml, node.children.back(), depth + 1);
  }
  xml.OutOfElem();
}

// Works one character at a time, so the ampersand of an entity just written is not escaped again:
// a<b&c becomes a&lt;b&amp;c. The single quote must be covered because WriteNode puts attribute
// values between single quotes.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Node Element(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs) {
  Node n;
  n.name = name;
  n.attrs = std::move(attrs);
  return n;
}

bool IsPlainName(const std::string& name) {
  // The cast matters: isalpha and isalnum are undefined for a negative char, which a UTF-8 byte
  // can be.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  // Names starting with lower-case xml are not plain, which is why IsQualifiedName has to admit
  // xmlns by itself.
  return name.compare(0, 3, "xml") != 0;
}

bool IsQualifiedName(const std::string& name) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return IsPlainName(name) || name == "xmlns";
  // One colon at most, with something plain on both sides: xmlns:a and a:b pass, while a:b:c, :b
  // and a: do not.
  return name.find(':', colon + 1) == std::string::npos &&
         (name.compare(0, colon, "xmlns") == 0 || IsPlainName(name.substr(0, colon))) &&
         IsPlainName(name.substr(colon + 1));
}

bool IsNamespaceDeclaration(const std::string& name) { return name.compare(0, 5, "xmlns") == 0; }

// On false the node is untouched. On true children are appended to it, so pass a fresh one.
bool ReadDocument(const std::string& text, const char* root, Node& node) {
  bl::BlMarkup xml;
  if (text.empty() || !xml.SetDoc(text)) return false;
  xml.ResetPos();
  if (!xml.FindElem(root)) return false;
  ReadNode(xml, node, 0);
  return true;
}

void WriteNode(const Node& node, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + "<" + node.name;
  for (const auto& a : node.attrs) out += " " + a.first + "='" + Escape(a.second) + "'";
  if (node.children.empty() && node.text.empty()) {
    out += "/>\n";
    return;
  }
  out += ">";
  // Text is written for a leaf only; an element with children loses its own text, such as the
  // blanks between them.
  if (node.children.empty()) {
    out += Escape(node.text) + "</" + node.name + ">\n";
    return;
  }
  out += "\n";
  for (const Node& c : node.children) WriteNode(c, depth + 1, out);
  out += indent + "</" + node.name + ">\n";
}

// Starting at depth 0 makes equal elements give equal text wherever they sat in their documents.
// The order of attributes and children still counts.
std::string Text(const Node& node) {
  std::string text;
  WriteNode(node, 0, text);
  return text;
}

// Matches whole words only, and an empty word matches nothing, since the stream yields no empty
// words. Among, in contrast, can match an empty value when its list has one.
bool InList(const std::string& word, const char* list) {
  std::istringstream words(list);
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

bool Among(const std::string& value, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// For example 52:54:0:A:b:1 becomes 52:54:00:0a:0b:01.
std::string MacKey(const std::string& mac) {
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  size_t at = 0;
  for (int byte = 0; byte < 6; ++byte) {
    if (byte > 0) {
      if (at >= mac.size() || mac[at] != ':') return LowerCase(mac);
      ++at;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Reads up to three digits so that a group that is too long is noticed below and not cut after
    // two.
    while (at < mac.size() && digits < 3 && std::isxdigit(static_cast<unsigned char>(mac[at]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(mac[at++])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    if (digits == 0 || digits > 2) return LowerCase(mac);
    if (byte > 0) key += ':';
    // At most two digits got here, so value is at most 255 and both indexes stay within kHex.
    key += kHex[value >> 4];
    key += kHex[value & 15];
  }
  // libvirt stops at the sixth byte when a blank, a control or a non-ASCII byte follows
  // (it reads the byte as a signed char), whatever comes after.
  return at == mac.size() || static_cast<signed char>(mac[at]) <= ' ' ? key : LowerCase(mac);
}

// Text that gives no canonical form still gets a key, so it can be compared and is not lost as an
// empty string.
std::string UuidKey(const std::string& uuid) {
  const std::string canonical = D3ODivCanonicalUuid(uuid);
  return canonical.empty() ? LowerCase(uuid) : canonical;
}

// Appends to macs without clearing it, and an address used twice is listed twice.
void Macs(const Node& domain, std::vector<std::string>& macs) {
  const Node* devices = domain.Child("devices");
  if (devices == nullptr) return;
  for (const Node& device : devices->children) {
    const Node* mac = device.name == "interface" ? device.Child("mac") : nullptr;
    if (mac != nullptr && !mac->Attr("address").empty()) {
      macs.push_back(MacKey(mac->Attr("address")));
    }
  }
}

// The pointers lead into disk, so they hold only while it lives and its children are unchanged.
// When both places have an encryption, both are returned, the disk's own first.
std::vector<const Node*> DiskEncryptions(const Node& disk) {
  std::vector<const Node*> found;
  if (const Node* encryption = disk.Child("encryption")) found.push_back(encryption);
  const Node* source = disk.Child("source");
  if (const Node* encryption = source != nullptr ? source->Child("encryption") : nullptr) {
    found.push_back(encryption);
  }
  return found;
}

std::vector<std::string> FixedPorts(const Node& graphics) {
  const auto fixed = [](const std::string& value) {
    return !value.empty() && value != "0" && value != "-1";
  };
  std::vector<std::string> ports;
  // With autoport libvirt picks the listening ports (port, tlsPort); a websocket only
  // with -1.
  if (graphics.Attr("autoport") != "yes") {
    for (const char* attr : {"port", "tlsPort"}) {
      // The brackets are needed: attr and the blank are both C strings, and one side of each plus
      // must be a std::string.
      if (fixed(graphics.Attr(attr))) ports.push_back(attr + (" " + graphics.Attr(attr)));
    }
  }
  // Checked whatever autoport says: with autoport yes, port 5901 and websocket 5701, only the
  // websocket is listed.
  if (fixed(graphics.Attr("websocket"))) ports.push_back("websocket " + graphics.Attr("websocket"));
  return ports;
}

void Secrets(const Node& domain, std::vector<std::string>& secrets) {
  const Node* devices = domain.Child("devices");
  if (devices == nullptr) return;
  for (const Node& device : devices->children) {
    if (device.name == "disk") {
      for (const Node* encryption : DiskEncryptions(device)) {
        // A disk names its secret in a child element's uuid, a TPM in the secret attribute of its
        // backend's encryption. Both pass through UuidKey, so two spellings of one uuid compare
        // equal.
        for (const Node& secret : encryption->children) {
          if (secret.name == "secret" && !secret.Attr("uuid").empty()) {
            secrets.push_back(UuidKey(secret.Attr("uuid")));
          }
        }
      }
    } else if (device.name == "tpm") {
      const Node* backend = device.Child("backend");
      const Node* encryption = backend != nullptr ? backend->Child("encryption") : nullptr;
      if (encryption != nullptr && !encryption->Attr("secret").empty()) {
        secrets.push_back(UuidKey(encryption->Attr("secret")));
      }
    }
  }
}

}  // namespace d3odiv_filter
