// The generated messages of grpcnet.proto: the registered descriptor, and
// wire bytes of the messages the client depends on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "grpcnet.grpc.pb.h"
#include "grpcnet.pb.h"

namespace {

namespace gn = bs::grpcnet;
using google::protobuf::DescriptorPool;

// Gives the bytes as two-digit hex with a space between them, and an empty string for no bytes.
// The unsigned loop variable keeps c >> 4 within 0 to 15 for bytes from 80 up.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Messages and methods are looked up by index, so the order of declaration is checked along with
// the names. Adding, removing or moving one in the schema means updating the numbers here.
TEST(GrpcnetSchema, RegisteredUnderItsBareNameWithItsDescriptor) {
  const google::protobuf::FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("grpcnet.proto");
  ASSERT_NE(file, nullptr);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // The serialized size reacts to small edits, such as a longer field name, that the counts and
  // names below would not show.
  EXPECT_EQ(proto.SerializeAsString().size(), 2849u);
  EXPECT_EQ(file->package(), "bs.grpcnet");
  ASSERT_EQ(file->message_type_count(), 25);
  EXPECT_EQ(file->message_type(0)->full_name(), "bs.grpcnet.pErrorInfo");
  EXPECT_EQ(file->message_type(3)->full_name(), "bs.grpcnet.pFileSizeReuslt");
  EXPECT_EQ(file->message_type(24)->full_name(), "bs.grpcnet.pFsInfoResp");
  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "bs.grpcnet.DataService");
  ASSERT_EQ(service->method_count(), 17);
  EXPECT_EQ(service->method(0)->name(), "gFileSize");
  // Streaming direction decides which kind of client call is generated: reading streams from the
  // server, the two writes stream from the client.
  EXPECT_TRUE(service->method(9)->server_streaming());   // gSeqRead
  EXPECT_TRUE(service->method(10)->client_streaming());  // gSeqWrite
  EXPECT_TRUE(service->method(11)->client_streaming());  // gRandWrite
  EXPECT_EQ(service->method(16)->name(), "gFsInfo");
}

