// ZAVIvidado: the frame bytes, the JSON that every Format operation writes, and
// what every Parse operation makes of literal bodies, including the ones it
// must refuse.
#include "d3odiv_message.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "d3odiv_json_reader.h"
#include "fc_handle.h"

namespace {

// The acknowledgement text for code 0 is 22 characters. The array holds 23 bytes with its
// terminator, and the frame's body length counts that terminator too.
const char kAckZero[] = "{\n\t\"error_code\" : 0\n}\n";

// ---------------------------------------------------------------------------
// Framing.

std::vector<uint8_t> FrameOf(ZAVIvidado& msg, int type, const std::string& text) {
  // Passes the text's size plus one, so the terminating NUL travels as part of the body. A refusal
  // comes back as an empty vector. On success the returned buffer belongs to the caller, so it is
  // copied out and then released with free.
  uint64_t len = 0;
  char* frame = msg.AddMsgHeaders(type, text.c_str(), text.size() + 1, len);
  std::vector<uint8_t> bytes;
  if (frame != nullptr) {
    bytes.assign(frame, frame + len);
    free(frame);
  }
  return bytes;
}

// Pins the exact wire layout: a 56-byte packet header, a 56-byte module header, an 8-byte message
// header and then the body, so 120 + 23 = 143 bytes. Any change to field order, padding or byte
// order fails here, even if the library could still read its own frames.
TEST(D3ODivFrame, GenericAckWithCodeZeroIsTheGolden143Bytes) {
  ZAVIvidado msg;
  ASSERT_TRUE(msg.FormatAckMsg(0));
  const std::string text = msg.getWriteMsg();
  ASSERT_EQ(text, kAckZero);
  ASSERT_EQ(text.size(), 22u);

  // Starting from zeros means each header byte not set below is also required to be zero, not just
  // the named fields.
  std::vector<uint8_t> golden(143, 0);
  const uint8_t magic[] = {0x6C, 0x71, 0x0D, 0x00};
  // Each length counts what follows its own header. For a 23-byte body the packet length adds the
  // module header (56) and the message header (8), the module length adds only the message header,
  // and the message length is the body alone. All are little-endian, low byte first.
  const uint8_t packet_len[] = {0x57, 0x00, 0x00, 0x00};  // 87 = 23 + 64
  const uint8_t module_len[] = {0x1F, 0x00, 0x00, 0x00};  // 31 = 23 + 8
  const uint8_t type[] = {0x02, 0x00, 0x00, 0x00};
  const uint8_t body_len[] = {0x17, 0x00, 0x00, 0x00};    // 23
  std::copy(magic, magic + 4, golden.begin() + 48);
  std::copy(packet_len, packet_len + 4, golden.begin() + 52);
  std::copy(module_len, module_len + 4, golden.begin() + 108);
  std::copy(type, type + 4, golden.begin() + 112);
  std::copy(body_len, body_len + 4, golden.begin() + 116);
  // Copies 22 characters to offset 120. The 143rd byte keeps its zero from the fill and stands for
  // the terminator that the body length includes.
  std::copy(kAckZero, kAckZero + 22, golden.begin() + 120);

  EXPECT_EQ(FrameOf(msg, ZOD_MT_ACK, text), golden);
}

TEST(D3ODivFrame, RefusesNoDataAndBodiesTheLengthFieldsCannotHold) {
  ZAVIvidado msg;
  const char data[] = "x";
  // The largest body must still leave room for 64 more in the signed 32-bit packet length.
  // 2147483584 + 64 is 2147483648, one past the largest int, while a body one byte shorter would
  // fit. The array behind that case holds only two bytes, so the refusal has to come before
  // anything is copied.
  struct Case {
    const char* data;
    uint64_t len;
  } cases[] = {{data, 0}, {nullptr, 2}, {data, 2147483584ULL}};
  for (const Case& c : cases) {
    // An odd starting value shows that a refusal leaves the length output alone, so a caller has
    // to test the returned pointer and not the length.
    uint64_t msg_len = 777;
    EXPECT_EQ(msg.AddMsgHeaders(ZOD_MT_CONTRL, c.data, c.len, msg_len), nullptr) << c.len;
    EXPECT_EQ(msg_len, 777u);
  }
}

// One connected pair; the test writes on `peer`, the message reads `mine`.
class D3ODivRcvMsgData : public ::testing::Test {
 protected:
  // The message is given its socket by setting the public _sock_fd directly. A fatal assertion
  // here keeps the test body from running, though TearDown still runs.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine_ = fds[0];
    peer_ = fds[1];
    msg_._sock_fd = mine_;
  }
  void TearDown() override {
    close(mine_);
    if (peer_ >= 0) close(peer_);
  }
  // Builds the 120 header bytes for a declared len that need not match the body sent, which is how
  // the refusal cases are made. The sums are done unsigned so that odd lengths wrap without
  // undefined behaviour: len -1 gives a packet length of 63 and a module length of 7.
  static std::vector<uint8_t> Headers(uint32_t magic, int32_t type, int32_t len) {
    std::vector<uint8_t> bytes(120, 0);
    ZodPacketHeader packet = {};
    packet.magic_num = magic;
    packet.body_len = static_cast<int32_t>(static_cast<uint32_t>(len) + 64);
    ZodModuleHeader module = {};
    module.body_len = static_cast<int32_t>(static_cast<uint32_t>(len) + 8);
    ZodMsgHeader header = {type, len};
    // The three headers sit back to back at offsets 0, 56 and 112. The copies use the wire sizes
    // as plain numbers, so a change to a header struct has to be carried into this helper by hand.
    memcpy(bytes.data(), &packet, 56);
    memcpy(bytes.data() + 56, &module, 56);
    memcpy(bytes.data() + 112, &header, 8);
    return bytes;
  }
  // Expects one write to take everything. On a blocking stream socket that holds for small frames
  // at once, while a frame larger than the socket buffer blocks until someone reads. A failed
  // assertion leaves only this helper, not the calling test.
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Asks the kernel how many bytes are still queued on the reading end, without consuming them.
  // This is how a test can tell how far RcvMsgData read before it gave up.
  int Unread() {
    int n = -1;
    ioctl(mine_, FIONREAD, &n);
    return n;
  }

  int mine_ = -1;
  int peer_ = -1;
  ZAVIvidado msg_;
};

