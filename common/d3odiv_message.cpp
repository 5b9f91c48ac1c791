// ZAVIvidado: framing and the JSON of every control request and acknowledgement.
#include "d3odiv_message.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "bl_log_manager.h"
#include "bl_util.h"
#include "d3odiv_json_reader.h"
#include "fc_handle.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"

using D3ODivJson::GetBool;
using D3ODivJson::GetInt;
using D3ODivJson::GetInt64;
using D3ODivJson::GetString;
using D3ODivJson::GetStrings;
using D3ODivJson::GetUInt64;
using D3ODivJson::ListRead;

namespace {

// Three length fields are signed 32-bit and the packet's holds B + 64.
const uint64_t kMaxFrameBodyLen = 2147483647ULL - 64;

// No exception may leave a message operation: a library fault refuses the
// message (Parse) or leaves an empty body (Format).
template <typename Fn>
bool Guarded(const char* operation, Fn fn) {
  // Whatever fn answers is passed on unchanged, so a false from a refused field and a false from a
  // caught exception look the same to the caller; the log line is what tells them apart.
  try {
    return fn();
  } catch (const std::exception& e) {
    // The exception's text goes in as an argument of "%s" and not as the format itself, so a
    // percent sign inside it is printed and not interpreted.
    ZO_LOG_AS(operation, Error, "%s", e.what());
  } catch (...) {
    ZO_LOG_AS(operation, Error, "%s", "unknown exception");
  }
  // Reached only after one of the two handlers has run. Outputs that fn had already written keep
  // their new values; nothing is rolled back.
  return false;
}

// A list of texts as an array built by appending to null: no elements stay null.
Json::Value TextArray(const std::vector<std::string>& texts) {
  // Example: {"a", "b"} becomes ["a","b"], in the same order and with duplicates kept, while an
  // empty vector gives null and not [].
  Json::Value array;
  for (const std::string& text : texts) {
    array.append(Json::Value(text));
  }
  return array;
}

// Sets "backup_disks" only when there is at least one name.
void SetTextListUnlessEmpty(Json::Value& body, const char* key, const std::vector<std::string>& texts) {
  // Leaving the key out loses nothing for the reader: Member gives null for a missing key,
  // Elements finds no elements in it, and GetStrings answers true with nothing inserted.
  if (!texts.empty()) {
    body[key] = TextArray(texts);
  }
}

// 64-bit quantities travel as decimal text, so 10737418240 goes out as "10737418240" and no JSON
// number type limits it on the way. The conversion passes through unsigned long, so the full range
// relies on that type having 64 bits, as it does on 64-bit Linux.
std::string DecimalText(uint64_t number) {
  return bl::BlUtil::BlNumToString<unsigned long>(number);
}

// Turns the text of DecimalText back into a number. Callers fetch the text with GetString, which
// also gives the decimal text of a plain JSON number, so "4096" and an unquoted 4096 arrive here
// alike. There is no failure result: a caller can refuse the field only at the GetString before
// it.
uint64_t DecimalNumber(const std::string& text) {
  return bl::BlUtil::BlStringToNum<unsigned long>(text);
}

}  // namespace

// Runs a Format body and, if it throws or answers false, resets the outgoing tree to null. The
// caller is not told, since this returns nothing. As a template defined in this source file, it
// can be instantiated for the lambdas here but not from another source file.
template <typename Fn>
void ZAVIvidado::_Formatted(const char* operation, Fn fn) {
  if (!Guarded(operation, fn)) {
    // Never leave half a message to be sent.
    writeValue = Json::Value();
  }
}

// The -1 stands for no socket, so _sock_fd must be set before RcvMsgData is called. _task_id is
// what several Format methods write under "task_id" when they take no such parameter; until it is
// set, those messages carry 0.
ZAVIvidado::ZAVIvidado() : _parsed(false), _parse_ok(false), _sock_fd(-1), _task_id(0) {}

// The socket in _sock_fd is not closed here, so whoever opened it remains responsible for closing
// it.
ZAVIvidado::~ZAVIvidado() {}

// A text is parsed once, however many Parse operations read it: a parse over an older
// tree builds the new one beside it. Nothing reads the text after, so its bytes go back
// then: a request of a few MiB holds its tree, not its text as well.
bool ZAVIvidado::_ParseMessage() {
  // The flag records that a parse was made, not that it succeeded: a refused text is not tried
  // again, and each later Parse gets the same false until pushMessage brings a new text.
  if (!_parsed) {
    // Dropping the old tree first keeps two trees from being held at once. It also means that a
    // refused text leaves value null, because ParseWithinBounds writes it only on success, so
    // members of the previous message cannot be read by mistake.
    value = Json::Value();
    _parse_ok = D3ODivJson::ParseWithinBounds(
        message, {D3ODIV_MAX_BODY_VALUES, D3ODIV_MAX_BODY_DEPTH}, value);
    // Set after the parse and before the text is released. If the parser throws, the flag stays
    // false and the text is still there, so the next Parse starts over.
    _parsed = true;
    // Swapping with a temporary hands the buffer to an object that dies at the end of the
    // statement; clear() would normally keep the capacity.
    std::string().swap(message);
  }
  return _parse_ok;
}

// ---------------------------------------------------------------------------
// Framing.

bool ZAVIvidado::pushMessage(std::string msg) {
  // __FUNCTION__ is evaluated here, outside the lambda, so the log names the method; inside the
  // lambda it would name the lambda's call operator. The other guarded methods follow the same
  // pattern.
  return Guarded(__FUNCTION__, [&] {
    message = std::move(msg);
    // This is what makes the next Parse read the new text; without it the cached tree of the
    // previous message would answer. The outgoing tree is separate and stays untouched, so a reply
    // can be built while a request is still held.
    _parsed = false;
    // An empty text is reported at once, but it has already replaced the previous one: a Parse
    // called after this false works on the empty text, not on the earlier message.
    return !message.empty();
  });
}

// Serializes the outgoing tree as indented, multi-line text. If that throws, the result is the
// empty string, and AddMsgHeaders refuses a length of 0, so no frame is built from it.
std::string ZAVIvidado::getWriteMsg() {
  std::string text;
  Guarded(__FUNCTION__, [&] {
    text = writeValue.toStyledString();
    return true;
  });
  return text;
}

