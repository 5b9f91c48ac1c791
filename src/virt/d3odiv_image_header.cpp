// The image header reader (see the header). The qcow2 layout is read field by field from
// big-endian bytes; every offset and length is bounded before it is used, by the first
// cluster and by the file's length, so a crafted header can neither make the agent read
// past what it allocated nor allocate more than one cluster (at most 2 MiB).
#include "d3odiv_image_header.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// An array of four chars, not a string literal, so sizeof gives 4 and the memcmp calls never
// compare a terminating NUL.
const char kQcowMagic[4] = {'Q', 'F', 'I', '\xfb'};

// Fixed header fields (offsets in bytes from the start of the file).
const size_t kOffVersion = 4;
const size_t kOffBackingOffset = 8;
const size_t kOffBackingSize = 16;
const size_t kOffClusterBits = 20;
const size_t kOffSize = 24;
const size_t kOffCryptMethod = 32;
const size_t kOffL1Size = 36;
const size_t kOffL1Offset = 40;
const size_t kOffRefcountOffset = 48;
const size_t kOffRefcountClusters = 56;
const size_t kOffSnapshotCount = 60;
const size_t kOffSnapshotsOffset = 64;
// Both the length of a version 2 header and the offset of the first version 3 field, so nothing
// from here on may be taken as a field before the version is checked.
const size_t kV2HeaderLength = 72;
const size_t kOffIncompatible = 72;
const size_t kOffAutoclear = 88;
const size_t kOffRefcountOrder = 96;
const size_t kOffHeaderLength = 100;
const size_t kOffCompressionType = 104;
// Equal to the offset of the compression type: a header of exactly 104 bytes ends just before that
// byte, one of 112 contains it.
const size_t kV3MinHeaderLength = 104;
const size_t kFixedReadLength = 112;  // everything up to and including the compression type

// Incompatible feature bits.
const uint64_t kIncompatDirty = 1ull << 0;
const uint64_t kIncompatCorrupt = 1ull << 1;
const uint64_t kIncompatDataFile = 1ull << 2;
const uint64_t kIncompatCompressionType = 1ull << 3;
const uint64_t kIncompatExtendedL2 = 1ull << 4;
// Known does not mean accepted. The data file and corrupt bits are in the mask only so that they
// are refused with a reason of their own instead of as unknown features.
const uint64_t kIncompatKnown = kIncompatDirty | kIncompatCorrupt | kIncompatDataFile |
                                kIncompatCompressionType | kIncompatExtendedL2;

// Header extension types.
const uint32_t kExtEnd = 0;
const uint32_t kExtBackingFormat = 0xe2792acau;
const uint32_t kExtDataFile = 0x44415441u;
const uint32_t kExtBitmaps = 0x23852875u;
const uint64_t kAutoclearBitmaps = 1ull << 0;  // the bitmaps extension is valid

const uint32_t kMinClusterBits = 9;
// 2^21 bytes is 2 MiB, which is what caps the buffers sized by the first cluster.
const uint32_t kMaxClusterBits = 21;
const uint32_t kMaxBackingName = 1023;
const size_t kMaxBackingFormat = 15;
const uint32_t kMaxCryptMethod = 2;       // none, AES, LUKS
const uint32_t kMaxRefcountOrder = 6;     // 64-bit refcounts
// The shifts run left to right: 32 MiB is 33554432 bytes, and at 8 bytes an entry that is 4194304
// entries.
const uint64_t kMaxL1Entries = 32u << 20 >> 3;          // a 32 MiB L1 table
const uint64_t kMaxRefcountTableBytes = 8u << 20;       // an 8 MiB refcount table