// The three frames use the same connection one after another, so each call must consume exactly
// its own frame or the next case would start in the middle of one.
TEST_F(D3ODivRcvMsgData, BodyTextEndsAtTheFirstNulOrAfterLenBytes) {
  struct Case {
    std::string body;
    // The explicit size in std::string("ab\0cd", 5) keeps the bytes after the NUL; a plain literal
    // would stop at "ab". All five bytes are sent, and the reader cuts the text at the NUL.
    // "abcde" has no NUL, so its declared length ends it.
    std::string text;
  } cases[] = {{std::string("ab\0cd", 5), "ab"}, {"abcde", "abcde"}, {std::string(1, '\0'), ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Headers(D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, c.body.size());
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    Send(frame);
    // The old value shows that a one-byte body holding only a NUL empties the output and does not
    // merely leave it as it was.
    std::string data = "old";
    EXPECT_TRUE(msg_.RcvMsgData(data));
    EXPECT_EQ(data, c.text);
  }
}

TEST_F(D3ODivRcvMsgData, LengthsOfPacketAndModuleHeadersDoNotMatter) {
  std::vector<uint8_t> frame = Headers(D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_ACK, 3);
  // Overwrites the packet length with -1 and the module length with 0. The body still reads as
  // "{}", so only the message header's length at offset 116 decides how many bytes are read.
  memset(frame.data() + 52, 0xFF, 4);
  memset(frame.data() + 108, 0, 4);
  frame.insert(frame.end(), {'{', '}', 0});
  Send(frame);
  std::string data;
  EXPECT_TRUE(msg_.RcvMsgData(data));
  EXPECT_EQ(data, "{}");
}

// The magic number is judged as soon as the first 56 bytes are in, which leaves 125 - 56 = 69
// bytes queued. Type and length sit in the last header, so those refusals come after all 120 bytes
// and leave the 5 body bytes. Reading a refused body would block or allocate on a length nobody
// should believe.
TEST_F(D3ODivRcvMsgData, RefusesBadHeadersReadingNoFurtherThanTheFailedCheck) {
  struct Case {
    const char* name;
    uint32_t magic;
    int32_t type;
    int32_t len;
    int unread_after;  // of the 120 header bytes and 5 body bytes sent
  } cases[] = {
      {"wrong magic", 881005, ZOD_MT_CONTRL, 5, 125 - 56},
      {"handshake type", D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_HANDSHAKE, 5, 5},
      {"unknown type", D3ODIV_PACKET_MAGIC_NUM, 3, 5, 5},
      {"len 0", D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, 0, 5},
      {"negative len", D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, -1, 5},
      {"len above the cap", D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, D3ODIV_MAX_BODY_LEN + 1, 5},
      {"len at the field's top", D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, 2147483647 - 64, 5},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Headers(c.magic, c.type, c.len);
    frame.insert(frame.end(), {'{', '}', 0, 0, 0});
    Send(frame);
    std::string data = "untouched";
    EXPECT_FALSE(msg_.RcvMsgData(data)) << c.name;
    // A refused frame must leave the caller's text as it was, in contrast to a NUL-only body,
    // which succeeds and empties it.
    EXPECT_EQ(data, "untouched") << c.name;
    EXPECT_EQ(Unread(), c.unread_after) << c.name;
    // Takes the leftover bytes off the socket so that the next case starts at a frame boundary.
    // Without this the 5 body bytes of one case would be read as the start of the next header.
    std::vector<char> drain(Unread());
    if (!drain.empty()) {
      ASSERT_EQ(read(mine_, drain.data(), drain.size()), static_cast<ssize_t>(drain.size()));
    }
  }
}

TEST_F(D3ODivRcvMsgData, ABodyOfExactlyTheCapIsRead) {
  // The cap itself is allowed and one byte more is refused, as the header cases show, so the two
  // tests together fix the limit on both sides.
  std::vector<uint8_t> frame = Headers(D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, D3ODIV_MAX_BODY_LEN);
  frame.resize(frame.size() + D3ODIV_MAX_BODY_LEN, 'a');
  frame.back() = 0;
  // The write needs its own thread. A frame of this size may not fit in the socket buffer, and a
  // single thread would then block in write with nobody reading.
  std::thread writer([&] { Send(frame); });
  std::string data;
  EXPECT_TRUE(msg_.RcvMsgData(data));
  writer.join();
  // The last body byte is the NUL, so the text is one byte shorter than the cap.
  EXPECT_EQ(data.size(), static_cast<size_t>(D3ODIV_MAX_BODY_LEN - 1));
}

TEST_F(D3ODivRcvMsgData, PeerClosingPartWayFails) {
  // Closed after the module header, and after part of the body.
  for (size_t cut : {size_t(0), size_t(40), size_t(112), size_t(122)}) {
    // Each cut gets its own socket pair, because closing the writing end finishes that stream for
    // good and the fixture's pair could serve only once.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::vector<uint8_t> frame = Headers(D3ODIV_PACKET_MAGIC_NUM, ZOD_MT_CONTRL, 5);
    frame.insert(frame.end(), {'{', '}', 0, 0, 0});
    ASSERT_EQ(write(fds[1], frame.data(), cut), static_cast<ssize_t>(cut));
    close(fds[1]);
    ZAVIvidado msg;
    msg._sock_fd = fds[0];
    std::string data = "untouched";
    EXPECT_FALSE(msg.RcvMsgData(data)) << cut;
    EXPECT_EQ(data, "untouched");
    close(fds[0]);
  }
}

TEST_F(D3ODivRcvMsgData, FileInformationMessageTravelsAsAControlFrame) {
  // Sending runs on a second thread, so the test does not depend on whether the sender finishes
  // before the receiver starts. The space in the path shows that it arrives whole, and the
  // starting -1 shows that the flag is really written.
  std::thread sender([&] { EXPECT_TRUE(SendFileInfo(peer_, "/backup/disk 1.qcow2", 1)); });
  std::string path;
  int bitmap = -1;
  EXPECT_TRUE(GetFileInfo(mine_, path, bitmap));
  sender.join();
  EXPECT_EQ(path, "/backup/disk 1.qcow2");
  EXPECT_EQ(bitmap, 1);
}

TEST(D3ODivMessage, PushMessageOfAnEmptyTextFailsAndEveryParseThenFails) {
  ZAVIvidado msg;
  EXPECT_TRUE(msg.pushMessage("{}"));
  // The refused push still displaces the earlier text. If "{}" were still current, ParseCtlCode
  // would succeed and give 0; it fails, and both outputs keep their starting values.
  EXPECT_FALSE(msg.pushMessage(""));
  int code = 5;
  std::string dir = "x";
  EXPECT_FALSE(msg.ParseCtlCode(code));
  EXPECT_FALSE(msg.ParseCheckLunMsg(dir));
  EXPECT_EQ(code, 5);
  EXPECT_EQ(dir, "x");
}

// A text is parsed once and read by every Parse operation after it; each text pushed is
// parsed afresh, whether the one before was read, refused or never parsed.
TEST(D3ODivMessage, EachPushedTextIsReadByEveryParseThatFollows) {
  ZAVIvidado msg;
  int code = 0;
  int task = 0;
  std::string dir;
  // Three different Parse operations and a repeat of the first all read the same text, so reading
  // one field uses nothing up and the order of the calls does not matter.
  ASSERT_TRUE(msg.pushMessage(R"({"ctl_code": 18, "task_id": 7, "mount_dir": "/m/1"})"));
  EXPECT_TRUE(msg.ParseCtlCode(code));
  EXPECT_TRUE(msg.ParseMsgId(task));
  EXPECT_TRUE(msg.ParseCheckLunMsg(dir));
  EXPECT_TRUE(msg.ParseCtlCode(code));
  EXPECT_EQ(code, 18);
  EXPECT_EQ(task, 7);
  EXPECT_EQ(dir, "/m/1");

  // This text has no closing brace. The push succeeds because it does not judge the JSON; the
  // first Parse finds the error and those after it keep failing. Neither the readable "ctl_code":
  // 19 nor values from the previous text get through, so dir stays "/m/1".
  ASSERT_TRUE(msg.pushMessage(R"({"ctl_code": 19, "mount_dir": "/m/2")"));
  EXPECT_FALSE(msg.ParseCtlCode(code));
  EXPECT_FALSE(msg.ParseCheckLunMsg(dir));
  EXPECT_EQ(dir, "/m/1");

  // The text with code 20 is replaced before anything parses it. The results 21 and "/m/3" show
  // that a push discards whatever was waiting and does not queue behind it.
  ASSERT_TRUE(msg.pushMessage(R"({"ctl_code": 20})"));
  ASSERT_TRUE(msg.pushMessage(R"({"ctl_code": 21, "mount_dir": "/m/3"})"));
  EXPECT_TRUE(msg.ParseCheckLunMsg(dir));
  EXPECT_TRUE(msg.ParseCtlCode(code));
  EXPECT_EQ(code, 21);
  EXPECT_EQ(dir, "/m/3");
}

// Texts of nearly the body's bound, each read by two Parse operations: plain bytes,
// escapes and surrogate pairs decoded, as a text value and as a key.
TEST(D3ODivMessage, TextsAtTheBodysBoundReadWhole) {
  // The 64 spare bytes hold the JSON around the long text. The value form needs 33 of them for its
  // braces, keys, quotes and the code; the key form needs 23.
  const size_t room = D3ODIV_MAX_BODY_LEN - 64;
  const std::string plain(room, 'x');
  std::string escapes;
  std::string escapes_decoded;
  while (escapes.size() + 14 <= room) {
    escapes += "\\n\\\"\\ud83d\\ude00";
    // Each repetition decodes to six bytes: a newline, a quote and four bytes of UTF-8. The pair
    // d83d, de00 combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which UTF-8 writes as F0 9F
    // 98 80. A parser that encoded each half by itself would give different bytes.
    escapes_decoded += "\n\"\xF0\x9F\x98\x80";
  }
  const struct {
    const char* name;
    std::string text;
    std::string decoded;
  } cases[] = {{"plain", plain, plain}, {"escapes and surrogate pairs", escapes, escapes_decoded}};
  for (const auto& c : cases) {
    ZAVIvidado as_value;
    ASSERT_TRUE(as_value.pushMessage("{\"ctl_code\": 18, \"mount_dir\": \"" + c.text + "\"}"));
    int code = 0;
    std::string dir;
    EXPECT_TRUE(as_value.ParseCtlCode(code)) << c.name;
    EXPECT_TRUE(as_value.ParseCheckLunMsg(dir)) << c.name;
    EXPECT_EQ(code, 18) << c.name;
    // Compares with == inside EXPECT_TRUE so that a failure prints only the size. EXPECT_EQ would
    // print both texts, each close to the body cap.
    EXPECT_TRUE(dir == c.decoded) << c.name << ": " << dir.size() << " bytes";

    ZAVIvidado as_key;
    // The long text now comes first as a key, so ctl_code is reached only if the parser gets past
    // it correctly. There is no mount_dir, and dir, still holding the decoded text from above,
    // must come back empty.
    ASSERT_TRUE(as_key.pushMessage("{\"" + c.text + "\": 1, \"ctl_code\": 19}"));
    EXPECT_TRUE(as_key.ParseCtlCode(code)) << c.name;
    EXPECT_TRUE(as_key.ParseCheckLunMsg(dir)) << c.name;
    EXPECT_EQ(code, 19) << c.name;
    EXPECT_EQ(dir, "") << c.name;
  }
}

// ---------------------------------------------------------------------------
// Format operations: the value each writes.

Json::Value ParsedJson(const std::string& text) {
  // A parse error is recorded without stopping, so the loop goes on to the remaining cases. A
  // fatal assertion could not be used here, since it needs a function that returns nothing.
  Json::Value value;
  EXPECT_TRUE(D3ODivJson::ParseText(text, value)) << text;
  return value;
}

D3ODivDisk Disk(const char* path, const char* format, const char* capacity, const char* allocation,
                const char* backing) {
  // Sizes are texts, as they are on the wire. _physical is left alone because the acknowledgement
  // does not carry it, and the reading side shows 0 for it.
  D3ODivDisk disk;
  disk._path = path;
  disk._disk_type = format;
  disk._capacity = capacity;
  disk._allocation = allocation;
  disk._backing_store = backing;
  return disk;
}

D3ODIV_RECOVERY_VMINFO Recovery(ZodRecoveryMode mode, bool external, std::vector<std::string> paths) {
  // Holds the fields that FormatWholeVMRecoveryMsg takes from the record. The address, transport
  // mode, recovery type and task id are arguments of that call and so are not set here. Flag 4 and
  // type 5 differ, so swapped keys would show.
  D3ODIV_RECOVERY_VMINFO info;
  info.uuid = "vm-1";
  info.bkpoint_storage_path = paths;
  info.mode = mode;
  info.rcv_vm_name = "restored";
  info.dest_network_info = "br0";
  info.storage_pool = "default";
  info.backup_flag = 4;
  info.backup_type = 5;
  info.is_external_snapshot = external;
  return info;
}

// One row of the format table: the lambda fills a fresh message, and json is the value it must
// have written. The two are compared as parsed values, so spacing and key order in json are free.
struct FormatCase {
  const char* name;
  std::function<void(ZAVIvidado&)> format;
  const char* json;
};

const std::vector<std::string> kNoNames;
const std::vector<std::string> kTwoDisks = {"vda", "vdb"};

DiskDownlodMsg Download(DiskDownlodType type, const char* path, uint64_t offset) {
  // Path and offset are set whatever the type is, so that a row can check that a type which does
  // not use them leaves them out.
  DiskDownlodMsg msg;
  msg.download_type = type;
  msg.disk_path = path;
  msg.offset = offset;
  return msg;
}

ZodSourceDedupInfo DedupInfo() {
  // The values differ from one another so that a field written under the wrong key shows. Task id
  // 31 also differs from the message's own task id in the row that uses this record.
  ZodSourceDedupInfo info;
  info.vm_uuid = "vm-1";
  info.server_ip = "10.0.0.9";
  info.pool_uuid = "pool-1";
  info.task_id = 31;
  info.server_data_port = 9000;
  info.server_type = 2;
  info.task_start_time = "20240102030405";
  info.task_mode = ZO_TM_DIFF;
  info.full_backup_timepoint = "20240101000000";
  info.snapshot_name = "snap";
  info.is_external = true;
  return info;
}

MountArgs Mount(bool format) {
  // The boolean format does not travel as a boolean: the rows expect need_format as 1 or 0.
  MountArgs args;
  args.target = "50:0a:09:81";
  args.mount_dir = "/mnt/lun";
  args.lun_num = 3;
  args.format = format;
  return args;
}

// A fresh message has task id 0, and rows that expect another set _task_id first. Some operations
// empty the body before writing and others add to it: the acknowledgement after a send leaves only
// error_code, while a send after an acknowledgement keeps both. Number forms differ by message
// too. The data record writes 8589934592 as text, while the download request writes its offset as
// a JSON number. Wwn and check-lun acknowledgements use err_code, the others error_code.
const FormatCase kFormatCases[] = {
    {"ack", [](ZAVIvidado& m) { m.FormatAckMsg(6047); }, R"({"error_code":6047})"},
    {"start backup ack", [](ZAVIvidado& m) { m.FormatStartBackupAckMsg(1); }, R"({"error_code":1})"},
    {"save xml ack", [](ZAVIvidado& m) { m.FormatSaveVmXMLAckMsg(1041); }, R"({"error_code":1041})"},
    {"send msg", [](ZAVIvidado& m) { m.FormatSendMsg(7, ZOD_CTL_GET_WWN); },
     R"({"ctl_code":17,"task_id":7})"},
    {"send msg keeps earlier keys",
     [](ZAVIvidado& m) { m.FormatAckMsg(0); m.FormatSendMsg(7, ZOD_CTL_GET_WWN); },
     R"({"ctl_code":17,"error_code":0,"task_id":7})"},
    {"ack empties the body",
     [](ZAVIvidado& m) { m.FormatSendMsg(7, ZOD_CTL_GET_WWN); m.FormatAckMsg(0); },
     R"({"error_code":0})"},
    {"data record", [](ZAVIvidado& m) { m.FormatSendDataMsg(8589934592ULL, 2097152, 0); },
     R"({"offset":"8589934592","len":2097152,"finish":0})"},
    {"file info", [](ZAVIvidado& m) { m.FormatFileInfoMsg("/a/b", 1); }, R"({"file":"/a/b","bit":1})"},
    {"backup size", [](ZAVIvidado& m) { m._task_id = 9; m.FormatGetBackupSizeMsg("vm-1", kTwoDisks); },
     R"({"ctl_code":2,"uuid":"vm-1","task_id":9,"backup_disks":["vda","vdb"]})"},
    {"backup size, no disks leaves the list out",
     [](ZAVIvidado& m) { m.FormatGetBackupSizeMsg("vm-1", kNoNames); },
     R"({"ctl_code":2,"uuid":"vm-1","task_id":0})"},
    {"backup size ack, sizes beyond 32 bits",
     [](ZAVIvidado& m) { m.FormatGetBackupSizeAckMsg(0, 5368709120ULL, true, 18446744073709551615ULL); },
     R"({"error_code":0,"total_size":"5368709120","raw_format":true,
         "real_total_size":"18446744073709551615"})"},
    {"start backup", [](ZAVIvidado& m) {
       // The message's own task id is set to 99 so that the row can show it is ignored: this
       // request writes the 4 passed as an argument.
       m._task_id = 99;
       m.FormatStartBackupMsg(4, "admin", "vm-1", 1700000000123ULL, "10.0.0.1", "/store");
     },
     R"({"ctl_code":3,"task_id":4,"user_name":"admin","uuid":"vm-1",
         "backup_timestamp":"1700000000123","ip":"10.0.0.1","backup_storage_path":"/store"})"},
    {"vm xml", [](ZAVIvidado& m) { m._task_id = 5; m.FormatSaveVmXMLMsg("vm-1", {"sda"}); },
     R"({"ctl_code":12,"vm_uuid":"vm-1","task_id":5,"backup_disks":["sda"]})"},
    {"vm xml, all disks", [](ZAVIvidado& m) { m.FormatSaveVmXMLMsg("vm-1", kNoNames); },
     R"({"ctl_code":12,"vm_uuid":"vm-1","task_id":0})"},
    {"vm disk info", [](ZAVIvidado& m) { m._task_id = 2; m.FormatVmDiskInfoMsg("vm-1", "s1"); },
     R"({"ctl_code":13,"vm_uuid":"vm-1","snapshot_name":"s1","task_id":2})"},
    {"vm disk info ack", [](ZAVIvidado& m) { m.FormatVmDiskInfoAckMsg(0, {"/a", "/b"}); },
     R"({"error_code":0,"disks":["/a","/b"]})"},
    {"vm disk info ack, no disks", [](ZAVIvidado& m) { m.FormatVmDiskInfoAckMsg(1, kNoNames); },
     R"({"error_code":1})"},
    {"download, one file from an offset", [](ZAVIvidado& m) {
       // Here task_id comes from the message. TRANS_DISK is written as type 2 and brings disk_path
       // and offset with it. The offset is the largest 64-bit value, which would lose digits if it
       // passed through a double.
       m._task_id = 8;
       m.FormatDownloadDiskMsg("vm-1", "s1", SAN_MODE, "/lun/b", "/lun/f", true,
                               Download(TRANS_DISK, "/d/a.qcow2", 18446744073709551615ULL),
                               kTwoDisks, true);
     },
     R"({"ctl_code":14,"vm_uuid":"vm-1","snapshot_name":"s1","task_id":8,"transport_mode":4,
         "lanfree_backup_dir":"/lun/b","prev_full_backup_dir":"/lun/f","external_snap":true,
         "download_type":2,"is_full":true,"disk_path":"/d/a.qcow2",
         "offset":18446744073709551615,"backup_disks":["vda","vdb"]})"},
    {"download, disks only: no path or offset", [](ZAVIvidado& m) {
       // With GET_DISKS the path "/ignored" and offset 5 are dropped, and the empty name list
       // leaves out backup_disks entirely, not as an empty array. The empty strings are still
       // written.
       m.FormatDownloadDiskMsg("vm-1", "", 0, "", "", false, Download(GET_DISKS, "/ignored", 5),
                               kNoNames, false);
     },
     R"({"ctl_code":14,"vm_uuid":"vm-1","snapshot_name":"","task_id":0,"transport_mode":0,
         "lanfree_backup_dir":"","prev_full_backup_dir":"","external_snap":false,
         "download_type":1,"is_full":false})"},
    {"download ack, no chains", [](ZAVIvidado& m) { m.FormatDownloadDiskAckMsg(0, {}); },
     R"({"error_code":0,"disks":null})"},
    {"download ack, second chain empty", [](ZAVIvidado& m) {
       // The second, empty chain is written as null and keeps its place in the outer array, so a
       // reader still sees two chains. With no chains at all, the whole disks value is null, as
       // the row above shows.
       m.FormatDownloadDiskAckMsg(0, {{Disk("/v/top", "qcow2", "10", "2", "/base"),
                                       Disk("/v/base", "raw", "10", "9", "")},
                                      {}});
     },
     R"({"error_code":0,"disks":[
         [{"path":"/v/top","format":"qcow2","capacity":"10","allocation":"2","backing_store":"/base"},
          {"path":"/v/base","format":"raw","capacity":"10","allocation":"9","backing_store":""}],
         null]})"},
    {"download ack, default disk", [](ZAVIvidado& m) { m.FormatDownloadDiskAckMsg(1033, {{D3ODivDisk()}}); },
     R"({"error_code":1033,"disks":[[{"path":"","format":"","capacity":"","allocation":"",
         "backing_store":""}]]})"},
    {"disk info: no task id", [](ZAVIvidado& m) { m._task_id = 3; m.FormatGetVmDiskInfoMsg("vm-1", kTwoDisks); },
     R"({"ctl_code":15,"vm_uuid":"vm-1","backup_disks":["vda","vdb"]})"},
    {"dedup: the record's task id", [](ZAVIvidado& m) {
       // The message's id 1 competes with the record's 31, and the record wins. Requests differ in
       // where the id comes from, so a new one needs checking.
       m._task_id = 1;
       m.FormatSourceDedupBackupDiskMsg(DedupInfo(), {"vda"});
     },
     R"({"ctl_code":16,"vm_uuid":"vm-1","server_ip":"10.0.0.9","pool_uuid":"pool-1",
         "server_data_port":9000,"task_id":31,"server_type":2,"task_start_time":"20240102030405",
         "task_mode":3,"full_backup_timepoint":"20240101000000","snapshot_name":"snap",
         "is_external":true,"backup_disks":["vda"]})"},
    {"whole vm, origin, external: last path and count", [](ZAVIvidado& m) {
       // Of the three paths only the last, "/p3", is written, and because the snapshot is external
       // the count 3 goes into bkpoint_storage_num. ORIGIN puts the VM name into the object
       // "origin" under "vm_name".
       D3ODIV_RECOVERY_VMINFO info = Recovery(ORIGIN, true, {"/p1", "/p2", "/p3"});
       m.FormatWholeVMRecoveryMsg(12, "10.0.0.2", info, 1, 6);
     },
     R"({"ctl_code":6,"task_id":12,"uuid":"vm-1","ip":"10.0.0.2","bkpoint_storage_path":"/p3",
         "recovery_mode":0,"origin":{"vm_name":"restored"},"transport_mode":1,"recovery_type":6,
         "is_external_snapshot":true,"bkpoint_storage_num":3,"storage_pool":"default",
         "vswitch":"br0","backup_type":5,"backup_flag":4})"},
    {"whole vm, rebuild, not external: no count", [](ZAVIvidado& m) {
       // REBUILD moves the same name to "rebuild" under "new_vmname". Since the snapshot is not
       // external, the count is left out even though one path is given.
       D3ODIV_RECOVERY_VMINFO info = Recovery(REBUILD, false, {"/p1"});
       m.FormatWholeVMRecoveryMsg(12, "", info, 4, 0);
     },
     R"({"ctl_code":6,"task_id":12,"uuid":"vm-1","ip":"","bkpoint_storage_path":"/p1",
         "recovery_mode":1,"rebuild":{"new_vmname":"restored"},"transport_mode":4,
         "recovery_type":0,"is_external_snapshot":false,"storage_pool":"default",
         "vswitch":"br0","backup_type":5,"backup_flag":4})"},
    {"whole vm, mount mode, no paths: neither inner object", [](ZAVIvidado& m) {
       // MOUNT writes mode 2 with neither inner object, so the VM name does not travel at all. An
       // empty path list gives an empty bkpoint_storage_path; taking the last element without a
       // check would be undefined here.
       D3ODIV_RECOVERY_VMINFO info = Recovery(MOUNT, false, {});
       m.FormatWholeVMRecoveryMsg(1, "ip", info, 0, 0);
     },
     R"({"ctl_code":6,"task_id":1,"uuid":"vm-1","ip":"ip","bkpoint_storage_path":"",
         "recovery_mode":2,"transport_mode":0,"recovery_type":0,"is_external_snapshot":false,
         "storage_pool":"default","vswitch":"br0","backup_type":5,"backup_flag":4})"},
    {"mount recovery", [](ZAVIvidado& m) {
       // Both mount recoveries take their task id from the message. This one also carries
       // power_on_flag, which the OS form does not have.
       m._task_id = 6;
       m.FormatMountRecoveryMsg("/nfs", "vm-1", "20240101", "new", "br1", true);
     },
     R"({"ctl_code":7,"local_nfs_root_path":"/nfs","uuid":"vm-1","timestamp":"20240101",
         "new_vm_name":"new","task_id":6,"vswitch":"br1","power_on_flag":true})"},
    {"os mount recovery", [](ZAVIvidado& m) {
       m._task_id = 6;
       m.FormatOSMountRecoveryMsg("/nfs", "vm-1", "20240101", "new", "br1");
     },
     R"({"ctl_code":9,"local_nfs_root_path":"/nfs","uuid":"vm-1","timestamp":"20240101",
         "new_vm_name":"new","vswitch":"br1","task_id":6})"},
    {"mount recovery ack", [](ZAVIvidado& m) { m.FormatMountRecoveryAckMsg(0, "u-2"); },
     R"({"error_code":0,"new_vm_uuid":"u-2"})"},
    {"os mount recovery ack: the same body", [](ZAVIvidado& m) { m.FormatOSMountRecoveryAckMsg(0, "u-2"); },
     R"({"error_code":0,"new_vm_uuid":"u-2"})"},
    {"wwn", [](ZAVIvidado& m) { m._task_id = 4; m.FormatGetWwnMsg(); }, R"({"ctl_code":17})"},
    {"wwn ack", [](ZAVIvidado& m) { m.FormatGetWwnAckMsg(0, {"21:00:00:24", "21:00:00:25"}); },
     R"({"err_code":0,"wwns":[{"wwn":"21:00:00:24"},{"wwn":"21:00:00:25"}]})"},
    {"wwn ack, none", [](ZAVIvidado& m) { m.FormatGetWwnAckMsg(1950, kNoNames); },
     R"({"err_code":1950,"wwns":null})"},
    {"mount lun, format as 1", [](ZAVIvidado& m) { m.FormatMountLunMsg(Mount(true)); },
     R"({"ctl_code":18,"mount_dir":"/mnt/lun","target":"50:0a:09:81","lun_num":3,"need_format":1})"},
    {"mount lun, no format as 0", [](ZAVIvidado& m) { m.FormatMountLunMsg(Mount(false)); },
     R"({"ctl_code":18,"mount_dir":"/mnt/lun","target":"50:0a:09:81","lun_num":3,"need_format":0})"},
    {"unmount lun", [](ZAVIvidado& m) { m.FormatUmountLunMsg("/mnt/lun"); },
     R"({"ctl_code":19,"mount_dir":"/mnt/lun"})"},
    {"check lun", [](ZAVIvidado& m) { m.FormatCheckLunMsg("/mnt/lun"); },
     R"({"ctl_code":20,"mount_dir":"/mnt/lun"})"},
    {"check lun ack", [](ZAVIvidado& m) { m.FormatCheckLunAckMsg(0, 1); }, R"({"err_code":0,"mounted":1})"},
    {"lun backup point", [](ZAVIvidado& m) { m.FormatGetLunBackupPointMsg("/lun/vm", LIBVIRT); },
     R"({"ctl_code":22,"backup_dir":"/lun/vm","api_type":1})"},
    {"lun backup point ack", [](ZAVIvidado& m) { m.FormatGetLunBackupPointAckMsg(0, "/lun/vm/3", 1099511627776LL); },
     R"({"error_code":0,"size":1099511627776,"backup_point":"/lun/vm/3"})"},
    {"delete lun backup point", [](ZAVIvidado& m) { m.FormatDelLunBackupPointMsg("/lun/vm/3"); },
     R"({"ctl_code":23,"backup_point":"/lun/vm/3"})"},
    {"agent ip ack", [](ZAVIvidado& m) { m.FormatGetCustomisedIpAckMsg(0, "192.168.1.5"); },
     R"({"error_code":0,"agent_ip":"192.168.1.5"})"},
    {"agent ip ack keeps earlier keys", [](ZAVIvidado& m) {
       // The agent address acknowledgement adds to the body already there. After a check-lun
       // acknowledgement the result holds err_code and error_code side by side, so a reused
       // message carries over fields from its previous use.
       m.FormatCheckLunAckMsg(0, 1);
       m.FormatGetCustomisedIpAckMsg(0, "");
     },
     R"({"err_code":0,"mounted":1,"error_code":0,"agent_ip":""})"},
};