// Reads the code back from the reply that is waiting to be sent. Most acknowledgements use
// "error_code", while the WWN and LUN-mounted ones use "err_code". The result is also 0 when
// neither key is there or the value does not fit an int, so it is meaningful only after an
// acknowledgement has been formatted.
int ZAVIvidado::WrittenResultCode() {
  int code = 0;
  Guarded(__FUNCTION__, [&] {
    // A missing key reads as 0, so the key is chosen by presence.
    const char* key = writeValue.isMember("error_code") ? "error_code" : "err_code";
    return GetInt(writeValue, key, code);
  });
  return code;
}

// Overwrites the code in place and leaves the other members alone: {"err_code":0,"wwns":[...]}
// with code 5 becomes {"err_code":5,"wwns":[...]}. When neither key is present, "err_code" is
// added, and a null tree becomes an object holding just that key.
void ZAVIvidado::ReplaceWrittenResultCode(int code) {
  Guarded(__FUNCTION__, [&] {
    writeValue[writeValue.isMember("error_code") ? "error_code" : "err_code"] = code;
    return true;
  });
}

// Builds one contiguous frame: packet header, module header, message header, body. The caller owns
// the returned buffer and must release it with free(), since it comes from calloc. A null return
// means there is no frame; msg_len is then 0 after a failed allocation and unchanged after refused
// arguments.
char* ZAVIvidado::AddMsgHeaders(int type, const char* data, uint64_t data_len, uint64_t& msg_len) {
  // The upper limit keeps the signed casts below in range: at the largest body, 2147483583 bytes,
  // the packet's length is 2147483583 + 64 = 2147483647, exactly the int32_t maximum.
  if (data_len == 0 || data == nullptr || data_len > kMaxFrameBodyLen) {
    ZO_LOG(Error, "param is not valid. data_len= %llu", static_cast<unsigned long long>(data_len));
    return nullptr;
  }
  // D3ODIV_FRAME_HEADERS_LEN must equal the summed sizes of the three header structs. The headers
  // are placed by sizeof and the body by this constant, so a difference would leave a gap or let
  // the body overwrite a header.
  msg_len = data_len + D3ODIV_FRAME_HEADERS_LEN;
  char* frame = static_cast<char*>(calloc(1, msg_len));
  if (frame == nullptr) {
    ZO_LOG(Error, "malloc for msg failed");
    msg_len = 0;
    return nullptr;
  }
  ZodPacketHeader packet;
  ZodModuleHeader module;
  ZodMsgHeader header;
  // Fields of these two headers that are not assigned below go out as zero instead of whatever was
  // on the stack.
  memset(&packet, 0, sizeof(packet));
  memset(&module, 0, sizeof(module));
  packet.magic_num = D3ODIV_PACKET_MAGIC_NUM;
  // Each length counts what follows its own header. For a body of 100 bytes the packet says 164,
  // the module says 100 plus the size of the message header, and the message header says 100.
  packet.body_len = static_cast<int32_t>(data_len + sizeof(module) + sizeof(header));
  module.body_len = static_cast<int32_t>(data_len + sizeof(header));
  header.type = type;
  header.len = static_cast<int32_t>(data_len);
  // Headers and body in one buffer, so the sender hands the frame to one send.
  memcpy(frame, &packet, sizeof(packet));
  // The structs are copied as they lie in memory, with no byte-order conversion, so both ends must
  // agree on endianness and struct layout. Changing a field of a header struct changes the wire
  // format.
  memcpy(frame + sizeof(packet), &module, sizeof(module));
  memcpy(frame + sizeof(packet) + sizeof(module), &header, sizeof(header));
  memcpy(frame + D3ODIV_FRAME_HEADERS_LEN, data, data_len);
  return frame;
}

// Reads one frame in the order AddMsgHeaders lays it out. The body size is taken from the message
// header alone; the lengths in the two outer headers are not consulted. After a false return the
// stream may stand in the middle of a frame, so the next bytes cannot be taken for a new header.
// data changes only once a whole body has arrived.
bool ZAVIvidado::RcvMsgData(std::string& data) {
  ZodPacketHeader packet;
  if (D3ODivRecvAll(_sock_fd, reinterpret_cast<char*>(&packet), sizeof(packet)) != 0) {
    ZO_LOG(Error, "receive packet header error");
    return false;
  }
  // Checked before anything more is read: on a stream that does not start with a frame, waiting
  // for two more headers could block for bytes that never come.
  if (packet.magic_num != D3ODIV_PACKET_MAGIC_NUM) {
    ZO_LOG(Error, "packet magic num error");
    return false;
  }
  ZodModuleHeader module;
  if (D3ODivRecvAll(_sock_fd, reinterpret_cast<char*>(&module), sizeof(module)) != 0) {
    ZO_LOG(Error, "receive module header error");
    return false;
  }
  ZodMsgHeader header;
  if (D3ODivRecvAll(_sock_fd, reinterpret_cast<char*>(&header), sizeof(header)) != 0) {
    ZO_LOG(Error, "receive msg header error");
    return false;
  }
  // Requests and acknowledgements are accepted here; a frame of another type is refused before its
  // body is read, which leaves that body unread on the socket.
  if (header.type != ZOD_MT_CONTRL && header.type != ZOD_MT_ACK) {
    return false;
  }
  // The length is signed. Zero has no body to read, and a negative value would become an enormous
  // size_t in malloc and in the receive call.
  if (header.len < 1) {
    return false;
  }
  // The stated length is the peer's word: bound it before allocating.
  if (header.len > D3ODIV_MAX_BODY_LEN) {
    ZO_LOG(Error, "msg len %d exceeds the limit %d", header.len, D3ODIV_MAX_BODY_LEN);
    return false;
  }
  char* body = static_cast<char*>(malloc(header.len));
  if (body == nullptr) {
    ZO_LOG(Error, "malloc for msg failed");
    return false;
  }
  // The body came from malloc and has no owner object, so each path from here on has to free it.
  if (D3ODivRecvAll(_sock_fd, body, static_cast<size_t>(header.len)) != 0) {
    ZO_LOG(Error, "receive data error");
    free(body);
    return false;
  }
  // Copying into the string can throw when memory runs out. Catching that here lets control reach
  // the free below instead of skipping it.
  bool stored = Guarded(__FUNCTION__, [&] {
    // The text ends at the first NUL byte or at header.len, whichever comes first, so a sender may
    // include a terminator or not: the 8 bytes of {"a":1} plus NUL give 7 characters. A body that
    // begins with NUL gives an empty text and still true; pushMessage is what reports that.
    data.assign(body, strnlen(body, header.len));
    return true;
  });
  free(body);
  return stored;
}

