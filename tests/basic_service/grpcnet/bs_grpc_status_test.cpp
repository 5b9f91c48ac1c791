// The reply-to-status rule: the error record wins, else a failed call is 11701.
#include <gtest/gtest.h>

#include "bs_grpc_file.h"

namespace {

namespace gn = bs::grpcnet;

TEST(CheckReturnValue, Table) {
  // What counts is whether the record is present, not whether its fields are set: none has no
  // record, while zero has one with code 0 and just a text.
  gn::pCommonResp none, enoent, zero, percent;
  enoent.mutable_error()->set_err_code(11002);
  enoent.mutable_error()->set_err_desc("no such file");
  zero.mutable_error()->set_err_desc("fine after all");
  percent.mutable_error()->set_err_code(1);
  // The percent signs must come back unchanged; used as a format, this text would ask for
  // arguments that do not exist.
  percent.mutable_error()->set_err_desc("100%s %d%n");
  const grpc::Status ok = grpc::Status::OK;
  const grpc::Status unimpl(grpc::StatusCode::UNIMPLEMENTED, "");
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "failed to connect");
  struct Case { const char* what; grpc::Status st; const gn::pCommonResp* resp; int code; std::string desc; };
  // The second and third rows pair a failed call with a record: the record decides, so code 0
  // gives success although the call was unavailable.
  const Case cases[] = {
      {"record, call ok", ok, &enoent, 11002, "no such file"},
      {"record, call failed", unavailable, &enoent, 11002, "no such file"},
      {"record with code 0", unavailable, &zero, 0, "fine after all"},
      {"peer text is no format", ok, &percent, 1, "100%s %d%n"},
      {"unimplemented", unimpl, &none, 11701, "grpc error(12): "},
      {"unavailable", unavailable, &none, 11701, "grpc error(14): failed to connect"},
      {"success", ok, &none, 0, ""},
  };
  for (const auto& c : cases) {
    bs::BsStatus s = bs::CheckReturnValue(c.st, c.resp);
    EXPECT_EQ(s.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(s.ErrorDesc(), c.desc) << c.what;
  }
  // The same rule applies to a reply of another message type.
  gn::pFileCopyProgressResp progress;
  progress.mutable_error()->set_err_code(778899);
  EXPECT_EQ(bs::CheckReturnValue(ok, &progress).ErrorCode(), 778899);
}

}  // namespace