// Each byte is widened before it is shifted; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit. Going byte by byte also works at any alignment and host byte order.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Be64(const unsigned char* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Reads exactly len bytes at offset; false on an error or a short file.
bool ReadAt(int fd, uint64_t offset, size_t len, unsigned char* buf) {
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop carries on from where the last call
  // stopped.
  while (done < len) {
    ssize_t n = pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file. errno is not set then, which is why a caller cannot count on
    // it to explain a false result.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns false in every case, so a check can store its reason and leave in one statement. A null
// why drops the text.
bool Refuse(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

// The length of a regular file or block device; false for anything else.
bool FileLength(int fd, uint64_t* len, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return Refuse(why, std::string("cannot stat the image: ") + strerror(errno));
  if (S_ISREG(st.st_mode)) {
    *len = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // st_size does not give the capacity of a block device, so the kernel is asked for it; the ioctl
  // writes a 64-bit byte count straight into *len.
  if (S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, len) != 0) {
      return Refuse(why, std::string("cannot size the block device: ") + strerror(errno));
    }
    return true;
  }
  return Refuse(why, "the image is neither a regular file nor a block device");
}

// A name from a header: non-empty, no NUL and no control character.
bool PlainName(const unsigned char* p, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    // Bytes from 0x80 up pass, so UTF-8 names are accepted; 0x7f is the DEL control character.
    if (p[i] < 0x20 || p[i] == 0x7f) return false;
  }
  return true;
}

// Works in two reads: the fixed fields first, then, once they have been bounded, the header area
// with its extensions and the backing name. *out is written only after the last check, so a
// refused image leaves it untouched.
bool InspectQcow2(int fd, uint64_t file_len, D3ODivImageHeader* out, std::string* why) {
  if (file_len < kV2HeaderLength) return Refuse(why, "the file is shorter than a qcow2 header");
  // Zeroed because a version 2 file may be shorter than the 112 bytes wanted: with an 80-byte
  // file, bytes 80 to 111 stay 0 and are not left undefined.
  unsigned char fixed[kFixedReadLength] = {};
  size_t fixed_len = file_len < kFixedReadLength ? static_cast<size_t>(file_len) : kFixedReadLength;
  if (!ReadAt(fd, 0, fixed_len, fixed)) return Refuse(why, "cannot read the qcow2 header");
  if (memcmp(fixed, kQcowMagic, sizeof(kQcowMagic)) != 0) return Refuse(why, "no qcow2 magic");

  const uint32_t version = Be32(fixed + kOffVersion);
  if (version != 2 && version != 3) return Refuse(why, "qcow2 version " + std::to_string(version));

  const uint32_t cluster_bits = Be32(fixed + kOffClusterBits);
  // Must come before the shift below, since shifting a 64-bit value by 64 or more is undefined.
  if (cluster_bits < kMinClusterBits || cluster_bits > kMaxClusterBits) {
    return Refuse(why, "cluster bits " + std::to_string(cluster_bits) + " out of range");
  }
  const uint64_t cluster_size = 1ull << cluster_bits;

  // These are the values that hold for version 2, which has no such fields: a 72-byte header, no
  // feature bits and 16-bit refcounts (order 4). Version 3 replaces all three.
  uint64_t header_length = kV2HeaderLength;
  uint64_t incompatible = 0;
  uint32_t refcount_order = 4;
  if (version == 3) {
    if (file_len < kV3MinHeaderLength)
      return Refuse(why, "the file is shorter than a qcow2 v3 header");
    incompatible = Be64(fixed + kOffIncompatible);
    refcount_order = Be32(fixed + kOffRefcountOrder);
    header_length = Be32(fixed + kOffHeaderLength);
    // The upper bounds keep the start of the extensions inside both the first cluster and the
    // file, which the subtractions in the extension loop depend on. With 512-byte clusters, a
    // header length of 520 is refused.
    if (header_length < kV3MinHeaderLength || header_length % 8 != 0 ||
        header_length > cluster_size || header_length > file_len) {
      return Refuse(why, "header length " + std::to_string(header_length) + " out of range");
    }
  }
  if (incompatible & kIncompatDataFile) return Refuse(why, "the image has an external data file");
  if (incompatible & ~kIncompatKnown) {
    return Refuse(why, "unknown incompatible features 0x" + [&] {
      // Room for the 16 hex digits of a 64-bit value and the NUL.
      char hex[17];
      snprintf(hex, sizeof(hex), "%llx",
               static_cast<unsigned long long>(incompatible & ~kIncompatKnown));
      return std::string(hex);
    }());
  }
  if (incompatible & kIncompatCorrupt) return Refuse(why, "the image is marked corrupt");
  if (refcount_order > kMaxRefcountOrder) return Refuse(why, "refcount order out of range");
  // The compression type byte is only there when the header is long enough for it.
  const unsigned compression = header_length > kOffCompressionType ? fixed[kOffCompressionType] : 0;
  // The type byte and its feature bit must agree: type 0 needs the bit clear, type 1 needs it set.
  // A 104-byte header with the bit set is refused, because its missing byte counts as type 0.
  if (compression > 1 || (compression != 0) != ((incompatible & kIncompatCompressionType) != 0)) {
    return Refuse(why, "compression type out of range");
  }
  if (Be32(fixed + kOffCryptMethod) > kMaxCryptMethod)
    return Refuse(why, "encryption method out of range");

  // The backing file name lies in the first cluster, after the header.
  const uint64_t backing_offset = Be64(fixed + kOffBackingOffset);
  const uint64_t backing_len = Be32(fixed + kOffBackingSize);
  // A small image may end inside its first cluster, so the shorter of the two is the limit for the
  // name.
  const uint64_t first_cluster_end = file_len < cluster_size ? file_len : cluster_size;
  if (backing_offset == 0 && backing_len != 0)
    return Refuse(why, "backing file length without an offset");
  if (backing_offset != 0) {
    if (backing_len == 0 || backing_len > kMaxBackingName) {
      return Refuse(why,
                    "backing file name length " + std::to_string(backing_len) + " out of range");
    }
    // The length is compared with the room left instead of being added to the offset, as that sum
    // could wrap for an offset near 2^64. The test before it keeps the subtraction from going
    // below zero. With an end of 65536 and an offset of 65500, a length of 36 passes and 37 is
    // refused.
    if (backing_offset < header_length || backing_offset > first_cluster_end ||
        backing_len > first_cluster_end - backing_offset) {
      return Refuse(why, "backing file name outside the first cluster");
    }
  }

  // Header extensions run from the end of the header up to the backing file name or the
  // end of the first cluster, and must end with an end marker inside the file.
  const uint64_t ext_end = backing_offset != 0 ? backing_offset : cluster_size;
  const uint64_t area_end = ext_end < file_len ? ext_end : file_len;
  // With a backing file the read goes on past the extensions to take in the name. It starts at
  // byte 0, so file offsets serve as indexes into the buffer, and the checks above keep it within
  // one cluster.
  const uint64_t read_end = backing_offset != 0 ? backing_offset + backing_len : area_end;
  std::vector<unsigned char> cluster(static_cast<size_t>(read_end));
  if (!ReadAt(fd, 0, cluster.size(), cluster.data()))
    return Refuse(why, "cannot read the qcow2 header cluster");

  std::string backing_format;
  bool seen_end = false;
  bool seen_backing_format = false;
  for (uint64_t pos = header_length; pos < area_end;) {
    // Fewer than 8 bytes cannot hold a type and a length. Leaving here keeps seen_end false, so
    // the image is refused after the loop.
    if (area_end - pos < 8) break;
    const uint32_t type = Be32(&cluster[pos]);
    const uint64_t len = Be32(&cluster[pos + 4]);
    pos += 8;
    if (type == kExtEnd) {
      seen_end = true;
      break;
    }
    // pos is never beyond area_end here, so the subtraction cannot wrap. The check must precede
    // every use of the extension's data below.
    if (len > area_end - pos) return Refuse(why, "header extension past the header area");
    // Refused even when the incompatible bit for a data file is clear, since the extension alone
    // already names another file.
    if (type == kExtDataFile) return Refuse(why, "the image names an external data file");
    if (type == kExtBackingFormat) {
      // A second extension of this type is refused, so that the format reported cannot depend on
      // which of two a reader picks. An empty one fails in PlainName.
      if (seen_backing_format || len > kMaxBackingFormat || !PlainName(&cluster[pos], len)) {
        return Refuse(why, "backing format extension not valid");
      }
      seen_backing_format = true;
      backing_format.assign(reinterpret_cast<const char*>(&cluster[pos]), len);
    }
    // Other extensions (feature names, bitmaps, encryption) name no file.
    const uint64_t padded = (len + 7) & ~uint64_t(7);
    // The data may fit while its padding does not: 5 bytes of data pad to 8, but only 6 may be
    // left. The area then counts as used up, and with no end marker seen the image is refused.
    if (padded > area_end - pos) {
      pos = area_end;
      break;
    }
    pos += padded;
  }
  if (!seen_end) return Refuse(why, "header extensions without an end marker");

  std::string backing_file;
  if (backing_offset != 0) {
    if (!PlainName(&cluster[backing_offset], backing_len))
      return Refuse(why, "backing file name not valid");
    backing_file.assign(reinterpret_cast<const char*>(&cluster[backing_offset]), backing_len);
  } else if (seen_backing_format) {
    // A format with nothing to apply it to is a contradictory header, so it is refused and not
    // ignored.
    return Refuse(why, "backing format without a backing file");
  }

  const uint64_t size = Be64(fixed + kOffSize);
  // Held in 64 bits so that the multiplication by 8 further down cannot wrap.
  const uint64_t l1_size = Be32(fixed + kOffL1Size);
  const uint64_t l1_offset = Be64(fixed + kOffL1Offset);
  const uint64_t refcount_offset = Be64(fixed + kOffRefcountOffset);
  // A 32-bit count shifted by at most 21 bits needs no more than 53, so nothing is lost before the
  // range check.
  const uint64_t refcount_bytes = uint64_t(Be32(fixed + kOffRefcountClusters)) << cluster_bits;
  const uint64_t snapshot_count = Be32(fixed + kOffSnapshotCount);
  const uint64_t snapshots_offset = Be64(fixed + kOffSnapshotsOffset);
  // Tables start on cluster boundaries and lie inside the file; the L1 table covers the
  // whole virtual size (this also bounds the size).
  const uint64_t l2_entry = (incompatible & kIncompatExtendedL2) ? 16 : 8;
  // One L1 entry points to one cluster of L2 entries, each standing for a cluster of data. With 64
  // KiB clusters and 8-byte entries that is 8192 * 65536 bytes, or 512 MiB; extended 16-byte
  // entries halve it to 256 MiB.
  const uint64_t bytes_per_l1_entry = (cluster_size / l2_entry) * cluster_size;
  // The division is rounded up by testing the remainder, because adding to size first could wrap.
  // At 512 MiB an entry, a size of 1 GiB needs 2 entries and one byte more needs 3.
  if (l1_size > kMaxL1Entries ||
      size / bytes_per_l1_entry + (size % bytes_per_l1_entry != 0) > l1_size) {
    return Refuse(why, "L1 table size out of range for the virtual size");
  }
  // An empty L1 table may have offset 0, which the size check allows only for a virtual size of 0.
  // Alignment is required either way.
  if (l1_offset % cluster_size != 0 || (l1_size != 0 && (l1_offset == 0 || l1_offset > file_len ||
                                                          l1_size * 8 > file_len - l1_offset))) {
    return Refuse(why, "L1 table offset out of range");
  }
  if (refcount_bytes == 0 || refcount_bytes > kMaxRefcountTableBytes || refcount_offset == 0 ||
      refcount_offset % cluster_size != 0 || refcount_offset >= file_len) {
    return Refuse(why, "refcount table out of range");
  }
  // Without snapshots the offset is not used, so its value is not checked.
  if (snapshot_count != 0 && (snapshots_offset == 0 || snapshots_offset % cluster_size != 0 ||
                              snapshots_offset >= file_len)) {
    return Refuse(why, "snapshot table offset out of range");
  }

  out->format = "qcow2";
  out->virtual_size = size;
  out->backing_file = backing_file;
  out->backing_format = backing_format;
  return true;
}

// Magic texts of the image formats other than qcow2 that qemu opens, each at its
// offset (negative: from the end of the file).
struct OtherMagic {
  const char* format;
  int64_t offset;
  const char* text;
  // Given explicitly because a text may contain a NUL: strlen would see 3 bytes of the qed magic,
  // not 4.
  size_t len;
};
// A format can have several rows, and matching one of them is enough. The rows at -512 look for a
// trailer in the last 512 bytes of the file.
const OtherMagic kOtherMagics[] = {
    {"qed", 0, "QED\0", 4},
    {"vmdk", 0, "KDMV", 4},
    {"vmdk", 0, "# Disk DescriptorFile", 21},
    {"vdi", 0x40, "\x7f\x10\xda\xbe", 4},
    {"vpc", 0, "conectix", 8},
    {"vpc", -512, "conectix", 8},
    {"vhdx", 0, "vhdxfile", 8},
    {"luks", 0, "LUKS\xba\xbe", 6},
    {"parallels", 0, "WithoutFreeSpace", 16},
    {"parallels", 0, "WithouFreSpacExt", 16},
    {"bochs", 0, "Bochs Virtual HD Image", 22},
    {"cloop", 0, "#!/bin/sh\n#V2.0 Format", 22},
    {"dmg", -512, "koly", 4},
};

}  // namespace