// ---------------------------------------------------------------------------
// Control code, task id and the plain acknowledgements.

bool ZAVIvidado::ParseCtlCode(int& ctl_code) {
  // Lets a receiver learn which request it holds before choosing the matching Parse method, which
  // then reuses the same tree. A body without the key gives true with code 0, while a body that is
  // an array or a text is refused.
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "ctl_code", ctl_code);
  });
}

// Many Parse methods do not return the task id, so it is fetched separately here. Requests
// formatted without one, such as the LUN requests, read as 0.
bool ZAVIvidado::ParseMsgId(int& task_id) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "task_id", task_id);
  });
}

void ZAVIvidado::_FormatErrorCodeOnly(int error_code) {
  _Formatted(__FUNCTION__, [&] {
    // Starts from an empty tree, so that members of a message formatted earlier on the same object
    // are not sent along with this one.
    writeValue = Json::Value();
    writeValue["error_code"] = error_code;
    return true;
  });
}

// On false, error_code keeps the value the caller gave it. An object without the key is not a
// failure: it gives true with 0.
bool ZAVIvidado::_ParseErrorCodeOnly(int& error_code) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "error_code", error_code);
  });
}

// The result is true even when formatting failed; in that case the outgoing tree is null.
bool ZAVIvidado::FormatAckMsg(int error_code) {
  _FormatErrorCodeOnly(error_code);
  return true;
}

bool ZAVIvidado::ParseAckMsg(int& error_code) {
  if (!_ParseErrorCodeOnly(error_code)) {
    // An acknowledgement that cannot be read must not pass for a success.
    error_code = ZO_ERROR_PARAM_INVALID;
    // By now error_code holds a failure, so a caller that looks at the code and ignores the result
    // still sees an error.
    return false;
  }
  return true;
}

void ZAVIvidado::FormatStartBackupAckMsg(int error_code) {
  _FormatErrorCodeOnly(error_code);
}

// Unlike ParseAckMsg, this does not put an error into error_code when the reply is unreadable, so
// the caller must check the result before using the code.
bool ZAVIvidado::ParseStartBackupAckMsg(int& error_code) {
  return _ParseErrorCodeOnly(error_code);
}

void ZAVIvidado::FormatSaveVmXMLAckMsg(int error_code) {
  _FormatErrorCodeOnly(error_code);
}

bool ZAVIvidado::ParseSaveVmXMLAckMsg(int& error_code) {
  return _ParseErrorCodeOnly(error_code);
}

bool ZAVIvidado::FormatSendMsg(int task_id, ZodCtlCode code) {
  _Formatted(__FUNCTION__, [&] {
    // The tree is not reset first: both keys are set on whatever it holds, and members with other
    // names stay and are sent too.
    writeValue["task_id"] = task_id;
    writeValue["ctl_code"] = static_cast<int>(code);
    return true;
  });
  return true;
}

bool ZAVIvidado::ParseSendMsg(int& /*task_id*/, ZodCtlCode& /*code*/) {
  return false;
}

// ---------------------------------------------------------------------------
// JSON form of a data record; file-information message.

bool ZAVIvidado::FormatSendDataMsg(uint64_t offset, uint64_t len, int is_finish) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // The offset is text while the length is a JSON number. ParseSendDataMsg expects this pairing,
    // so the two methods have to change together.
    writeValue["offset"] = DecimalText(offset);
    // Naming the JSON library's own 64-bit type selects one constructor of Json::Value. uint64_t
    // may be a different type of the same width, which would make the conversion ambiguous.
    writeValue["len"] = Json::UInt64(len);
    writeValue["finish"] = is_finish;
    return true;
  });
  return true;
}

// Fields are written to the outputs one after another, so a false return can leave offset and len
// already changed. The same holds for the other Parse methods with several outputs.
bool ZAVIvidado::ParseSendDataMsg(uint64_t& offset, uint64_t& len, int& is_finish) {
  return Guarded(__FUNCTION__, [&] {
    if (!_ParseMessage()) {
      return false;
    }
    std::string offset_text;
    int signed_len = 0;
    if (!GetString(value, "offset", offset_text)) {
      return false;
    }
    offset = DecimalNumber(offset_text);
    // The length is read as an int, so 2147483647 is the largest value accepted and 2147483648
    // makes the whole message refused.
    if (!GetInt(value, "len", signed_len)) {
      return false;
    }
    // The sign is carried into the 64 bits: 4096 stays 4096, and -1 becomes 18446744073709551615.
    len = static_cast<uint64_t>(static_cast<int64_t>(signed_len));
    return GetInt(value, "finish", is_finish);
  });
}

bool ZAVIvidado::FormatFileInfoMsg(std::string file_path, int bitmap) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["file"] = file_path;
    writeValue["bit"] = bitmap;
    return true;
  });
  return true;
}

bool ZAVIvidado::ParseFileInfoMsg(std::string& file_path, int& bitmap) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "file", file_path) && GetInt(value, "bit", bitmap);
  });
}

// ---------------------------------------------------------------------------
// Backup requests.

void ZAVIvidado::FormatGetBackupSizeMsg(const std::string& uuid,
                                        const std::vector<std::string>& backupDisks) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_GET_BACKUP_SIZE);
    writeValue["uuid"] = uuid;
    // The task id comes from the object, not from a parameter, so it has to be set before this
    // call.
    writeValue["task_id"] = _task_id;
    SetTextListUnlessEmpty(writeValue, "backup_disks", backupDisks);
    return true;
  });
}