// Beyond the values, each text must end with a newline and hold no NUL. The framing adds the
// terminator itself, and a NUL inside the text would make the receiver cut the body short.
TEST(D3ODivFormat, EveryMessageWritesItsKeys) {
  for (const FormatCase& c : kFormatCases) {
    ZAVIvidado msg;
    c.format(msg);
    const std::string text = msg.getWriteMsg();
    EXPECT_EQ(ParsedJson(text), ParsedJson(c.json)) << c.name << "\n" << text;
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.name;
    EXPECT_EQ(text.back(), '\n') << c.name;
  }
}

// The code is found under either spelling, error_code or err_code. A body without one gives 0, the
// same as success, so the result cannot tell a request or an empty message from a good
// acknowledgement.
TEST(D3ODivFormat, WrittenResultCodeIsTheAcknowledgementsCode) {
  const struct {
    const char* name;
    std::function<void(ZAVIvidado&)> format;
    int code;
  } cases[] = {
      {"generic ack", [](ZAVIvidado& m) { m.FormatAckMsg(434); }, 434},
      {"wwn ack (err_code)", [](ZAVIvidado& m) { m.FormatGetWwnAckMsg(1950, {}); }, 1950},
      {"check lun ack, not mounted", [](ZAVIvidado& m) { m.FormatCheckLunAckMsg(0, 0); }, 0},
      {"negative code", [](ZAVIvidado& m) { m.FormatAckMsg(-1); }, -1},
      {"a request has none", [](ZAVIvidado& m) { m.FormatSendMsg(7, ZOD_CTL_GET_WWN); }, 0},
      {"nothing formatted", [](ZAVIvidado&) {}, 0},
  };
  for (const auto& c : cases) {
    ZAVIvidado msg;
    c.format(msg);
    EXPECT_EQ(msg.WrittenResultCode(), c.code) << c.name;
  }
}