namespace {

bool HasMagic(int fd, uint64_t file_len, const OtherMagic& other) {
  const uint64_t from_end = other.offset < 0 ? static_cast<uint64_t>(-other.offset) : 0;
  // Keeps the subtraction below from wrapping: a 300-byte file has no room for a trailer at -512,
  // whereas in a 1024-byte file it is looked for at byte 512.
  if (from_end > file_len) return false;
  const uint64_t at = other.offset >= 0 ? static_cast<uint64_t>(other.offset) : file_len - from_end;
  if (at + other.len > file_len) return false;
  std::vector<unsigned char> found(other.len);
  return ReadAt(fd, at, other.len, found.data()) &&
         memcmp(found.data(), other.text, other.len) == 0;
}

}  // namespace

// Compares the magic and nothing else, so a qcow2 file that D3ODivInspectImage would refuse still
// gives true. "raw" gives false because no row carries that name.
bool D3ODivHasFormatMagic(int fd, const std::string& format) {
  uint64_t file_len = 0;
  std::string why;
  if (!FileLength(fd, &file_len, &why)) return false;
  if (format == "qcow2") {
    unsigned char magic[sizeof(kQcowMagic)] = {};
    return file_len >= sizeof(magic) && ReadAt(fd, 0, sizeof(magic), magic) &&
           memcmp(magic, kQcowMagic, sizeof(kQcowMagic)) == 0;
  }
  for (const OtherMagic& other : kOtherMagics) {
    if (format == other.format && HasMagic(fd, file_len, other)) return true;
  }
  return false;
}

