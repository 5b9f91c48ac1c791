// The stored form of a record's steps.
#include "d3odiv_agent_op_record_format.h"

namespace {

// Every kind of step is one letter in the record file: two kinds sharing a letter
// would make the replay undo one as the other.
using Journal = D3ODivRestoreJournal;
// The list is kept by hand and the compile-time check below compares only what stands here, so a
// kind left out could share a letter unnoticed.
constexpr char kAllKinds[] = {
    Journal::kScratch,   Journal::kDomain,      Journal::kVolume,     Journal::kNotMade,
    Journal::kCreatedFile, Journal::kRoot,      Journal::kMove,       Journal::kRebase,
    Journal::kPointDir,  Journal::kStaged,      Journal::kOldFile,    Journal::kDefinition,
    Journal::kReplacedXml, Journal::kReplacing, Journal::kPartFile,   Journal::kFinalFile,
    Journal::kMadeDir,   Journal::kAside,       Journal::kCompleted,  Journal::kSetAside,
    Journal::kPoolFile,  Journal::kOwner,       Journal::kSecret,     Journal::kOldAside,
    Journal::kBeside,    Journal::kHeld,        Journal::kSnapshot,
    Journal::kOldSnapshot, Journal::kAccess,   Journal::kPoolVolume, Journal::kOldCheckpoint,
    Journal::kTakeBack};

// sizeof gives the number of kinds only because each element is one char.
constexpr bool KindsAreDistinct() {
  for (size_t i = 0; i < sizeof(kAllKinds); ++i)
    for (size_t j = i + 1; j < sizeof(kAllKinds); ++j)
      if (kAllKinds[i] == kAllKinds[j]) return false;
  return true;
}
static_assert(KindsAreDistinct(), "two kinds of record step share a letter");

std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Bytes are taken unsigned: a negative char from 0x80 up, shifted right, would index before the
  // table.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes only what Hex writes, pairs of lower-case digits: "4a" gives 4 * 16 + 10 = 74. After a bad
// digit, text still holds the bytes decoded before it.
bool Unhex(const std::string& hex, std::string* text) {
  if (hex.size() % 2 != 0) return false;
  text->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    *text += static_cast<char>(value);
  }
  return true;
}

}  // namespace

const std::string& D3ODivRecordLine::at(size_t i) const {
  // Static, so that the reference returned for an absent field outlives the call.
  static const std::string kNone;
  return i < fields.size() ? fields[i] : kNone;
}

std::string D3ODivRecordLineText(D3ODivRestoreJournal::Kind kind,
                                 const std::vector<std::string>& fields) {
  std::string line(1, static_cast<char>(kind));
  // An empty field still writes its space, which the parser requires: {""} is stored as the letter
  // and a space, and read back as one empty field.
  for (const std::string& field : fields) line += " " + Hex(field);
  line += "\n";
  return line;
}

std::vector<D3ODivRecordLine> D3ODivParseRecordLines(const std::string& text,
                                                     std::vector<size_t>* unread) {
  std::vector<D3ODivRecordLine> records;
  size_t start = 0;
  size_t number = 0;
  // Text after the last newline is neither parsed nor reported in unread.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // Lines left out are counted too, so unread holds line positions in the text, from 1.
    ++number;
    if (line.size() < 2 || line[1] != ' ') {
      if (unread != nullptr) unread->push_back(number);
      continue;
    }
    D3ODivRecordLine record;
    record.kind = static_cast<D3ODivRestoreJournal::Kind>(line[0]);
    bool ok = true;
    // The bound includes line.size() to keep an empty last field: in "x 61 " the second field
    // starts at 5, the line's length, and reads as "".
    for (size_t at = 2; ok && at <= line.size();) {
      size_t space = line.find(' ', at);
      if (space == std::string::npos) space = line.size();
      std::string field;
      ok = Unhex(line.substr(at, space - at), &field);
      record.fields.push_back(field);
      at = space + 1;
    }
    if (ok) {
      records.push_back(record);
    } else if (unread != nullptr) {
      unread->push_back(number);
    }
  }
  return records;
}
