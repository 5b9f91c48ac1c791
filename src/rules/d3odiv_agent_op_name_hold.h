// The names a running request will make or replace (a volume, a VM's uuid or name, a
// LAN-free point directory, an export point), held in one registry of the process from
// before the request's checks until its record ends: a second request on a held name is
// refused before it records or changes anything, so that no undo ever removes what
// another request made under the same name.
//
// A D3ODivNameHold owns the names it took and gives them back when released or
// destroyed. Holds of different objects never share a name.
#ifndef SRC_D3ODIV_AGENT_OP_NAME_HOLD_H_
#define SRC_D3ODIV_AGENT_OP_NAME_HOLD_H_

#include <string>
#include <vector>

class D3ODivNameHold {
 public:
  D3ODivNameHold() = default;
  ~D3ODivNameHold() { Release(); }
  D3ODivNameHold(const D3ODivNameHold&) = delete;
  D3ODivNameHold& operator=(const D3ODivNameHold&) = delete;

  // Holds every name of names, all or none: false (nothing new held, the first name
  // another holder has logged) when another holder has one of them. Names this holder
  // has already stay held.
  bool Take(const std::vector<std::string>& names);
  // Gives back every name this holder took.
  void Release();
  bool Holds(const std::string& name) const;

 private:
  std::vector<std::string> _names;
};

// A UUID as libvirt reads it (blanks and '-' between the bytes' digit pairs ignored,
// either case, blanks after it) in one form: lower case, 8-4-4-4-12; "" when text is no
// UUID.
std::string D3ODivCanonicalUuid(const std::string& text);

// What a UUID is held by: its canonical form; text that is no UUID in lower case.
std::string D3ODivUuidHoldKey(const std::string& uuid);

// The registry's names, one kind of thing each, so that two kinds never meet. A UUID is
// held by D3ODivUuidHoldKey.
// A volume, by the path it has (or will have) in its pool's directory.
std::string D3ODivVolumeHoldName(const std::string& path);
std::string D3ODivVmUuidHoldName(const std::string& uuid);
std::string D3ODivVmNameHoldName(const std::string& name);
// A LAN-free backup point directory or an export point, by its checked path.
std::string D3ODivDirHoldName(const std::string& path);
// A directory by what it is (device and inode), however many mounts reach it.
std::string D3ODivDirIdHoldName(unsigned long long dev, unsigned long long ino);
// A directory of a backup pool by the pool's UUID and its path in the pool, wherever the
// pool is mounted.
std::string D3ODivPoolDirHoldName(const std::string& pool_uuid, const std::string& rel);

#endif  // SRC_D3ODIV_AGENT_OP_NAME_HOLD_H_