// Tries qcow2 first, then each row of the table, and settles on raw only when none matches.
// *format is set only when the result is true.
bool D3ODivProbeUnnamedFormat(int fd, std::string* format, std::string* why) {
  uint64_t file_len = 0;
  if (!FileLength(fd, &file_len, why)) return false;
  unsigned char magic[sizeof(kQcowMagic)] = {};
  if (file_len >= sizeof(magic) && ReadAt(fd, 0, sizeof(magic), magic) &&
      memcmp(magic, kQcowMagic, sizeof(kQcowMagic)) == 0) {
    D3ODivImageHeader header;
    // The inner reason is caught here so that it can be wrapped in a message saying the file was
    // recognised as qcow2.
    std::string refused;
    if (!InspectQcow2(fd, file_len, &header, &refused)) {
      return Refuse(why, "a qcow2 image the agent refuses (" + refused + ")");
    }
    // The format was only guessed from the content, so a further file named by that content is not
    // followed.
    if (!header.backing_file.empty())
      return Refuse(why, "a qcow2 image that names a backing file of its own");
    *format = "qcow2";
    return true;
  }
  for (const OtherMagic& other : kOtherMagics) {
    if (HasMagic(fd, file_len, other)) {
      return Refuse(why, std::string("an image of format '") + other.format + "'");
    }
  }
  *format = "raw";
  return true;
}

