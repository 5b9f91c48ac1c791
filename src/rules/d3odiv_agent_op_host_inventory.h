// What the host's other domains use, by identity: the one answer to "is this file
// someone else's?" that the restore roads ask (ORIGIN's deletion list, the definition
// filter, the undo that defines a VM again), instead of comparing the path strings of a
// few attributes.
//
// Every defined domain but the request's own VM, live and stored definition: every host
// path any element names (every <source> form, a volume reference resolved through
// libvirt, kernel, initrd, dtb, loader, nvram, memory backing paths, shared directories,
// log and serial files), and the files the headers of their disks' chains name, read by
// the agent's own header reader. Each is kept as what it is after links: a file's device
// and inode, a device node's number; a directory covers what lies below it. A name
// that holds no file yet is kept as its directory (after links) and its last component:
// a file made there later is that domain's too. A regular file a domain names as its
// kernel, initrd or dtb is noted as one it only reads to boot (WhoseBootFile).
//
// What cannot be resolved (an inactive pool, a file or chain on storage that does not
// answer, a header the reader refuses, a definition that does not parse) counts as
// another's: it is logged once and the inventory is then not complete, which callers
// treat as "kept", never as "free". Every look at another domain's file runs bounded,
// per storage (the mount that holds it): a storage that hung once is not waited on
// again, and never fails the request that asks.
//
// Read once, when first asked; not thread-safe.
#ifndef SRC_D3ODIV_AGENT_OP_HOST_INVENTORY_H_
#define SRC_D3ODIV_AGENT_OP_HOST_INVENTORY_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class R3IDizOreriInterface;

// What a name leads to after links; never the name itself.
struct D3ODivFileId {
  mode_t kind = 0;  // S_IFREG, S_IFDIR, S_IFBLK, ...
  dev_t dev = 0;    // a device node's own number (st_rdev), else the file system's
  ino_t ino = 0;    // 0 for a device node

  bool operator<(const D3ODivFileId& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (dev != o.dev) return dev < o.dev;
    return ino < o.ino;
  }
  bool operator==(const D3ODivFileId& o) const {
    return kind == o.kind && dev == o.dev && ino == o.ino;
  }
};

// What the inventory asks libvirt; a fake in unit tests.
class D3ODivInventoryHost {
 public:
  virtual ~D3ODivInventoryHost() = default;
  // The running and stored definitions of every domain but own_uuid; false when they
  // cannot all be read.
  virtual bool OtherDomainXmls(const std::string& own_uuid, std::vector<std::string>* xmls) = 0;
  // The file a volume named by pool and volume name leads to, also one that is no VM
  // disk or is not there; "" when it names no host file (no such pool, a pool of network
  // storage); false with *why when libvirt cannot say now (the pool inactive and its
  // volumes' names not told by their names, or hanging; no such volume in a pool not of
  // files).
  virtual bool VolumePath(const std::string& pool, const std::string& volume, std::string* path,
                          std::string* why) = 0;
};

class D3ODivLibvirtInventoryHost : public D3ODivInventoryHost {
 public:
  explicit D3ODivLibvirtInventoryHost(R3IDizOreriInterface& intf) : _intf(intf) {}
  bool OtherDomainXmls(const std::string& own_uuid, std::vector<std::string>* xmls) override;
  bool VolumePath(const std::string& pool, const std::string& volume, std::string* path,
                  std::string* why) override;

 private:
  R3IDizOreriInterface& _intf;
};

class D3ODivHostInventory {
 public:
  enum Use {
    kFree,     // no other domain uses it, and every other domain's use is known
    kOthers,   // another domain uses it
    kUnknown,  // not known to be free: counts as another's
  };

  // host must outlive the inventory.
  D3ODivHostInventory(D3ODivInventoryHost& host, const std::string& own_uuid);

  // Whose is what path leads to: a file or device another domain names or reaches
  // through its chains, one below a directory another domain names, or a name another
  // domain gives a file that was not there when read (made since or not), is kOthers with
  // that domain's name in *domain (when given). kUnknown when path itself cannot be
  // resolved, or while the inventory is not Complete().
  Use Whose(const std::string& path, std::string* domain = nullptr);
  // Whose, for a file a domain is to boot from (kernel, initrd, dtb): a file other
  // domains name only as such a boot file is free, since qemu only reads it.
  Use WhoseBootFile(const std::string& path, std::string* domain = nullptr);

  // The other domains were listed and every definition read (their files aside).
  bool DefinitionsRead();
  // Every file the other domains use is known: DefinitionsRead, every reference
  // resolved and every chain read to its end.
  bool Complete();

 private:
  struct Look;
  Use Find(const std::string& path, bool boot_uses, std::string* domain);
  void Read();
  void ReadDefinition(const std::string& text);
  // Adds what path leads to as the domain's; with format, walks the chain its headers
  // name. A path that is not there adds nothing.
  void Add(const std::string& domain, const std::string& path, const std::string& format);
  void Unknown(const std::string& what, const std::string& why);
  // Looks at path on its storage, bounded; false with *why when that did not answer.
  bool Bounded(const std::string& path, const std::string& format, bool above, Look* look,
               std::string* why);

  D3ODivInventoryHost& _host;
  const std::string _own_uuid;
  bool _read = false;
  bool _definitions_read = false;
  bool _complete = false;
  std::map<D3ODivFileId, std::string> _used;  // -> the domain's name
  std::map<D3ODivFileId, std::string> _boot;  // regular files named only to boot from
  std::map<D3ODivFileId, std::string> _dirs;  // directories, each covering its tree
  // Names a domain gives to files that are not there: (directory, name) -> the domain.
  std::map<std::pair<D3ODivFileId, std::string>, std::string> _names;
  std::vector<D3ODivFileId> _declared;        // tops whose chain a definition declares
};

// The inventory one request asks at each of its decisions, read from libvirt once:
// built when first asked, again only for another domain or after Forget(), which a
// request calls where the host may have changed since (a restore's data stream takes
// minutes, during which domains are defined and pools change).
class D3ODivRequestInventory {
 public:
  // The inventory of the domains other than own_uuid; intf must outlive it.
  D3ODivHostInventory& For(R3IDizOreriInterface& intf, const std::string& own_uuid);
  void Forget() { _inventory.reset(); }

 private:
  std::unique_ptr<D3ODivLibvirtInventoryHost> _host;
  std::unique_ptr<D3ODivHostInventory> _inventory;
  std::string _own_uuid;
  R3IDizOreriInterface* _intf = nullptr;
};

#endif  // SRC_D3ODIV_AGENT_OP_HOST_INVENTORY_H_