// Names are added to the set the caller passes in, which is not cleared first; duplicates in the
// request collapse. If it was empty and still is after a true result, the request named no disks.
// "backup_disks" given as an object is refused, since the list is read by index.
bool ZAVIvidado::ParseGetBackupSizeMsg(std::string& uuid,
                                       std::unordered_set<std::string>& backup_disks) {
  return Guarded(__FUNCTION__, [&] {
    if (!_ParseMessage()) {
      ZO_LOG(Error, "parse message failed");
      return false;
    }
    return GetString(value, "uuid", uuid) &&
           GetStrings(value, "backup_disks", ListRead::kByIndex, backup_disks);
  });
}

void ZAVIvidado::FormatGetBackupSizeAckMsg(int error_code, uint64_t bksize, bool raw_format,
                                           uint64_t real_total_size) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["error_code"] = error_code;
    // Both sizes are sent as decimal text and read back with GetString and DecimalNumber; only the
    // code and the flag keep their JSON types.
    writeValue["total_size"] = DecimalText(bksize);
    writeValue["raw_format"] = raw_format;
    writeValue["real_total_size"] = DecimalText(real_total_size);
    return true;
  });
}

bool ZAVIvidado::ParseGetBackupSizeAckMsg(int& error_code, uint64_t& bksize, bool& raw_format,
                                          uint64_t& real_total_size) {
  return Guarded(__FUNCTION__, [&] {
    // A code other than 0 ends the read here, so false has two meanings: the reply could not be
    // read, or the peer reported an error. error_code tells them apart only if the caller set it
    // beforehand, because an unreadable reply leaves it untouched. The sizes are not written in
    // either case.
    if (!_ParseMessage() || !GetInt(value, "error_code", error_code) || error_code != 0) {
      return false;
    }
    std::string size_text;
    int raw = 0;
    if (!GetString(value, "total_size", size_text)) {
      return false;
    }
    bksize = DecimalNumber(size_text);
    // FormatGetBackupSizeAckMsg sends a JSON boolean, which reads as 1 or 0 here; a peer that
    // sends a number is accepted as well, and any nonzero value counts as true.
    if (!GetInt(value, "raw_format", raw)) {
      return false;
    }
    raw_format = raw != 0;
    if (!GetString(value, "real_total_size", size_text)) {
      return false;
    }
    real_total_size = DecimalNumber(size_text);
    return true;
  });
}

void ZAVIvidado::FormatStartBackupMsg(int task_id, const std::string& user_name,
                                      const std::string& uuid, uint64_t backup_timestamp,
                                      const std::string& ip,
                                      const std::string& backup_storage_path) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_START_BACKUP);
    // Here the task id is the caller's argument; _task_id is not used.
    writeValue["task_id"] = task_id;
    writeValue["user_name"] = user_name;
    writeValue["uuid"] = uuid;
    writeValue["backup_timestamp"] = DecimalText(backup_timestamp);
    writeValue["ip"] = ip;
    writeValue["backup_storage_path"] = backup_storage_path;
    return true;
  });
}

bool ZAVIvidado::ParseStartBackupMsg(int& task_id, std::string& user_name, std::string& uuid,
                                     uint64_t& backup_timestamp, std::string& ip,
                                     std::string& backup_storage_path) {
  return Guarded(__FUNCTION__, [&] {
    std::string timestamp_text;
    if (!_ParseMessage() || !GetInt(value, "task_id", task_id) ||
        !GetString(value, "user_name", user_name) || !GetString(value, "uuid", uuid) ||
        !GetString(value, "backup_timestamp", timestamp_text)) {
      return false;
    }
    // Assigned as soon as its text has been read, before ip and backup_storage_path, so it may
    // have changed even if one of those is refused.
    backup_timestamp = DecimalNumber(timestamp_text);
    return GetString(value, "ip", ip) &&
           GetString(value, "backup_storage_path", backup_storage_path);
  });
}

void ZAVIvidado::FormatSaveVmXMLMsg(const std::string& vm_uuid,
                                    const std::vector<std::string>& backup_disks) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_GET_VM_XML);
    // The machine is named by "vm_uuid" here but by "uuid" in the backup-size and start-backup
    // requests. A wrong key would not be reported: the reader takes it as missing and gives an
    // empty string.
    writeValue["vm_uuid"] = vm_uuid;
    writeValue["task_id"] = _task_id;
    SetTextListUnlessEmpty(writeValue, "backup_disks", backup_disks);
    return true;
  });
}

bool ZAVIvidado::ParseSaveVmXMLMsg(std::string& vm_uuid,
                                   std::unordered_set<std::string>& backup_disks) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "vm_uuid", vm_uuid) &&
           GetStrings(value, "backup_disks", ListRead::kByIndex, backup_disks);
  });
}

void ZAVIvidado::FormatVmDiskInfoMsg(const std::string& vm_uuid, const std::string& snapshot_name) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // The code is ZOD_CTL_COMPARE_DATA; ZOD_CTL_GET_DISK_INFO belongs to FormatGetVmDiskInfoMsg,
    // whose name is easily confused with this one.
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_COMPARE_DATA);
    writeValue["vm_uuid"] = vm_uuid;
    writeValue["snapshot_name"] = snapshot_name;
    writeValue["task_id"] = _task_id;
    return true;
  });
}

bool ZAVIvidado::ParseVmDiskInfoMsg(std::string& vm_uuid, std::string& snapshot_name) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "vm_uuid", vm_uuid) &&
           GetString(value, "snapshot_name", snapshot_name);
  });
}

void ZAVIvidado::FormatVmDiskInfoAckMsg(int error_code, const std::vector<std::string>& disk_path) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["error_code"] = error_code;
    SetTextListUnlessEmpty(writeValue, "disks", disk_path);
    return true;
  });
}

// A nonzero code does not make this false, unlike ParseGetBackupSizeAckMsg, so the caller has to
// check both the result and error_code. Paths are appended to the vector in list order, after
// anything already in it.
bool ZAVIvidado::ParseVmDiskInfoAckMsg(int& error_code, std::vector<std::string>& disk_path) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "error_code", error_code) &&
           GetStrings(value, "disks", ListRead::kByIndex, disk_path);
  });
}