bool D3ODivInspectImage(int fd, const std::string& format, D3ODivImageHeader* out,
                        std::string* why) {
  // Tested before the descriptor is touched, so an unsupported format is refused whatever the file
  // holds.
  if (format != "raw" && format != "qcow2")
    return Refuse(why, "image format '" + format + "' is not accepted");
  uint64_t file_len = 0;
  if (!FileLength(fd, &file_len, why)) return false;
  // Filled locally and copied out at the end, so *out keeps its old value on a refusal. A caller
  // that wants only the verdict may pass a null out.
  D3ODivImageHeader header;
  if (format == "raw") {
    header.format = "raw";
    header.virtual_size = file_len;
  } else if (!InspectQcow2(fd, file_len, &header, why)) {
    return false;
  }
  if (out != nullptr) *out = header;
  return true;
}

// Walks the table entry by entry, since entries vary in length and the next one can be found only
// from the last. It needs just the first 72 header bytes, which versions 2 and 3 share. On a
// failure midway, names keeps the entries read so far.
bool D3ODivImageSnapshotNames(int fd, std::vector<std::string>* names, std::string* why) {
  // qemu's own bounds: no image it made holds more.
  const uint32_t kMaxSnapshots = 65536;
  const uint32_t kMaxExtraData = 1024;
  const size_t kEntryFixed = 40;
  names->clear();
  uint64_t file_len = 0;
  unsigned char fixed[kV2HeaderLength] = {};
  if (!FileLength(fd, &file_len, why)) return false;
  if (file_len < kV2HeaderLength || !ReadAt(fd, 0, sizeof(fixed), fixed) ||
      memcmp(fixed, kQcowMagic, sizeof(kQcowMagic)) != 0) {
    return Refuse(why, "no qcow2 header");
  }
  const uint32_t count = Be32(fixed + kOffSnapshotCount);
  uint64_t pos = Be64(fixed + kOffSnapshotsOffset);
  if (count > kMaxSnapshots) return Refuse(why, std::to_string(count) + " snapshots");
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char entry[kEntryFixed];
    // pos is compared first so that the subtraction cannot wrap; padding after the previous entry
    // may have moved it past the end of the file.
    if (pos > file_len || file_len - pos < kEntryFixed || !ReadAt(fd, pos, kEntryFixed, entry)) {
      return Refuse(why, "the snapshot table lies past the file");
    }
    // Big-endian 16-bit lengths: bytes 0x01 0x02 give 258. A name is therefore at most 65535
    // bytes, which bounds the allocation below.
    const uint64_t id_len = (uint64_t(entry[12]) << 8) | entry[13];
    const uint64_t name_len = (uint64_t(entry[14]) << 8) | entry[15];
    const uint32_t extra = Be32(entry + 36);
    if (extra > kMaxExtraData) return Refuse(why, "snapshot extra data out of range");
    // The extra data and the id lie between the fixed part and the name, and both are skipped.
    const uint64_t name_at = pos + kEntryFixed + extra + id_len;
    if (name_at + name_len > file_len) return Refuse(why, "the snapshot table lies past the file");
    std::string name(static_cast<size_t>(name_len), '\0');
    if (name_len != 0 &&
        !ReadAt(fd, name_at, name.size(), reinterpret_cast<unsigned char*>(&name[0]))) {
      return Refuse(why, "cannot read the snapshot table");
    }
    names->push_back(name);
    // For an entry at 65536 with 16 bytes of extra data, a 1-byte id and a 5-byte name, the name
    // starts at 65593 and ends at 65598, so the next entry is at 65600.
    pos = (name_at + name_len + 7) & ~uint64_t(7);  // entries are 8-byte aligned
  }
  return true;
}