// A code put in place of the written one goes under the key the form uses; the other
// fields stay.
TEST(D3ODivFormat, ReplacedResultCodeKeepsTheFormsKeyAndFields) {
  ZAVIvidado address;
  address.FormatGetCustomisedIpAckMsg(1040, "192.0.2.7");
  address.ReplaceWrittenResultCode(1813);
  // The full text shows that the address survives and that the new code replaces 1040 in place.
  // The keys come out in byte order, so agent_ip stands before error_code.
  EXPECT_EQ(address.getWriteMsg(),
            "{\n\t\"agent_ip\" : \"192.0.2.7\",\n\t\"error_code\" : 1813\n}\n");
  ZAVIvidado wwn;
  wwn.FormatGetWwnAckMsg(1950, {});
  wwn.ReplaceWrittenResultCode(1813);
  EXPECT_EQ(wwn.WrittenResultCode(), 1813);
  // The replacement must go under err_code, the key this form uses. A second key error_code beside
  // it would leave two codes in one body, and the peer reads only err_code here.
  EXPECT_EQ(wwn.getWriteMsg().find("\"error_code\""), std::string::npos);
}

// Checks the text itself, which the value comparison above cannot: tab indentation, a space on
// each side of the colon and a final newline. The frame's length fields depend on this exact text.
TEST(D3ODivFormat, TextIsTheStyledLayoutWithKeysInByteOrder) {
  ZAVIvidado msg;
  msg.FormatSendMsg(7, ZOD_CTL_GET_WWN);
  EXPECT_EQ(msg.getWriteMsg(), "{\n\t\"ctl_code\" : 17,\n\t\"task_id\" : 7\n}\n");
  msg.FormatCheckLunMsg(std::string("a\0b", 3));
  EXPECT_EQ(msg.getWriteMsg(), "{\n\t\"ctl_code\" : 20,\n\t\"mount_dir\" : \"a\\u0000b\"\n}\n");
}