void ZAVIvidado::FormatDownloadDiskMsg(const std::string& vm_uuid, const std::string& snapshot_name,
                                       int transport_mode, const std::string& lanfree_backup_dir,
                                       const std::string& prev_full_backup_dir, bool external_snap,
                                       const DiskDownlodMsg& disk_msg,
                                       const std::vector<std::string>& backupDisks, bool is_full) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_DOWNLOAD_DISK);
    writeValue["vm_uuid"] = vm_uuid;
    writeValue["snapshot_name"] = snapshot_name;
    writeValue["task_id"] = _task_id;
    writeValue["transport_mode"] = transport_mode;
    writeValue["lanfree_backup_dir"] = lanfree_backup_dir;
    writeValue["prev_full_backup_dir"] = prev_full_backup_dir;
    writeValue["external_snap"] = external_snap;
    writeValue["download_type"] = static_cast<int>(disk_msg.download_type);
    writeValue["is_full"] = is_full;
    // The path and offset are sent for TRANS_DISK alone. The parser tests the same condition, so a
    // new download type that needs them must be added on both sides. This offset is a JSON number,
    // not text as in FormatSendDataMsg.
    if (disk_msg.download_type == TRANS_DISK) {
      writeValue["disk_path"] = disk_msg.disk_path;
      writeValue["offset"] = Json::UInt64(disk_msg.offset);
    }
    SetTextListUnlessEmpty(writeValue, "backup_disks", backupDisks);
    return true;
  });
}

bool ZAVIvidado::ParseDownloadDiskMsg(std::string& vm_uuid, std::string& snapshot_name,
                                      int& transport_mode, std::string& lanfree_backup_dir,
                                      std::string& prev_full_backup_dir, bool& external_snap,
                                      DiskDownlodMsg& disk_msg, bool& is_full,
                                      std::unordered_set<std::string>& disks) {
  return Guarded(__FUNCTION__, [&] {
    int download_type = 0;
    if (!_ParseMessage() || !GetString(value, "vm_uuid", vm_uuid) ||
        !GetString(value, "snapshot_name", snapshot_name) ||
        !GetInt(value, "transport_mode", transport_mode) ||
        !GetString(value, "lanfree_backup_dir", lanfree_backup_dir) ||
        !GetString(value, "prev_full_backup_dir", prev_full_backup_dir) ||
        !GetBool(value, "external_snap", external_snap) ||
        !GetInt(value, "download_type", download_type)) {
      return false;
    }
    // The number is not compared with the enumerators, so a value that none of them has reaches
    // the caller as it was sent.
    disk_msg.download_type = static_cast<DiskDownlodType>(download_type);
    if (!GetBool(value, "is_full", is_full)) {
      return false;
    }
    // For other download types, disk_path and offset in disk_msg keep what the caller had put
    // there.
    if (download_type == TRANS_DISK &&
        (!GetString(value, "disk_path", disk_msg.disk_path) ||
         !GetUInt64(value, "offset", disk_msg.offset))) {
      return false;
    }
    // Read by iteration, so an object is accepted in place of a list: both ["vda","vdb"] and
    // {"0":"vda","1":"vdb"} give vda and vdb. Reading by index would refuse the second form.
    return GetStrings(value, "backup_disks", ListRead::kByIteration, disks);
  });
}

void ZAVIvidado::FormatDownloadDiskAckMsg(int error_code,
                                          const D3ODivDiskChainList& disks_backing_chain) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["error_code"] = error_code;
    // Builds three levels: a list of chains, each a list of files, each an object of five texts.
    // An empty level stays null, so two chains of which the second is empty become [[{...}],null],
    // and ParseDownloadDiskAckMsg turns that back into two chains, the second empty. Order is kept
    // at both list levels.
    Json::Value chains;
    for (const std::vector<D3ODivDisk>& chain : disks_backing_chain) {
      Json::Value files;
      for (const D3ODivDisk& disk : chain) {
        Json::Value file;
        file["path"] = disk._path;
        file["format"] = disk._disk_type;
        file["capacity"] = disk._capacity;
        file["allocation"] = disk._allocation;
        file["backing_store"] = disk._backing_store;
        files.append(file);
      }
      chains.append(files);
    }
    writeValue["disks"] = chains;
    return true;
  });
}

bool ZAVIvidado::ParseDownloadDiskAckMsg(int& error_code, D3ODivDiskChainList& disks_backing_chain) {
  return Guarded(__FUNCTION__, [&] {
    if (!_ParseMessage() || !GetInt(value, "error_code", error_code)) {
      return false;
    }
    // Cleared only once the code has been read; an unreadable reply leaves the caller's list
    // alone. If a later element is refused, the list holds the chains completed before it.
    disks_backing_chain.clear();
    // This pointer and those collected below refer to nodes inside value and copy nothing. They
    // stay valid because value is not changed until a new message is parsed.
    const Json::Value* chains = nullptr;
    std::vector<const Json::Value*> chain_values;
    if (!D3ODivJson::Member(value, "disks", chains) ||
        !D3ODivJson::Elements(*chains, ListRead::kByIndex, chain_values)) {
      return false;
    }
    for (const Json::Value* chain_value : chain_values) {
      std::vector<const Json::Value*> file_values;
      if (!D3ODivJson::Elements(*chain_value, ListRead::kByIndex, file_values)) {
        return false;
      }
      std::vector<D3ODivDisk> chain;
      for (const Json::Value* file : file_values) {
        D3ODivDisk disk;
        // A null element passes and gives a disk whose five texts are empty; an element that is a
        // text, a number or a list makes the whole reply refused.
        if (!GetString(*file, "path", disk._path) || !GetString(*file, "format", disk._disk_type) ||
            !GetString(*file, "capacity", disk._capacity) ||
            !GetString(*file, "allocation", disk._allocation) ||
            !GetString(*file, "backing_store", disk._backing_store)) {
          return false;
        }
        chain.push_back(disk);
      }
      // Added only after each file of the chain has been read, so the output never holds part of a
      // chain.
      disks_backing_chain.push_back(chain);
    }
    return true;
  });
}

void ZAVIvidado::FormatGetVmDiskInfoMsg(const std::string& vm_uuid,
                                        const std::vector<std::string>& backupDisk) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // No task id is put into this request, so ParseMsgId gives 0 for it.
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_GET_DISK_INFO);
    writeValue["vm_uuid"] = vm_uuid;
    SetTextListUnlessEmpty(writeValue, "backup_disks", backupDisk);
    return true;
  });
}

