// The sanitizer pass's own check: a string libvirt hands its caller to free (its
// capabilities' XML), kept or freed, on a connection closed as the agent closes its own.
// Kept, the leak checker must report it, whatever the built-in suppressions say.
//   zo_leak_probe keep|free
#include <libvirt/libvirt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3odiv_agent_interface.h"

namespace {

// The pointer lives in this frame only, gone once it returns.
__attribute__((noinline)) bool AskCapabilities(virConnectPtr conn, bool keep) {
  char* caps = virConnectGetCapabilities(conn);
  if (caps == nullptr) return false;
  if (!keep) free(caps);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "keep") != 0 && strcmp(argv[1], "free") != 0)) {
    fprintf(stderr, "usage: zo_leak_probe keep|free\n");
    return 2;
  }
  // libvirt's driver of a made-up host, in this process: no daemon needed.
  virConnectPtr conn = virConnectOpen("test:///default");
  if (conn == nullptr) {
    fprintf(stderr, "no connection to test:///default\n");
    return 2;
  }
  // Asked several times: a kept pointer a register or a stack slot still holds counts as
  // reachable, and the report must not depend on that.
  bool asked = true;
  for (int i = 0; i < 8 && asked; ++i) asked = AskCapabilities(conn, strcmp(argv[1], "keep") == 0);
  D3ODivCloseConnection(conn);
  if (!asked) {
    fprintf(stderr, "no capabilities\n");
    return 2;
  }
  // On standard error: the leak checker ends the process before buffered output is out.
  fprintf(stderr, "capabilities %s\n", strcmp(argv[1], "keep") == 0 ? "kept" : "freed");
  return 0;
}
