// The small element tree the domain-definition filter reads a document into and writes
// its output from, and the questions the filter asks of such trees. Internal to the
// filter's files.
#ifndef SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_TREE_H_
#define SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_TREE_H_

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace d3odiv_filter {

// Deeper markup than any domain definition has is dropped, not followed.
const int kMaxDepth = 24;

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<Node> children;

  std::string Attr(const std::string& key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return a.second;
    }
    return "";
  }
  bool HasAttr(const std::string& key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return true;
    }
    return false;
  }
  void SetAttr(const std::string& key, const std::string& value) {
    for (auto& a : attrs) {
      if (a.first == key) {
        a.second = value;
        return;
      }
    }
    attrs.emplace_back(key, value);
  }
  void RemoveAttr(const std::string& key) {
    attrs.erase(std::remove_if(attrs.begin(), attrs.end(),
                               [&](const std::pair<std::string, std::string>& a) {
                                 return a.first == key;
                               }),
                attrs.end());
  }
  const Node* Child(const std::string& tag) const {
    for (const Node& c : children) {
      if (c.name == tag) return &c;
    }
    return nullptr;
  }
  Node* Child(const std::string& tag) {
    for (Node& c : children) {
      if (c.name == tag) return &c;
    }
    return nullptr;
  }
};

Node Element(const std::string& name,
             std::vector<std::pair<std::string, std::string>> attrs = {});

// An XML name without a namespace prefix: letters, digits, "_", "-", ".".
bool IsPlainName(const std::string& name);

// A name as namespaced metadata may use it: plain parts joined by one ":".
bool IsQualifiedName(const std::string& name);

// A namespace declaration: it goes with the namespaced names, which are logged.
bool IsNamespaceDeclaration(const std::string& name);

// The root element `root` of a document; false for anything else.
bool ReadDocument(const std::string& text, const char* root, Node& node);

// The element and its subtree as text, every name and value escaped.
void WriteNode(const Node& node, int depth, std::string& out);

// An element as the filter writes it: what two definitions are compared by.
std::string Text(const Node& node);

// Words of a space-separated list.
bool InList(const std::string& word, const char* list);

bool Among(const std::string& value, std::initializer_list<const char*> list);

std::string LowerCase(std::string text);

// What libvirt makes of a MAC address: six bytes of one or two hex digits each, written
// as two lower-case digits; other text in lower case. Two spellings of one address have
// one key.
std::string MacKey(const std::string& mac);

// What libvirt makes of a UUID (D3ODivCanonicalUuid); other text in lower case.
std::string UuidKey(const std::string& uuid);

// Every MAC address of a domain's interfaces, as MacKey writes it.
void Macs(const Node& domain, std::vector<std::string>& macs);

// A disk's encryption, under the disk or inside its source (libvirt takes either).
std::vector<const Node*> DiskEncryptions(const Node& disk);

// The ports a console's definition fixes, as "attribute value" ("port 5901",
// "tlsPort 5902", "websocket 5701"): the ports libvirt does not choose itself.
std::vector<std::string> FixedPorts(const Node& graphics);

// Every secret uuid a domain names for its disks (either form) and its TPM, in lower case.
void Secrets(const Node& domain, std::vector<std::string>& secrets);

}  // namespace d3odiv_filter

#endif  // SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_TREE_H_