TEST(GrpcnetSchema, WireBytes) {
  gn::pMkdirReq mkdir_one, mkdir_zero;
  mkdir_one.set_fname("/a");
  mkdir_one.set_flag(1);
  mkdir_zero.set_fname("/a");
  gn::pCommonResp bare_error, full_error;
  // Calling mutable_error() is enough to make the record present, even with each field at its
  // default. That is why the bare record costs two bytes, 0a 00, and an untouched message costs
  // none.
  bare_error.mutable_error();
  full_error.mutable_error()->set_err_code(5);
  full_error.mutable_error()->set_err_desc("x");
  gn::pFileAttrResp attr_error, attr_uid;
  attr_error.mutable_error();
  // A negative varint is extended to 64 bits, so -1 takes ten bytes after the tag 48 (field 9):
  // nine times ff, then 01.
  attr_uid.set_uid(-1);
  gn::pFsInfoResp info_error;
  info_error.mutable_error();
  gn::pSeqWriterReq first_empty, first;
  first_empty.mutable_info();
  first.mutable_info()->set_fname("/a");
  first.mutable_info()->set_flag(3);
  gn::pRandWriteReq rand_write;
  rand_write.set_data("abc", 3);
  rand_write.set_offset(5);
  gn::pFileCopyProgressResp progress;
  // 1048576 is 2^20, or 64 times 2^14. In groups of seven bits that is 0, 0 and 40 hex; the first
  // two carry the continuation bit, which gives 80 80 40.
  progress.set_size(1048576);

  struct Case { const char* what; std::string bytes; std::string hex; };
  // The tag holds the field number times 8 plus the wire type. The error record has a different
  // number in different replies: 0a is field 1, 2a is field 5, and 5a is field 11.
  const Case cases[] = {
      {"mkdir with flag 1", mkdir_one.SerializeAsString(), "0a 02 2f 61 10 01"},
      {"mkdir with flag 0", mkdir_zero.SerializeAsString(), "0a 02 2f 61"},
      {"exist flag 0", gn::pFileIsExistResult().SerializeAsString(), ""},
      {"empty file name", gn::pFileNameReq().SerializeAsString(), ""},
      {"empty listing", gn::pDirChildren().SerializeAsString(), ""},
      {"error set to defaults", bare_error.SerializeAsString(), "0a 00"},
      {"error 5 x", full_error.SerializeAsString(), "0a 05 08 05 12 01 78"},
      {"attr error defaults", attr_error.SerializeAsString(), "5a 00"},
      {"fs info error defaults", info_error.SerializeAsString(), "2a 00"},
      {"uid -1", attr_uid.SerializeAsString(), "48 ff ff ff ff ff ff ff ff ff 01"},
      {"first write message, empty info", first_empty.SerializeAsString(), "0a 00"},
      {"first write message", first.SerializeAsString(), "0a 06 0a 02 2f 61 10 03"},
      {"random write", rand_write.SerializeAsString(), "12 03 61 62 63 18 05"},
      {"progress size only", progress.SerializeAsString(), "18 80 80 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

TEST(GrpcnetSchema, ParsingRules) {
  gn::pCommonResp resp;
  // The length is passed because the data contains a zero byte. A record of length 0 must read
  // back as present with code 0, since the client goes by presence.
  ASSERT_TRUE(resp.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_TRUE(resp.has_error());
  EXPECT_EQ(resp.error().err_code(), 0);

  // "b" is added before "a" to show that a listing keeps the sender's order and is not sorted.
  gn::pDirChildren list;
  list.add_children()->set_fname("b");
  list.add_children()->set_fname("a");
  gn::pDirChildren back;
  ASSERT_TRUE(back.ParseFromString(list.SerializeAsString()));
  ASSERT_EQ(back.children_size(), 2);
  EXPECT_EQ(back.children(0).fname(), "b");
  EXPECT_EQ(back.children(1).fname(), "a");

  // An undeclared field number is skipped; the declared ones read as sent.
  gn::pFileSizeReuslt size;
  // 08 07 is field 1 with value 7; 78 01 is field 15, which the message does not declare.
  ASSERT_TRUE(size.ParseFromString(std::string("\x08\x07\x78\x01", 4)));
  EXPECT_EQ(size.file_size(), 7);

  // A string field must be valid UTF-8; a bytes field takes anything.
  gn::pRenameReq bad;
  // Field 2 holds the two bytes ff fe, which are not UTF-8, so the whole parse fails. The same two
  // bytes pass in the system reply below, where the field is of type bytes and can hold any
  // command output.
  ASSERT_TRUE(bad.ParseFromString(std::string("\x12\x02\xff\xfe", 4)) == false);
  gn::pSystemResp any;
  ASSERT_TRUE(any.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));
  EXPECT_EQ(any.result(), std::string("\xff\xfe", 2));
}

TEST(GrpcnetService, MethodPathsAndDefaultHandlers) {
  EXPECT_STREQ(gn::DataService::service_full_name(), "bs.grpcnet.DataService");
  const google::protobuf::ServiceDescriptor* service =
      DescriptorPool::generated_pool()->FindServiceByName("bs.grpcnet.DataService");
  ASSERT_NE(service, nullptr);
  // The order here is the order of declaration, since each name is compared with the method at the
  // same index. A call's path is made of the service name and the method name, so a renamed method
  // would no longer reach a peer that uses the old name.
  const char* names[] = {"gFileSize", "gFileExist", "gTruncate", "gSystem", "gMkDir", "gRmDir",
                         "gGetChildren", "gRename", "gDeleteFile", "gSeqRead", "gSeqWrite",
                         "gRandWrite", "gFileCopyStart", "gFileCopyQuery", "gFileCopyStop",
                         "gFileAttr", "gFsInfo"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(service->method(i)->name(), names[i]);
  // The handler is called directly, with no server. The null context is fine because the default
  // handler ignores its arguments and returns UNIMPLEMENTED with an empty text, which a client
  // sees for a method that was not overridden.
  gn::DataService::Service base;
  gn::pFileNameReq req;
  gn::pFsInfoResp resp;
  grpc::Status st = base.gFsInfo(nullptr, &req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "");
}

}  // namespace