// ---------------------------------------------------------------------------
// Parse operations: what a literal body gives. Outputs start as sentinels
// ("?" and -7) so untouched ones show.

std::string Ok(bool ok) { return ok ? "ok" : "false"; }

// Joins names as [a,b]. An empty name leaves nothing between its commas, so ["a","b",""] prints as
// [a,b,].
template <typename Container>
std::string List(const Container& items) {
  std::vector<std::string> sorted(items.begin(), items.end());
  // Vectors keep their order, so a test on them also checks the order of the message. Sets have no
  // defined iteration order and are sorted first, or the expected texts would vary between library
  // builds.
  if (!std::is_same<Container, std::vector<std::string> >::value) {
    std::sort(sorted.begin(), sorted.end());
  }
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) out += (i ? "," : "") + sorted[i];
  return out + "]";
}

// One describer runs one Parse operation and prints the return value followed by its outputs. On a
// refusal the printed values show how far the parse got: those read before the bad key are new,
// those after it keep their starting values.
typedef std::function<std::string(ZAVIvidado&)> Describe;

// The strictest integer read. Numbers are cut toward zero, so 14.9 gives 14, and true gives 1.
// Text, arrays and objects are refused. The range check comes before the cut: -2147483648.5 is
// refused although its whole part would fit in an int.
std::string CtlCode(ZAVIvidado& m) {
  int code = -7;
  bool ok = m.ParseCtlCode(code);
  return Ok(ok) + " " + std::to_string(code);
}

// A missing id reads as 0 with success, so 0 can mean that the request carried none, while "42" as
// text is refused.
std::string MsgId(ZAVIvidado& m) {
  int id = -7;
  bool ok = m.ParseMsgId(id);
  return Ok(ok) + " " + std::to_string(id);
}

// The generic acknowledgement writes its output even on failure. Both a body that is not JSON and
// a code given as text end as "false 250", where the start-backup and save-XML acknowledgements
// leave -7 for an unreadable body.
std::string Ack(ZAVIvidado& m) {
  int code = -7;
  bool ok = m.ParseAckMsg(code);
  return Ok(ok) + " " + std::to_string(code);
}

std::string StartBackupAck(ZAVIvidado& m) {
  int code = -7;
  bool ok = m.ParseStartBackupAckMsg(code);
  return Ok(ok) + " " + std::to_string(code);
}

std::string SaveXmlAck(ZAVIvidado& m) {
  int code = -7;
  bool ok = m.ParseSaveVmXMLAckMsg(code);
  return Ok(ok) + " " + std::to_string(code);
}

// This Parse fails without reading anything. The body holds 17 and 7, yet the id stays -7 and the
// code stays at its starting ZOD_CTL_SAN_BACKUP, which prints as 21.
std::string SendMsg(ZAVIvidado& m) {
  int id = -7;
  ZodCtlCode code = ZOD_CTL_SAN_BACKUP;
  bool ok = m.ParseSendMsg(id, code);
  return Ok(ok) + " " + std::to_string(id) + " " + std::to_string(code);
}

// Fields are read in the order offset, len, finish. With a len of 4294967296 the result is "false
// 5 7 -7": the offset is already stored and the rest is untouched. len passes through an int, so
// -1 is accepted and widens to 18446744073709551615. Offset text without digits reads as 0, not as
// an error.
std::string SendData(ZAVIvidado& m) {
  uint64_t offset = 7, len = 7;
  int finish = -7;
  bool ok = m.ParseSendDataMsg(offset, len, finish);
  return Ok(ok) + " " + std::to_string(offset) + " " + std::to_string(len) + " " +
         std::to_string(finish);
}

// The path is read before the flag, so an array in place of the path leaves both outputs at their
// starting values.
std::string FileInfo(ZAVIvidado& m) {
  std::string file = "?";
  int bit = -7;
  bool ok = m.ParseFileInfoMsg(file, bit);
  return Ok(ok) + " " + file + " " + std::to_string(bit);
}

// Names go into a set, so a repeated "vda" appears once, and plain values become text: 1, true and
// null give "1", "true" and an empty name. A plain text in place of the list counts as no names,
// but an object is refused because elements are fetched by index.
std::string BackupSize(ZAVIvidado& m) {
  std::string uuid = "?";
  std::unordered_set<std::string> disks;
  bool ok = m.ParseGetBackupSizeMsg(uuid, disks);
  return Ok(ok) + " " + uuid + " " + List(disks);
}

// A nonzero error code makes the Parse return false after storing that code, and total_size is not
// read even if present. The caller can therefore see 1033 beside a false result. With code 0 the
// sizes come from text, and text without digits gives 0.
std::string BackupSizeAck(ZAVIvidado& m) {
  int code = -7;
  uint64_t size = 7, real = 7;
  bool raw = false;
  bool ok = m.ParseGetBackupSizeAckMsg(code, size, raw, real);
  return Ok(ok) + " " + std::to_string(code) + " " + std::to_string(size) + " " +
         (raw ? "raw" : "-") + " " + std::to_string(real);
}

// Missing texts print as nothing, so expected strings contain runs of spaces. For a body with only
// a timestamp of 17, "ok 0   17  " is id 0, empty user, empty uuid, 17, empty address and empty
// path.
std::string StartBackup(ZAVIvidado& m) {
  int id = -7;
  std::string user = "?", uuid = "?", ip = "?", path = "?";
  uint64_t stamp = 7;
  bool ok = m.ParseStartBackupMsg(id, user, uuid, stamp, ip, path);
  return Ok(ok) + " " + std::to_string(id) + " " + user + " " + uuid + " " +
         std::to_string(stamp) + " " + ip + " " + path;
}

// Like the backup size request, this one refuses an object as the disk list, after the uuid has
// been stored.
std::string SaveXml(ZAVIvidado& m) {
  std::string uuid = "?";
  std::unordered_set<std::string> disks;
  bool ok = m.ParseSaveVmXMLMsg(uuid, disks);
  return Ok(ok) + " " + uuid + " " + List(disks);
}

std::string VmDiskInfo(ZAVIvidado& m) {
  std::string uuid = "?", snap = "?";
  bool ok = m.ParseVmDiskInfoMsg(uuid, snap);
  return Ok(ok) + " " + uuid + " " + snap;
}

// The list starts with one entry to show that this Parse adds to it. The caller's "/kept" stays in
// front, so a list used twice would gather both answers, unlike the wwn list, which is replaced.
std::string VmDiskInfoAck(ZAVIvidado& m) {
  int code = -7;
  std::vector<std::string> paths = {"/kept"};
  bool ok = m.ParseVmDiskInfoAckMsg(code, paths);
  return Ok(ok) + " " + std::to_string(code) + " " + List(paths);
}

// Both flags start true, so "ext" or "full" after a refusal means the flag was never reached. The
// order is external flag, type, full flag, path, offset: an offset of -1 gives "false ... type2 -
// '/d' 0", with the path already stored. Path and offset are read only for type 2. An object is
// accepted as the disk list here, and its member values become the names.
std::string DownloadDisk(ZAVIvidado& m) {
  std::string uuid = "?", snap = "?", lanfree = "?", prev = "?";
  int mode = -7;
  bool external = true, full = true;
  DiskDownlodMsg disk;
  std::unordered_set<std::string> disks;
  bool ok = m.ParseDownloadDiskMsg(uuid, snap, mode, lanfree, prev, external, disk, full, disks);
  std::vector<std::string> names(disks.begin(), disks.end());
  return Ok(ok) + " " + uuid + " " + snap + " " + std::to_string(mode) + " " + lanfree + " " +
         prev + " " + (external ? "ext" : "-") + " type" + std::to_string(disk.download_type) +
         " " + (full ? "full" : "-") + " '" + disk.disk_path + "' " + std::to_string(disk.offset) +
         " " + List(disks);
}

// The list starts with one default file so that clearing shows. A body that is not JSON leaves
// that file in place and the code at -7, while JSON of the wrong shape stores the code, empties
// the list and then fails. A null chain becomes an empty pair of brackets, and a null file becomes
// a file of empty texts.
std::string Chains(ZAVIvidado& m) {
  int code = -7;
  D3ODivDiskChainList chains = {{D3ODivDisk()}};
  bool ok = m.ParseDownloadDiskAckMsg(code, chains);
  std::string out = Ok(ok) + " " + std::to_string(code) + " ";
  for (const std::vector<D3ODivDisk>& chain : chains) {
    out += "[";
    for (const D3ODivDisk& d : chain) {
      out += "(" + d._path + "," + d._disk_type + "," + d._capacity + "," + d._allocation + "," +
             d._backing_store + "," + std::to_string(d._physical) + ")";
    }
    out += "]";
  }
  return out;
}

// Accepts an object as the list and takes its member values, which the backup size and VM XML
// requests refuse.
std::string DiskInfo(ZAVIvidado& m) {
  std::string uuid = "?";
  std::unordered_set<std::string> devices;
  bool ok = m.ParseGetVmDiskInfoMsg(uuid, devices);
  return Ok(ok) + " " + uuid + " " + List(devices);
}