bool D3ODivImageBitmapNames(int fd, std::vector<std::string>* names, std::string* why) {
  // qemu's own bounds: no image it made holds more.
  const uint32_t kMaxBitmaps = 65535;
  const uint64_t kMaxDirectoryBytes = 64u << 20;
  const size_t kEntryFixed = 24;
  const uint32_t kInUse = 1u << 0;
  // Cleared first, so each early return of true below means that the image has no bitmaps to
  // report.
  names->clear();
  uint64_t file_len = 0;
  unsigned char fixed[kFixedReadLength] = {};
  if (!FileLength(fd, &file_len, why)) return false;
  if (file_len < kV2HeaderLength || !ReadAt(fd, 0, kV2HeaderLength, fixed) ||
      memcmp(fixed, kQcowMagic, sizeof(kQcowMagic)) != 0) {
    return Refuse(why, "no qcow2 header");
  }
  // Version 2 has no autoclear field; those bytes would belong to whatever follows its header.
  if (Be32(fixed + kOffVersion) < 3) return true;
  if (file_len < kV3MinHeaderLength || !ReadAt(fd, 0, kV3MinHeaderLength, fixed)) {
    return Refuse(why, "no qcow2 header");
  }
  if ((Be64(fixed + kOffAutoclear) & kAutoclearBitmaps) == 0) return true;
  const uint32_t cluster_bits = Be32(fixed + kOffClusterBits);
  const uint64_t header_length = Be32(fixed + kOffHeaderLength);
  // Checked here as well because this function does not go through InspectQcow2, and the shift
  // below needs a bounded value.
  if (cluster_bits < kMinClusterBits || cluster_bits > kMaxClusterBits ||
      header_length < kV3MinHeaderLength) {
    return Refuse(why, "qcow2 header out of range");
  }
  // The extensions lie in the first cluster, after the header, up to the backing name:
  // never more is read, wherever a crafted header puts that name.
  const uint64_t cluster = uint64_t(1) << cluster_bits;
  const uint64_t backing_offset = Be64(fixed + kOffBackingOffset);
  uint64_t area_end = backing_offset != 0 ? std::min(backing_offset, cluster) : cluster;
  if (area_end > file_len) area_end = file_len;
  // No room for extensions. Leaving here also keeps the subtraction in the loop condition from
  // wrapping on its first pass.
  if (header_length >= area_end) return true;
  std::vector<unsigned char> area(static_cast<size_t>(area_end));
  if (!ReadAt(fd, 0, area.size(), area.data())) return Refuse(why, "cannot read the header");
  uint32_t count = 0;
  uint64_t dir_size = 0, dir_offset = 0;
  for (uint64_t pos = header_length; area_end - pos >= 8;) {
    const uint32_t type = Be32(&area[pos]);
    const uint64_t len = Be32(&area[pos + 4]);
    pos += 8;
    // Unlike in InspectQcow2, a malformed extension is no error: the search just ends, and with
    // count still 0 the image has no bitmaps.
    if (type == kExtEnd || len > area_end - pos) break;
    if (type == kExtBitmaps && len >= 24) {
      count = Be32(&area[pos]);
      dir_size = Be64(&area[pos + 8]);
      dir_offset = Be64(&area[pos + 16]);
      break;
    }
    pos += (len + 7) & ~uint64_t(7);
    // Padding can carry pos beyond the area, and area_end - pos would then wrap to a huge value
    // and keep the loop going.
    if (pos > area_end) break;
  }
  if (count == 0) return true;
  // The directory is bounded by both the fixed maximum and the file before its size is used to
  // allocate.
  if (count > kMaxBitmaps || dir_size > kMaxDirectoryBytes || dir_offset > file_len ||
      dir_size > file_len - dir_offset) {
    return Refuse(why, "the bitmap directory lies past the file or its bounds");
  }
  std::vector<unsigned char> dir(static_cast<size_t>(dir_size));
  if (!dir.empty() && !ReadAt(fd, dir_offset, dir.size(), dir.data())) {
    return Refuse(why, "cannot read the bitmap directory");
  }
  for (uint64_t pos = 0, i = 0; i < count; ++i) {
    // pos never exceeds dir_size, thanks to the clamp at the end of the loop, so this subtraction
    // cannot wrap.
    if (dir_size - pos < kEntryFixed) return Refuse(why, "the bitmap directory is cut short");
    const uint32_t flags = Be32(&dir[pos + 12]);
    const uint64_t name_len = (uint64_t(dir[pos + 18]) << 8) | dir[pos + 19];
    const uint64_t extra = Be32(&dir[pos + 20]);
    const uint64_t name_at = pos + kEntryFixed + extra;
    if (extra > dir_size || name_at > dir_size || name_len > dir_size - name_at) {
      return Refuse(why, "the bitmap directory is cut short");
    }
    // Only the name is left out; the walk still has to step over the entry to reach the next one.
    if ((flags & kInUse) == 0) {
      names->emplace_back(reinterpret_cast<const char*>(&dir[name_at]),
                          static_cast<size_t>(name_len));
    }
    pos = (name_at + name_len + 7) & ~uint64_t(7);  // entries are 8-byte aligned
    // The last entry may lack its padding. In a 30-byte directory, an entry with a 5-byte name
    // ends at 29 and rounds up to 32, which is cut back to 30; if another entry is still due, the
    // check above refuses the directory.
    if (pos > dir_size) pos = dir_size;
  }
  return true;
}
