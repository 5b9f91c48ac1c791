// The agent's own reader of disk image headers. Every image a backup point delivers is
// input: a qcow2 header can name other host files (a backing file, an external data
// file) that any tool opening the image would then read or write as root. So the agent
// reads the header itself, before any tool opens the file, and refuses what it does not
// know to be harmless. Only raw and qcow2 are accepted; a raw file is never probed.
// The chain walk of a VM's own disks reads their headers with it too, so that no
// program is started per chain file.
//
// Stateless; the caller owns the descriptor.
#ifndef SRC_D3ODIV_IMAGE_HEADER_H_
#define SRC_D3ODIV_IMAGE_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

// What the agent itself read from an image file's header.
struct D3ODivImageHeader {
  std::string format;          // "raw" or "qcow2"
  uint64_t virtual_size = 0;   // qcow2: the header's size; raw: the file's length
  std::string backing_file;    // qcow2: the backing file name in the header, empty if none
  std::string backing_format;  // qcow2: from the backing-format extension, empty if none
};

// Reads the header of the open file fd (read with pread, offset untouched), which must be
// of `format` ("raw" or "qcow2"; anything else refused; raw is never probed, but a file
// declared raw is taken as raw whatever its first bytes). False with *why set when the
// image is refused: bad magic, version other than 2/3, header fields out of range or past
// the file, an external data file (incompatible bit or extension), incompatible feature
// bits the agent does not know, a backing file name that is too long or not valid.
// fd must be a regular file or a block device.
bool D3ODivInspectImage(int fd, const std::string& format, D3ODivImageHeader* out,
                        std::string* why);

// The format of an image that names none (a backing file recorded without its format),
// told apart only as far as is safe: "qcow2" when the file carries the qcow2 magic and
// the reader above accepts it without a backing file of its own; "raw" when it carries
// no image format's magic at all. False with *why set for anything else: a qcow2 that
// names a further file or is refused, or another image format (named in *why), whose
// contents would be taken on trust.
bool D3ODivProbeUnnamedFormat(int fd, std::string* format, std::string* why);

// True when the image carries the magic of `format`: qcow2, or one of the other formats
// qemu opens but raw (qed, vmdk, vdi, vpc and the like); false for any other.
bool D3ODivHasFormatMagic(int fd, const std::string& format);

// The names of the internal snapshots a qcow2 image holds, read from its snapshot table.
// False with *why set when the file is no qcow2 or its table lies outside it or past
// the bounds a real image keeps (65536 snapshots, 1 KiB of extra data each).
bool D3ODivImageSnapshotNames(int fd, std::vector<std::string>* names, std::string* why);

// The names of the persistent dirty bitmaps a qcow2 image holds (what a checkpoint of its
// VM tracks changes in), read from its bitmaps extension; none where the extension is
// not valid (qemu marks it so when a program that does not know it wrote the image) and
// for a version 2 image. A bitmap left in use (not stored whole when qemu stopped) is
// not whole: left out. False with *why set when the file is no qcow2 or its bitmap
// directory lies outside it or past the bounds qemu keeps (65535 bitmaps, a 64 MiB
// directory).
bool D3ODivImageBitmapNames(int fd, std::vector<std::string>* names, std::string* why);

#endif  // SRC_D3ODIV_IMAGE_HEADER_H_