bool ZAVIvidado::ParseGetVmDiskInfoMsg(std::string& vm_uuid,
                                       std::unordered_set<std::string>& devices) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "vm_uuid", vm_uuid) &&
           GetStrings(value, "backup_disks", ListRead::kByIteration, devices);
  });
}

void ZAVIvidado::FormatSourceDedupBackupDiskMsg(const ZodSourceDedupInfo& info,
                                                const std::vector<std::string>& backupDisks) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_SOURCE_DEDUP_BACKUP);
    writeValue["vm_uuid"] = info.vm_uuid;
    writeValue["server_ip"] = info.server_ip;
    writeValue["pool_uuid"] = info.pool_uuid;
    writeValue["server_data_port"] = info.server_data_port;
    // The task id comes from info, so _task_id has no effect on this request and the caller must
    // fill in the struct.
    writeValue["task_id"] = info.task_id;
    writeValue["server_type"] = info.server_type;
    writeValue["task_start_time"] = info.task_start_time;
    writeValue["task_mode"] = info.task_mode;
    writeValue["full_backup_timepoint"] = info.full_backup_timepoint;
    writeValue["snapshot_name"] = info.snapshot_name;
    writeValue["is_external"] = info.is_external;
    SetTextListUnlessEmpty(writeValue, "backup_disks", backupDisks);
    return true;
  });
}

bool ZAVIvidado::ParseSourceDedupBackupDiskMsg(ZodSourceDedupInfo& info,
                                               std::unordered_set<std::string>& disks) {
  return Guarded(__FUNCTION__, [&] {
    // Values go straight into info in the order written here; the first refused field stops the
    // chain, leaving earlier members updated and later ones as they were.
    return _ParseMessage() && GetString(value, "vm_uuid", info.vm_uuid) &&
           GetString(value, "server_ip", info.server_ip) &&
           GetString(value, "pool_uuid", info.pool_uuid) &&
           GetInt(value, "server_data_port", info.server_data_port) &&
           GetInt(value, "task_id", info.task_id) &&
           GetInt(value, "server_type", info.server_type) &&
           GetString(value, "task_start_time", info.task_start_time) &&
           GetInt(value, "task_mode", info.task_mode) &&
           GetString(value, "full_backup_timepoint", info.full_backup_timepoint) &&
           GetString(value, "snapshot_name", info.snapshot_name) &&
           GetBool(value, "is_external", info.is_external) &&
           GetStrings(value, "backup_disks", ListRead::kByIteration, disks);
  });
}

// ---------------------------------------------------------------------------
// Recovery requests.

void ZAVIvidado::FormatWholeVMRecoveryMsg(int task_id, std::string ip,
                                          D3ODIV_RECOVERY_VMINFO& recover_info, int transport_mode,
                                          int recovery_type) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_WHOLE_VM_RECOVERY);
    writeValue["task_id"] = task_id;
    writeValue["uuid"] = recover_info.uuid;
    writeValue["ip"] = ip;
    // The newest backup point; an empty list has none to name.
    writeValue["bkpoint_storage_path"] = recover_info.bkpoint_storage_path.empty()
                                             ? std::string()
                                             : recover_info.bkpoint_storage_path.back();
    writeValue["recovery_mode"] = static_cast<int>(recover_info.mode);
    // The name sits in a nested object whose name and key depend on the mode:
    // {"origin":{"vm_name":...}} or {"rebuild":{"new_vmname":...}}. Assigning through two
    // subscripts creates the inner object.
    if (recover_info.mode == ORIGIN) {
      writeValue["origin"]["vm_name"] = recover_info.rcv_vm_name;
    } else if (recover_info.mode == REBUILD) {
      writeValue["rebuild"]["new_vmname"] = recover_info.rcv_vm_name;
    } else {
      // The message is still completed, but without a machine name; ParseWholeVMRecoveryMsg
      // refuses it because the mode is neither ORIGIN nor REBUILD.
      ZO_LOG(Error, "invalid mode :%d", static_cast<int>(recover_info.mode));
    }
    writeValue["transport_mode"] = transport_mode;
    writeValue["recovery_type"] = recovery_type;
    writeValue["is_external_snapshot"] = recover_info.is_external_snapshot;
    if (recover_info.is_external_snapshot) {
      // The receiver gets the last path and the number of points, not the other paths: with three
      // points, it is sent the third path and 3.
      writeValue["bkpoint_storage_num"] = Json::UInt64(recover_info.bkpoint_storage_path.size());
    }
    writeValue["storage_pool"] = recover_info.storage_pool;
    writeValue["vswitch"] = recover_info.dest_network_info;
    writeValue["backup_type"] = recover_info.backup_type;
    writeValue["backup_flag"] = recover_info.backup_flag;
    return true;
  });
}

bool ZAVIvidado::ParseWholeVMRecoveryMsg(int& task_id, D3ODIV_RECOVERY_VMINFO& recover_info) {
  return Guarded(__FUNCTION__, [&] {
    int mode = 0;
    // Some values land in members named differently from their keys: "ip" goes to dest_host_ip,
    // and the single "bkpoint_storage_path" goes to backup_point_path, not to the list that the
    // Format side took it from.
    if (!_ParseMessage() || !GetInt(value, "task_id", task_id) ||
        !GetString(value, "uuid", recover_info.uuid) ||
        !GetString(value, "ip", recover_info.dest_host_ip) ||
        !GetString(value, "bkpoint_storage_path", recover_info.backup_point_path) ||
        !GetInt(value, "recovery_mode", mode)) {
      return false;
    }
    // Stored before it is checked, so after a refusal recover_info.mode may hold a number that
    // matches no enumerator.
    recover_info.mode = static_cast<ZodRecoveryMode>(mode);
    const Json::Value* inner = nullptr;
    if (mode == ORIGIN) {
      // A missing "origin" is not a failure: Member points inner at a null value, and GetString
      // reads an empty name from it. An "origin" that is a text, a number or a list is refused.
      // The "rebuild" branch works the same way.
      if (!D3ODivJson::Member(value, "origin", inner) ||
          !GetString(*inner, "vm_name", recover_info.rcv_vm_name)) {
        return false;
      }
    } else if (mode == REBUILD) {
      if (!D3ODivJson::Member(value, "rebuild", inner) ||
          !GetString(*inner, "new_vmname", recover_info.rcv_vm_name)) {
        return false;
      }
    } else {
      return false;
    }
    if (!GetBool(value, "is_external_snapshot", recover_info.is_external_snapshot)) {
      return false;
    }
    if (recover_info.is_external_snapshot) {
      int count = 0;
      if (!GetInt(value, "bkpoint_storage_num", count)) {
        return false;
      }
      // vm_size receives the number of backup points. Without an external snapshot it is not
      // written and keeps the caller's value.
      recover_info.vm_size = count;
    }
    return GetInt(value, "transport_mode", recover_info.transport_mode) &&
           GetString(value, "vswitch", recover_info.dest_network_info) &&
           GetString(value, "storage_pool", recover_info.storage_pool);
  });
}