// Prints the port before the task id, the order in which they are read. A port given as text stops
// the parse there: the three texts before it are stored, and all the numbers from the port on stay
// at -7. is_external has no sentinel, so its "-" does not tell unread from false.
std::string Dedup(ZAVIvidado& m) {
  ZodSourceDedupInfo i;
  i.vm_uuid = i.server_ip = i.pool_uuid = i.task_start_time = i.full_backup_timepoint =
      i.snapshot_name = "?";
  i.task_id = i.server_data_port = i.server_type = i.task_mode = -7;
  std::unordered_set<std::string> disks;
  bool ok = m.ParseSourceDedupBackupDiskMsg(i, disks);
  std::ostringstream out;
  out << Ok(ok) << " " << i.vm_uuid << " " << i.server_ip << " " << i.pool_uuid << " "
      << i.server_data_port << " " << i.task_id << " " << i.server_type << " "
      << i.task_start_time << " " << i.task_mode << " " << i.full_backup_timepoint << " "
      << i.snapshot_name << " " << (i.is_external ? "ext" : "-") << " " << List(disks);
  return out.str();
}

// The record's mode is deliberately not preset. Its default prints as 3, which is neither origin,
// rebuild nor mount, and a mode given as text leaves it so. vm_size receives bkpoint_storage_num,
// whatever its name suggests, and only when the snapshot is external; otherwise it keeps -7. An
// external snapshot without a count gives 0.
std::string WholeVm(ZAVIvidado& m) {
  int id = -7;
  D3ODIV_RECOVERY_VMINFO i;
  i.uuid = i.dest_host_ip = i.backup_point_path = i.rcv_vm_name = i.dest_network_info =
      i.storage_pool = "?";
  i.vm_size = -7;
  i.transport_mode = -7;
  // Mode 0 takes the name from "origin" and mode 1 from "rebuild", even if both objects are there.
  // Any other mode is stored and then refused, so on failure the record already holds the id,
  // uuid, address, path and mode, but not the fields after them.
  bool ok = m.ParseWholeVMRecoveryMsg(id, i);
  std::ostringstream out;
  out << Ok(ok) << " " << id << " " << i.uuid << " " << i.dest_host_ip << " "
      << i.backup_point_path << " mode" << i.mode << " " << i.rcv_vm_name << " "
      << (i.is_external_snapshot ? "ext" : "-") << " " << i.vm_size << " " << i.transport_mode
      << " " << i.dest_network_info << " " << i.storage_pool;
  return out.str();
}

// power starts as true, so "off" for a body without power_on_flag shows that a missing flag is
// actively written as false.
std::string MountRecovery(ZAVIvidado& m) {
  std::string root = "?", uuid = "?", stamp = "?", name = "?", net = "?";
  bool power = true;
  bool ok = m.ParseMountRecoveryMsg(root, uuid, stamp, name, net, power);
  return Ok(ok) + " " + root + " " + uuid + " " + stamp + " " + name + " '" + net + "' " +
         (power ? "on" : "off");
}

std::string OsMountRecovery(ZAVIvidado& m) {
  std::string root = "?", uuid = "?", stamp = "?", name = "?", net = "?";
  bool ok = m.ParseOSMountRecoveryMsg(root, uuid, stamp, name, net);
  return Ok(ok) + " " + root + " " + uuid + " " + stamp + " " + name + " " + net;
}

std::string MountRecoveryAck(ZAVIvidado& m) {
  int code = -7;
  std::string uuid = "?";
  bool ok = m.ParseMountRecoveryAckMsg(code, uuid);
  return Ok(ok) + " " + std::to_string(code) + " " + uuid;
}

std::string OsMountRecoveryAck(ZAVIvidado& m) {
  int code = -7;
  std::string uuid = "?";
  bool ok = m.ParseOSMountRecoveryAckMsg(code, uuid);
  return Ok(ok) + " " + std::to_string(code) + " " + uuid;
}

// The starting entry "old" tells three results apart: a good body replaces it, a list of the wrong
// shape clears it before failing, and text that is not JSON leaves it. An element without a "wwn"
// key gives an empty name and not an error.
std::string WwnAck(ZAVIvidado& m) {
  int code = -7;
  std::vector<std::string> wwns = {"old"};
  bool ok = m.ParseGetWwnAckMsg(code, wwns);
  return Ok(ok) + " " + std::to_string(code) + " " + List(wwns);
}

// need_format accepts any number or boolean: 7 and true turn formatting on, while 0, false and a
// missing key leave it off. Text is refused, even "1", so a wrongly typed request cannot start a
// format. The fields before it are stored by then, so lun_num reads 0.
std::string MountLun(ZAVIvidado& m) {
  MountArgs a;
  a.target = a.mount_dir = "?";
  a.lun_num = -7;
  a.format = false;
  bool ok = m.ParseMountLunMsg(a);
  return Ok(ok) + " " + a.mount_dir + " " + a.target + " " + std::to_string(a.lun_num) + " " +
         (a.format ? "format" : "-");
}

std::string UnmountLun(ZAVIvidado& m) {
  std::string dir = "?";
  bool ok = m.ParseUnmountLunMsg(dir);
  return Ok(ok) + " " + dir;
}

std::string CheckLun(ZAVIvidado& m) {
  std::string dir = "?";
  bool ok = m.ParseCheckLunMsg(dir);
  return Ok(ok) + " " + dir;
}

std::string CheckLunAck(ZAVIvidado& m) {
  int code = -7, mounted = -7;
  bool ok = m.ParseCheckLunAckMsg(code, mounted);
  return Ok(ok) + " " + std::to_string(code) + " " + std::to_string(mounted);
}

// The type is stored without checking it against the known values, so 7 comes through as it is.
// Callers that switch on it must handle values outside the enumeration.
std::string LunBackupPoint(ZAVIvidado& m) {
  std::string dir = "?";
  BackupType type = LIBVIRT;
  bool ok = m.ParseGetLunBackupPointMsg(dir, type);
  return Ok(ok) + " " + dir + " " + std::to_string(type);
}

// The size is read before the path. 9223372036854775808 is one past the largest signed 64-bit
// value, so the parse stops there with the code stored and both the path and the size untouched.
std::string LunBackupPointAck(ZAVIvidado& m) {
  int code = -7;
  std::string point = "?";
  int64_t size = -7;
  bool ok = m.ParseGetLunBackupPointAckMsg(code, point, size);
  return Ok(ok) + " " + std::to_string(code) + " " + point + " " + std::to_string(size);
}

std::string DelLunBackupPoint(ZAVIvidado& m) {
  std::string point = "?";
  bool ok = m.ParseDelLunBackupPointMsg(point);
  return Ok(ok) + " " + point;
}

// The quotes make an empty address visible. A missing agent_ip still counts as success, so callers
// must check for an empty text themselves.
std::string AgentIpAck(ZAVIvidado& m) {
  int code = -7;
  std::string ip = "?";
  bool ok = m.ParseGetCustomisedIpAckMsg(code, ip);
  return Ok(ok) + " " + std::to_string(code) + " '" + ip + "'";
}

// A value under `depth` enclosing arrays and objects (the outer object counts).
std::string Nested(int depth) {
  // The outer object counts as one level, so Nested(32) has 31 arrays inside it. At 33 levels the
  // whole text is refused, even though ctl_code stands before the nested part and could have been
  // read.
  return "{\"ctl_code\":5,\"a\":" + std::string(depth - 1, '[') + "0" +
         std::string(depth - 1, ']') + "}";
}

// One row of the parse table. json is a std::string, not a pointer, because some rows build their
// text with Nested.
struct ParseCase {
  const char* name;
  std::string json;
  Describe describe;
  const char* expected;
};

