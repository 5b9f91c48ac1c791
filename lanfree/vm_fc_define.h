// AdapterInfo: one online Fibre Channel port as the agent reports it to the server.
#ifndef LANFREE_VM_FC_DEFINE_H_
#define LANFREE_VM_FC_DEFINE_H_

// Each array holds NUL-terminated text of at most 255 characters; longer text is cut.
struct AdapterInfo {
  char node_wwn[256];      // the port's WWN (not the node's) in colon form
  char adapter_name[256];
};

static_assert(sizeof(AdapterInfo) == 512, "AdapterInfo is two 256-byte texts");

#endif  // LANFREE_VM_FC_DEFINE_H_