void ZAVIvidado::FormatMountRecoveryMsg(std::string local_nfs_root_path, std::string uuid,
                                        std::string timestamp, std::string new_vm_name,
                                        std::string network_info, bool power_on_flag) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_MOUNT_RECOVERY);
    writeValue["local_nfs_root_path"] = local_nfs_root_path;
    writeValue["uuid"] = uuid;
    // The timestamp is passed through as the caller's text; no conversion to or from a number
    // takes place, unlike "backup_timestamp" in the start-backup request.
    writeValue["timestamp"] = timestamp;
    writeValue["new_vm_name"] = new_vm_name;
    writeValue["task_id"] = _task_id;
    writeValue["vswitch"] = network_info;
    writeValue["power_on_flag"] = power_on_flag;
    return true;
  });
}

bool ZAVIvidado::ParseMountRecoveryMsg(std::string& local_nfs_root_path, std::string& uuid,
                                       std::string& timestamp, std::string& new_vm_name,
                                       std::string& network_info, bool& power_on_flag) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "local_nfs_root_path", local_nfs_root_path) &&
           GetString(value, "uuid", uuid) && GetString(value, "timestamp", timestamp) &&
           GetString(value, "new_vm_name", new_vm_name) &&
           GetString(value, "vswitch", network_info) &&
           GetBool(value, "power_on_flag", power_on_flag);
  });
}

// Shared by the mount and OS-mount replies, which have the same body; a change here alters both.
void ZAVIvidado::_FormatMountRecoveryAck(int error_code, const std::string& new_vm_uuid) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["error_code"] = error_code;
    writeValue["new_vm_uuid"] = new_vm_uuid;
    return true;
  });
}

// A nonzero code still gives true, and a missing "new_vm_uuid" reads as an empty string, so a
// caller must look at error_code before using the uuid.
bool ZAVIvidado::_ParseMountRecoveryAck(int& error_code, std::string& new_vm_uuid) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "error_code", error_code) &&
           GetString(value, "new_vm_uuid", new_vm_uuid);
  });
}

void ZAVIvidado::FormatMountRecoveryAckMsg(int error_code, std::string new_vm_uuid) {
  _FormatMountRecoveryAck(error_code, new_vm_uuid);
}

bool ZAVIvidado::ParseMountRecoveryAckMsg(int& error_code, std::string& new_vm_uuid) {
  return _ParseMountRecoveryAck(error_code, new_vm_uuid);
}

void ZAVIvidado::FormatOSMountRecoveryMsg(std::string local_nfs_root_path, std::string uuid,
                                          std::string timestamp, std::string new_vm_name,
                                          std::string vswitch) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // Apart from "power_on_flag", which is absent here, the body has the same keys as the mount
    // request, so the control code is what distinguishes the two.
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_OS_MOUNT_RECOVERY);
    writeValue["local_nfs_root_path"] = local_nfs_root_path;
    writeValue["uuid"] = uuid;
    writeValue["timestamp"] = timestamp;
    writeValue["new_vm_name"] = new_vm_name;
    writeValue["vswitch"] = vswitch;
    writeValue["task_id"] = _task_id;
    return true;
  });
}

bool ZAVIvidado::ParseOSMountRecoveryMsg(std::string& local_nfs_root_path, std::string& uuid,
                                         std::string& timestamp, std::string& new_vm_name,
                                         std::string& vswitch) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "local_nfs_root_path", local_nfs_root_path) &&
           GetString(value, "uuid", uuid) && GetString(value, "timestamp", timestamp) &&
           GetString(value, "new_vm_name", new_vm_name) && GetString(value, "vswitch", vswitch);
  });
}

void ZAVIvidado::FormatOSMountRecoveryAckMsg(int error_code, std::string new_vm_uuid) {
  _FormatMountRecoveryAck(error_code, new_vm_uuid);
}

bool ZAVIvidado::ParseOSMountRecoveryAckMsg(int& error_code, std::string& new_vm_uuid) {
  return _ParseMountRecoveryAck(error_code, new_vm_uuid);
}

// ---------------------------------------------------------------------------
// LAN-free requests and the agent address.

void ZAVIvidado::FormatGetWwnMsg() {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // The request consists of its code alone, so ParseCtlCode reads all there is in it.
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_GET_WWN);
    return true;
  });
}

void ZAVIvidado::FormatGetWwnAckMsg(int err, const std::vector<std::string>& wwns) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // The key is "err_code", not "error_code". ParseGetWwnAckMsg reads exactly this name, and a
    // mismatch would read as 0, meaning success.
    writeValue["err_code"] = err;
    Json::Value list;
    for (const std::string& wwn : wwns) {
      Json::Value entry;
      // Each name is wrapped in an object, so two names a and b are sent as
      // [{"wwn":"a"},{"wwn":"b"}]; with no names "wwns" is null, which reads back as an empty
      // list.
      entry["wwn"] = wwn;
      list.append(entry);
    }
    writeValue["wwns"] = list;
    return true;
  });
}