// Common rules behind the rows: a missing key or an explicit null reads as 0, false or an empty
// text, and a top-level null reads like an empty object; any other top-level value that is not an
// object is refused. Comments in the JSON are skipped. Limits are checked for each field's own
// type, so 1.9e19 is refused for an unsigned 64-bit offset, whose largest value is about 1.84e19.
const ParseCase kParseCases[] = {
    // Control code and task id; the common rules.
    {"ctl code", R"({"ctl_code":14,"task_id":3})", CtlCode, "ok 14"},
    {"empty object", "{}", CtlCode, "ok 0"},
    {"top-level null reads like an empty object", "null", CtlCode, "ok 0"},
    {"fraction cut toward zero", R"({"ctl_code":14.9})", CtlCode, "ok 14"},
    {"negative fraction cut toward zero", R"({"ctl_code":-2.7})", CtlCode, "ok -2"},
    {"true reads as 1", R"({"ctl_code":true})", CtlCode, "ok 1"},
    {"explicit null", R"({"ctl_code":null})", CtlCode, "ok 0"},
    {"line comment", "// from the server\n{\"ctl_code\":2}", CtlCode, "ok 2"},
    {"block comment", "/* a */ {\"ctl_code\" : /* b */ 2}", CtlCode, "ok 2"},
    {"string code refused", R"({"ctl_code":"14"})", CtlCode, "false -7"},
    {"array code refused", R"({"ctl_code":[14]})", CtlCode, "false -7"},
    {"object code refused", R"({"ctl_code":{}})", CtlCode, "false -7"},
    {"beyond int refused", R"({"ctl_code":2147483648})", CtlCode, "false -7"},
    {"fraction beyond int refused", R"({"ctl_code":-2147483648.5})", CtlCode, "false -7"},
    {"top-level array refused", "[14]", CtlCode, "false -7"},
    {"top-level string refused", "\"ctl_code\"", CtlCode, "false -7"},
    {"top-level number refused", "14", CtlCode, "false -7"},
    {"not json", "ctl_code=14", CtlCode, "false -7"},
    {"empty text", "", CtlCode, "false -7"},
    {"nesting of 32 levels", Nested(32), CtlCode, "ok 5"},
    {"nesting of 33 levels refused", Nested(33), CtlCode, "false -7"},
    {"nesting of 1000 levels refused", Nested(1000), CtlCode, "false -7"},
    {"task id", R"({"ctl_code":2,"task_id":42})", MsgId, "ok 42"},
    {"missing task id reads 0", R"({"ctl_code":15})", MsgId, "ok 0"},
    {"string task id refused", R"({"task_id":"42"})", MsgId, "false -7"},

    // Plain acknowledgements and the send message.
    {"ack", R"({"error_code":6047})", Ack, "ok 6047"},
    {"ack not json: 250", "<html>", Ack, "false 250"},
    {"ack refused: 250", R"({"error_code":"0"})", Ack, "false 250"},
    {"start backup ack", R"({"error_code":3})", StartBackupAck, "ok 3"},
    {"start backup ack not json", "<html>", StartBackupAck, "false -7"},
    {"save xml ack", R"({"error_code":1041})", SaveXmlAck, "ok 1041"},
    {"save xml ack not json", "<html>", SaveXmlAck, "false -7"},
    {"send msg reads nothing", R"({"ctl_code":17,"task_id":7})", SendMsg, "false -7 21"},

    // Data record and file information.
    {"data record", R"({"offset":"8589934592","len":2097152,"finish":0})", SendData,
     "ok 8589934592 2097152 0"},
    {"offset without digits", R"({"offset":"abc","len":1,"finish":1})", SendData, "ok 0 1 1"},
    {"offset as a number", R"({"offset":12,"len":1,"finish":1})", SendData, "ok 12 1 1"},
    {"len -1 widens with its sign", R"({"offset":"0","len":-1,"finish":0})", SendData,
     "ok 0 18446744073709551615 0"},
    {"len beyond int refused", R"({"offset":"5","len":4294967296})", SendData,
     "false 5 7 -7"},
    {"file info", R"({"file":"/a/b","bit":1})", FileInfo, "ok /a/b 1"},
    {"file info, file as array refused", R"({"file":["/a"],"bit":1})", FileInfo, "false ? -7"},

    // Backup size.
    {"backup size", R"({"ctl_code":2,"uuid":"u1","task_id":3,"backup_disks":["vda","vdb","vda"]})",
     BackupSize, "ok u1 [vda,vdb]"},
    {"backup size, no disks", R"({"uuid":"u1"})", BackupSize, "ok u1 []"},
    {"backup size, names converted", R"({"uuid":5,"backup_disks":[1,true,null]})", BackupSize,
     "ok 5 [,1,true]"},
    {"backup size, text list holds none", R"({"uuid":"u1","backup_disks":"vda"})", BackupSize,
     "ok u1 []"},
    {"backup size, object list refused (by index)", R"({"uuid":"u1","backup_disks":{"a":"vda"}})",
     BackupSize, "false u1 []"},
    {"backup size, nested name refused", R"({"uuid":"u1","backup_disks":[["vda"]]})", BackupSize,
     "false u1 []"},
    {"backup size, uuid object refused", R"({"uuid":{}})", BackupSize, "false ? []"},
    {"backup size ack", R"({"error_code":0,"total_size":"5368709120","raw_format":true,
        "real_total_size":"18446744073709551615"})",
     BackupSizeAck, "ok 0 5368709120 raw 18446744073709551615"},
    {"backup size ack, raw as 1", R"({"error_code":0,"total_size":"1","raw_format":1})",
     BackupSizeAck, "ok 0 1 raw 0"},
    {"backup size ack, sizes without digits", R"({"error_code":0,"total_size":"x","raw_format":0})",
     BackupSizeAck, "ok 0 0 - 0"},
    {"backup size ack, error keeps sizes", R"({"error_code":1033,"total_size":"9"})",
     BackupSizeAck, "false 1033 7 - 7"},
    {"backup size ack, raw as text refused", R"({"error_code":0,"total_size":"9","raw_format":"true"})",
     BackupSizeAck, "false 0 9 - 7"},

    // Start backup, VM XML, VM disk information.
    {"start backup", R"({"ctl_code":3,"task_id":4,"user_name":"admin","uuid":"vm",
        "backup_timestamp":"1700000000123","ip":"10.0.0.1","backup_storage_path":"/s"})",
     StartBackup, "ok 4 admin vm 1700000000123 10.0.0.1 /s"},
    {"start backup, timestamp as number", R"({"backup_timestamp":17})", StartBackup,
     "ok 0   17  "},
    {"vm xml", R"({"ctl_code":12,"vm_uuid":"vm","task_id":1,"backup_disks":["sda"]})", SaveXml,
     "ok vm [sda]"},
    {"vm xml, object list refused", R"({"vm_uuid":"vm","backup_disks":{"x":"sda"}})", SaveXml,
     "false vm []"},
    {"vm disk info", R"({"ctl_code":13,"vm_uuid":"vm","snapshot_name":"s","task_id":1})",
     VmDiskInfo, "ok vm s"},
    {"vm disk info ack appends", R"({"error_code":0,"disks":["/a","/b"]})", VmDiskInfoAck,
     "ok 0 [/kept,/a,/b]"},
    {"vm disk info ack, no disks", R"({"error_code":1})", VmDiskInfoAck, "ok 1 [/kept]"},

    // Disk download.
    {"download one file from an offset", R"({"ctl_code":14,"vm_uuid":"vm","snapshot_name":"s",
        "task_id":8,"transport_mode":4,"lanfree_backup_dir":"/l","prev_full_backup_dir":"/f",
        "external_snap":true,"download_type":2,"is_full":true,"disk_path":"/d/a.qcow2",
        "offset":18446744073709551615,"backup_disks":["vda","vdb"]})",
     DownloadDisk, "ok vm s 4 /l /f ext type2 full '/d/a.qcow2' 18446744073709551615 [vda,vdb]"},
    {"download, path and offset only for type 2",
     R"({"vm_uuid":"vm","download_type":1,"disk_path":"/d/a","offset":5})", DownloadDisk,
     "ok vm  0   - type1 - '' 0 []"},
    {"download, disks as an object: member values in name order",
     R"({"vm_uuid":"vm","backup_disks":{"z":"vda","a":"vdc"}})", DownloadDisk,
     "ok vm  0   - type0 - '' 0 [vda,vdc]"},
    {"download, flags from numbers", R"({"external_snap":1,"is_full":0.5})", DownloadDisk,
     "ok   0   ext type0 full '' 0 []"},
    {"download, the compare-data request", R"({"ctl_code":13,"vm_uuid":"vm","snapshot_name":"s","task_id":2})",
     DownloadDisk, "ok vm s 0   - type0 - '' 0 []"},
    {"download, flag as text refused", R"({"vm_uuid":"vm","external_snap":"true"})", DownloadDisk,
     "false vm  0   ext type0 full '' 0 []"},
    {"download, negative offset refused", R"({"download_type":2,"disk_path":"/d","offset":-1})",
     DownloadDisk, "false   0   - type2 - '/d' 0 []"},
    {"download, offset as text refused", R"({"download_type":2,"offset":"5"})", DownloadDisk,
     "false   0   - type2 - '' 0 []"},
    {"download, offset beyond 64 bits refused", R"({"download_type":2,"offset":1.9e19})",
     DownloadDisk, "false   0   - type2 - '' 0 []"},

    // Disk chains in the download acknowledgement.
    {"chains", R"({"error_code":0,"disks":[[
        {"path":"/v/top","format":"qcow2","capacity":"10","allocation":"2","backing_store":"/base"},
        {"path":"/v/base","format":"raw","capacity":"10","allocation":"9","backing_store":""}],
        null]})",
     Chains, "ok 0 [(/v/top,qcow2,10,2,/base,0)(/v/base,raw,10,9,,0)][]"},
    {"chains, null disks", R"({"error_code":0,"disks":null})", Chains, "ok 0 "},
    {"chains, missing disks", R"({"error_code":5})", Chains, "ok 5 "},
    {"chains, null file gives empty texts", R"({"error_code":0,"disks":[[null]]})", Chains,
     "ok 0 [(,,,,,0)]"},
    {"chains, object of chains refused", R"({"error_code":0,"disks":{"a":[]}})", Chains,
     "false 0 "},
    {"chains, object chain refused", R"({"error_code":0,"disks":[{"path":"/x"}]})", Chains,
     "false 0 "},
    {"chains, text file refused", R"({"error_code":0,"disks":[["/x"]]})", Chains, "false 0 "},
    {"chains not json keep the list", "{", Chains, "false -7 [(,,,,,0)]"},

    // Disk information and dedup backup.
    {"disk info", R"({"ctl_code":15,"vm_uuid":"vm","backup_disks":["vda"]})", DiskInfo,
     "ok vm [vda]"},
    {"disk info, object list by iteration", R"({"vm_uuid":"vm","backup_disks":{"b":"vdb","a":"vda"}})",
     DiskInfo, "ok vm [vda,vdb]"},
    {"dedup", R"({"ctl_code":16,"vm_uuid":"vm","server_ip":"10.0.0.9","pool_uuid":"p",
        "server_data_port":9000,"task_id":31,"server_type":2,"task_start_time":"t0",
        "task_mode":3,"full_backup_timepoint":"t-1","snapshot_name":"s","is_external":false,
        "backup_disks":["vda"]})",
     Dedup, "ok vm 10.0.0.9 p 9000 31 2 t0 3 t-1 s - [vda]"},
    {"dedup, missing keys", R"({"ctl_code":16})", Dedup, "ok    0 0 0  0   - []"},
    {"dedup, port as text refused", R"({"vm_uuid":"vm","server_data_port":"9000"})", Dedup,
     "false vm   -7 -7 -7 ? -7 ? ? - []"},

    // Whole-VM recovery.
    {"whole vm, origin", R"({"ctl_code":6,"task_id":12,"uuid":"vm","ip":"10.0.0.2",
        "bkpoint_storage_path":"/p3","recovery_mode":0,"origin":{"vm_name":"r"},
        "transport_mode":1,"is_external_snapshot":true,"bkpoint_storage_num":3,
        "storage_pool":"default","vswitch":"br0"})",
     WholeVm, "ok 12 vm 10.0.0.2 /p3 mode0 r ext 3 1 br0 default"},
    {"whole vm, rebuild from rebuild even with origin",
     R"({"recovery_mode":1,"origin":{"vm_name":"o"},"rebuild":{"new_vmname":"n"}})", WholeVm,
     "ok 0    mode1 n - -7 0  "},
    {"whole vm, origin from origin even with rebuild",
     R"({"recovery_mode":0,"origin":{"vm_name":"o"},"rebuild":{"new_vmname":"n"}})", WholeVm,
     "ok 0    mode0 o - -7 0  "},
    {"whole vm, mode 2 stored then refused",
     R"({"task_id":1,"uuid":"vm","ip":"i","bkpoint_storage_path":"/p","recovery_mode":2,
        "storage_pool":"x"})",
     WholeVm, "false 1 vm i /p mode2 ? - -7 -7 ? ?"},
    {"whole vm, mode 3 refused", R"({"recovery_mode":3})", WholeVm,
     "false 0    mode3 ? - -7 -7 ? ?"},
    {"whole vm, not external: count not read",
     R"({"recovery_mode":0,"is_external_snapshot":false,"bkpoint_storage_num":5})", WholeVm,
     "ok 0    mode0  - -7 0  "},
    {"whole vm, external without count: 0", R"({"recovery_mode":0,"is_external_snapshot":true})",
     WholeVm, "ok 0    mode0  ext 0 0  "},
    {"whole vm, origin as text refused", R"({"recovery_mode":0,"origin":"o"})", WholeVm,
     "false 0    mode0 ? - -7 -7 ? ?"},
    {"whole vm, mode as text refused", R"({"uuid":"vm","recovery_mode":"0"})", WholeVm,
     "false 0 vm   mode3 ? - -7 -7 ? ?"},

    // Mount and OS-mount recovery.
    {"mount recovery", R"({"ctl_code":7,"local_nfs_root_path":"/nfs","uuid":"vm","timestamp":"t",
        "new_vm_name":"n","task_id":6,"vswitch":"br1","power_on_flag":true})",
     MountRecovery, "ok /nfs vm t n 'br1' on"},
    {"mount recovery, no flag or switch", R"({"uuid":"vm"})", MountRecovery,
     "ok  vm   '' off"},
    {"os mount recovery", R"({"ctl_code":9,"local_nfs_root_path":"/nfs","uuid":"vm",
        "timestamp":"t","new_vm_name":"n","vswitch":"br1","task_id":6})",
     OsMountRecovery, "ok /nfs vm t n br1"},
    {"mount recovery ack", R"({"error_code":0,"new_vm_uuid":"u2"})", MountRecoveryAck, "ok 0 u2"},
    {"os mount recovery ack, same body", R"({"error_code":0,"new_vm_uuid":"u2"})",
     OsMountRecoveryAck, "ok 0 u2"},

    // LAN-free and agent address.
    {"wwn ack replaces the list", R"({"err_code":0,"wwns":[{"wwn":"a"},{"wwn":"b"},{}]})", WwnAck,
     "ok 0 [a,b,]"},
    {"wwn ack, null list", R"({"err_code":0,"wwns":null})", WwnAck, "ok 0 []"},
    {"wwn ack not json keeps the list", "]", WwnAck, "false -7 [old]"},
    {"wwn ack, object list refused", R"({"err_code":0,"wwns":{"a":{"wwn":"a"}}})", WwnAck,
     "false 0 []"},
    {"wwn ack, text element refused", R"({"err_code":0,"wwns":["a"]})", WwnAck, "false 0 []"},
    {"mount lun", R"({"ctl_code":18,"mount_dir":"/m","target":"50:0a","lun_num":3,"need_format":1})",
     MountLun, "ok /m 50:0a 3 format"},
    {"mount lun, format from 7", R"({"need_format":7})", MountLun, "ok   0 format"},
    {"mount lun, format from true", R"({"need_format":true})", MountLun, "ok   0 format"},
    {"mount lun, format from 0", R"({"need_format":0})", MountLun, "ok   0 -"},
    {"mount lun, format from false", R"({"need_format":false})", MountLun, "ok   0 -"},
    {"mount lun, format absent, no lun number", R"({"mount_dir":"/m"})", MountLun, "ok /m  0 -"},
    {"mount lun, format as text refused", R"({"need_format":"1"})", MountLun, "false   0 -"},
    {"unmount lun", R"({"ctl_code":19,"mount_dir":"/m"})", UnmountLun, "ok /m"},
    {"check lun", R"({"ctl_code":19,"mount_dir":"/m"})", CheckLun, "ok /m"},
    {"check lun, dir as array refused", R"({"mount_dir":["/m"]})", CheckLun, "false ?"},
    {"check lun ack", R"({"err_code":0,"mounted":1})", CheckLunAck, "ok 0 1"},
    {"lun backup point, any api type", R"({"ctl_code":22,"backup_dir":"/b","api_type":7})",
     LunBackupPoint, "ok /b 7"},
    {"lun backup point ack, size beyond 32 bits",
     R"({"error_code":0,"size":1099511627776,"backup_point":"/b/3"})", LunBackupPointAck,
     "ok 0 /b/3 1099511627776"},
    {"lun backup point ack, size beyond 64 bits refused",
     R"({"error_code":0,"size":9223372036854775808})", LunBackupPointAck, "false 0 ? -7"},
    {"delete lun backup point", R"({"ctl_code":23,"backup_point":"/b/3"})", DelLunBackupPoint,
     "ok /b/3"},
    {"agent ip ack", R"({"error_code":0,"agent_ip":"192.168.1.5"})", AgentIpAck,
     "ok 0 '192.168.1.5'"},
    {"agent ip ack, no address", R"({"error_code":0})", AgentIpAck, "ok 0 ''"},
};

