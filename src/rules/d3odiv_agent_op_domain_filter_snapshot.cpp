// Snapshot metadata of the original VM, defined again after a restore: libvirt keeps it
// beside the domain, so undefining the VM loses it while the images keep the data.
// Its XML is libvirt's own, but it carries a whole domain definition (what a revert
// defines) and could name files of any kind: it is rebuilt from an allow-list as the
// definition is.
#include <set>
#include <utility>

#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_domain_filter_rules.h"
#include "d3odiv_agent_op_domain_filter_tree.h"

using d3odiv_filter::Among;
using d3odiv_filter::Element;
using d3odiv_filter::Filter;
using d3odiv_filter::Node;

namespace {

// A text child kept as it is, when the snapshot has it.
void CopyText(const Node& in, const char* name, Node& out) {
  const Node* c = in.Child(name);
  if (c == nullptr) return;
  Node kept = Element(name);
  kept.text = c->text;
  out.children.push_back(kept);
}

}  // namespace

D3ODivKeptSnapshot D3ODivFilterSnapshotXml(const std::string& snapshot_xml,
                                           const D3ODivDefineArgs& args, D3ODivHostFacts& host,
                                           const std::map<std::string, std::string>& gone) {
  D3ODivKeptSnapshot kept;
  Node in;
  const Node* name = nullptr;
  if (!d3odiv_filter::ReadDocument(snapshot_xml, "domainsnapshot", in) ||
      (name = in.Child("name")) == nullptr || name->text.empty()) {
    kept.why = "its description cannot be read";
    return kept;
  }
  kept.name = name->text;
  Node out = Element("domainsnapshot");
  CopyText(in, "name", out);
  CopyText(in, "description", out);
  CopyText(in, "state", out);
  CopyText(in, "creationTime", out);
  // Its nearest ancestor that is kept; libvirt refuses a parent it does not know.
  const Node* parent = in.Child("parent");
  std::string above = parent != nullptr && parent->Child("name") != nullptr
                          ? parent->Child("name")->text : "";
  kept.parent = above;
  std::set<std::string> seen;
  for (auto it = gone.find(above); it != gone.end() && seen.insert(above).second;
       it = gone.find(above)) {
    above = it->second;
  }
  if (!above.empty() && gone.count(above) == 0) {
    Node p = Element("parent");
    Node n = Element("name");
    n.text = above;
    p.children.push_back(n);
    out.children.push_back(p);
  }
  // What it saved: inside the images only.
  const Node* memory = in.Child("memory");
  const std::string memory_kind = memory != nullptr ? memory->Attr("snapshot") : "no";
  if (!Among(memory_kind, {"no", "internal"}) ||
      (memory != nullptr && memory->HasAttr("file"))) {
    kept.why = "it saved the memory to a file of its own";
    return kept;
  }
  out.children.push_back(Element("memory", {{"snapshot", memory_kind}}));
  const Node* disks = in.Child("disks");
  Node disks_out = Element("disks");
  for (const Node& d : disks != nullptr ? disks->children : std::vector<Node>()) {
    if (d.name != "disk") continue;
    const std::string kind = d.Attr("snapshot");
    if (!Among(kind, {"no", "internal"}) || d.Child("source") != nullptr) {
      kept.why = "its disk " + d.Attr("name") + " was saved to a file of its own";
      return kept;
    }
    if (kind == "internal") kept.images.emplace_back(d.Attr("name"), "");
    disks_out.children.push_back(Element("disk", {{"name", d.Attr("name")}, {"snapshot", kind}}));
  }
  if (kept.images.empty()) {
    kept.why = "it holds no disk";
    return kept;
  }
  out.children.push_back(disks_out);
  const Node* domain = in.Child("domain");
  Node filtered;
  Filter filter(args, host);
  if (domain == nullptr || !filter.Run(*domain, filtered)) {
    kept.why = domain == nullptr ? "it saved no definition" : "the definition it saved is refused";
    return kept;
  }
  const Node* devices = filtered.Child("devices");
  for (auto& image : kept.images) {
    for (const Node& d : devices != nullptr ? devices->children : std::vector<Node>()) {
      const Node* target = d.Child("target");
      const Node* source = d.Child("source");
      if (d.name != "disk" || target == nullptr || target->Attr("dev") != image.first ||
          source == nullptr) {
        continue;
      }
      image.second = source->HasAttr("dev") ? source->Attr("dev") : source->Attr("file");
    }
    if (image.second.empty()) {
      kept.why = "its disk " + image.first + " is none the restored VM has";
      return kept;
    }
  }
  out.children.push_back(filtered);
  d3odiv_filter::WriteNode(out, 0, kept.xml);
  return kept;
}