bool ZAVIvidado::ParseGetWwnAckMsg(int& err, std::vector<std::string>& wwns) {
  return Guarded(__FUNCTION__, [&] {
    if (!_ParseMessage()) {
      return false;
    }
    // Emptied once the text has parsed and before any field is read, so names from an earlier call
    // never mix with these. If an entry is refused, the names before it remain.
    wwns.clear();
    const Json::Value* list = nullptr;
    std::vector<const Json::Value*> entries;
    if (!GetInt(value, "err_code", err) || !D3ODivJson::Member(value, "wwns", list) ||
        !D3ODivJson::Elements(*list, ListRead::kByIndex, entries)) {
      return false;
    }
    for (const Json::Value* entry : entries) {
      std::string wwn;
      if (!GetString(*entry, "wwn", wwn)) {
        return false;
      }
      wwns.push_back(wwn);
    }
    return true;
  });
}

void ZAVIvidado::FormatMountLunMsg(const MountArgs& args) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_MOUNT_LUN);
    writeValue["mount_dir"] = args.mount_dir;
    writeValue["target"] = args.target;
    writeValue["lun_num"] = args.lun_num;
    // An integer, not a boolean, on the wire.
    writeValue["need_format"] = args.format ? 1 : 0;
    return true;
  });
}

bool ZAVIvidado::ParseMountLunMsg(MountArgs& args) {
  return Guarded(__FUNCTION__, [&] {
    // GetBool takes the 1 or 0 that FormatMountLunMsg sends as well as true or false, so
    // args.format comes back as it was.
    return _ParseMessage() && GetString(value, "mount_dir", args.mount_dir) &&
           GetString(value, "target", args.target) && GetInt(value, "lun_num", args.lun_num) &&
           GetBool(value, "need_format", args.format);
  });
}

// Unmounting and checking a LUN send the same body and differ only in the code passed in.
void ZAVIvidado::_FormatMountDirMsg(ZodCtlCode code, const std::string& mount_dir) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(code);
    writeValue["mount_dir"] = mount_dir;
    return true;
  });
}

void ZAVIvidado::FormatUmountLunMsg(const std::string& mount_dir) {
  _FormatMountDirMsg(ZOD_CTL_UNMOUNT_LUN, mount_dir);
}

bool ZAVIvidado::ParseUnmountLunMsg(std::string& mount_dir) {
  // Works because both requests carry just "mount_dir". A field added to one of them would need a
  // parser of its own here. An exception is logged under the name ParseCheckLunMsg.
  return ParseCheckLunMsg(mount_dir);
}

void ZAVIvidado::FormatCheckLunMsg(const std::string& mount_dir) {
  _FormatMountDirMsg(ZOD_CTL_CHECK_LUN_MOUNTED, mount_dir);
}

bool ZAVIvidado::ParseCheckLunMsg(std::string& mount_dir) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "mount_dir", mount_dir);
  });
}

void ZAVIvidado::FormatCheckLunAckMsg(int err, int mounted) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["err_code"] = err;
    // An int on both sides, so the value reaches the peer unchanged and is not reduced to true or
    // false.
    writeValue["mounted"] = mounted;
    return true;
  });
}

bool ZAVIvidado::ParseCheckLunAckMsg(int& err, int& mounted) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "err_code", err) && GetInt(value, "mounted", mounted);
  });
}

void ZAVIvidado::FormatGetLunBackupPointMsg(const std::string& backup_dir, BackupType api_type) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_GET_LUN_BACKUP_POINT);
    writeValue["backup_dir"] = backup_dir;
    writeValue["api_type"] = static_cast<int>(api_type);
    return true;
  });
}

bool ZAVIvidado::ParseGetLunBackupPointMsg(std::string& backup_dir, BackupType& api_type) {
  return Guarded(__FUNCTION__, [&] {
    int type = 0;
    if (!_ParseMessage() || !GetString(value, "backup_dir", backup_dir) ||
        !GetInt(value, "api_type", type)) {
      return false;
    }
    // Assigned only after each field has been read, so a refused request leaves api_type alone.
    // The number is not compared with the enumerators.
    api_type = static_cast<BackupType>(type);
    return true;
  });
}

void ZAVIvidado::FormatGetLunBackupPointAckMsg(int err, const std::string& backup_point,
                                               int64_t size) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    // Here the key is "error_code", although the WWN and LUN-mounted replies use "err_code".
    writeValue["error_code"] = err;
    // The size is signed and sent as a JSON number, not as text like the backup sizes; GetInt64 on
    // the other side keeps its sign and full range.
    writeValue["size"] = Json::Int64(size);
    writeValue["backup_point"] = backup_point;
    return true;
  });
}

bool ZAVIvidado::ParseGetLunBackupPointAckMsg(int& err, std::string& backup_point, int64_t& size) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "error_code", err) && GetInt64(value, "size", size) &&
           GetString(value, "backup_point", backup_point);
  });
}

void ZAVIvidado::FormatDelLunBackupPointMsg(const std::string& backup_point) {
  _Formatted(__FUNCTION__, [&] {
    writeValue = Json::Value();
    writeValue["ctl_code"] = static_cast<int>(ZOD_CTL_DEL_LUN_BACKUP_POINT);
    // The same key carries the backup point in the reply of FormatGetLunBackupPointAckMsg, so a
    // value received there can be sent back here unchanged.
    writeValue["backup_point"] = backup_point;
    return true;
  });
}

bool ZAVIvidado::ParseDelLunBackupPointMsg(std::string& backup_point) {
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetString(value, "backup_point", backup_point);
  });
}

void ZAVIvidado::FormatGetCustomisedIpAckMsg(int err, const std::string& agent_ip) {
  _Formatted(__FUNCTION__, [&] {
    // As in FormatSendMsg, the tree is not emptied first, so members already set under other names
    // are sent together with these two.
    writeValue["error_code"] = err;
    writeValue["agent_ip"] = agent_ip;
    return true;
  });
}

bool ZAVIvidado::ParseGetCustomisedIpAckMsg(int& err, std::string& agent_ip) {
  // A nonzero code still gives true, and a reply without "agent_ip" gives an empty address, so
  // both outputs need checking after a true result.
  return Guarded(__FUNCTION__, [&] {
    return _ParseMessage() && GetInt(value, "error_code", err) &&
           GetString(value, "agent_ip", agent_ip);
  });
}