TEST(D3ODivParse, EveryMessageReadsOrRefusesItsBody) {
  for (const ParseCase& c : kParseCases) {
    ZAVIvidado msg;
    // The push result is not checked, since the row with empty text is refused right here. The
    // Parse then has to fail too, which gives the expected "false -7".
    msg.pushMessage(c.json);
    EXPECT_EQ(c.describe(msg), c.expected) << c.name;
  }
}

// Both ends of the library agree: what a Format operation writes, its Parse
// twin reads back.
TEST(D3ODivParse, FormattedBodiesReadBack) {
  struct RoundTrip {
    const char* name;
    std::function<void(ZAVIvidado&)> format;
    Describe describe;
    const char* expected;
  } cases[] = {
      {"data record", [](ZAVIvidado& m) { m.FormatSendDataMsg(8589934592ULL, 2097152, 0); },
       SendData, "ok 8589934592 2097152 0"},
      {"download", [](ZAVIvidado& m) {
         // The largest 64-bit offset must come back digit for digit, which shows that neither side
         // passes it through a double.
         m.FormatDownloadDiskMsg("vm", "s", 4, "/l", "/f", true,
                                 Download(TRANS_DISK, "/d", 18446744073709551615ULL), {"vda"}, true);
       },
       DownloadDisk, "ok vm s 4 /l /f ext type2 full '/d' 18446744073709551615 [vda]"},
      {"download, disks only", [](ZAVIvidado& m) {
         // The path "/d" and offset 9 do not survive the trip: the writer omits them for GET_DISKS
         // and the reader does not look for them, so they come back as an empty path and 0.
         m.FormatDownloadDiskMsg("vm", "s", 0, "", "", false, Download(GET_DISKS, "/d", 9), {}, false);
       },
       DownloadDisk, "ok vm s 0   - type1 - '' 0 []"},
      {"chains", [](ZAVIvidado& m) {
         // The empty second chain is written as null and comes back as an empty chain, so the
         // positions in the list agree on both ends.
         m.FormatDownloadDiskAckMsg(0, {{Disk("/a", "qcow2", "1", "2", "/b")}, {}});
       },
       Chains, "ok 0 [(/a,qcow2,1,2,/b,0)][]"},
      {"whole vm, mount mode is refused by the agent", [](ZAVIvidado& m) {
         // A case where the two sides differ: the writer accepts MOUNT, but the reader stores mode
         // 2 and returns false. The "?" for the name and the -7 for the transport mode show where
         // it stopped.
         D3ODIV_RECOVERY_VMINFO info = Recovery(MOUNT, false, {"/p"});
         m.FormatWholeVMRecoveryMsg(1, "ip", info, 0, 0);
       },
       WholeVm, "false 1 vm-1 ip /p mode2 ? - -7 -7 ? ?"},
      {"mount lun", [](ZAVIvidado& m) { m.FormatMountLunMsg(Mount(true)); }, MountLun,
       "ok /mnt/lun 50:0a:09:81 3 format"},
      {"backup size ack", [](ZAVIvidado& m) { m.FormatGetBackupSizeAckMsg(0, 1ULL << 40, false, 3); },
       BackupSizeAck, "ok 0 1099511627776 - 3"},
  };
  for (const RoundTrip& c : cases) {
    // Two separate messages are used so that only the text passes between them; with one object,
    // values kept from formatting could hide a field that was never written.
    ZAVIvidado sender;
    c.format(sender);
    ZAVIvidado receiver;
    receiver.pushMessage(sender.getWriteMsg());
    EXPECT_EQ(c.describe(receiver), c.expected) << c.name;
  }
}

}  // namespace
