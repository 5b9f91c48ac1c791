// A test-only server of bs.grpcnet.DataService on 127.0.0.1 with a port of its
// own, independent of the client code (it shares only the generated messages).
// Two modes:
//  - backed: serves all 17 calls on the local host's files through the local
//    file system (paths are used as sent), copy tasks numbered from 1;
//  - scripted: answers each scripted method with a canned reply and status,
//    a scripted read stream, or a write stream that it ends early; methods
//    without a script answer UNIMPLEMENTED. Either mode records every request.
#ifndef TESTS_SUPPORT_BS_GRPC_TEST_SERVER_H_
#define TESTS_SUPPORT_BS_GRPC_TEST_SERVER_H_

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bs_file_copy.h"
#include "bs_fs.h"
#include "bs_speed.h"
#include "grpcnet.grpc.pb.h"
#include "grpcnet.pb.h"

namespace zotest {

namespace gn = bs::grpcnet;

// Every handler notes its request in _calls, then splits on _mode: scripted calls answer from
// _canned, backed ones run on _fs. gRPC calls handlers on its own threads, so _mutex guards the
// call log, the scripts and the copy tasks. In backed mode a failed file operation still returns
// grpc::Status::OK; the failure travels in the error record of the response.
class GrpcTestServer final : public gn::DataService::Service {
 public:
  enum Mode { kBacked, kScripted };

  // One recorded call: the method name and every request message, serialized.
  struct Call {
    std::string method;
    std::vector<std::string> messages;
  };

  // Port 0 lets the system choose a free port, which BuildAndStart() stores in _port. The members
  // have their initial values before this body runs, so a call may arrive as soon as the server
  // starts.
  explicit GrpcTestServer(Mode mode) : _mode(mode) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    builder.RegisterService(this);
    _server = builder.BuildAndStart();
  }
  ~GrpcTestServer() override {
    // Shutdown() waits for running handlers, and these take _mutex themselves: locking before it
    // would deadlock.
    if (_server) _server->Shutdown();
    std::lock_guard<std::mutex> lock(_mutex);
    _copies.clear();  // each task stops and joins before the file system goes
  }

  // 0 when the server could not be started.
  int port() const { return _server ? _port : 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // Backed mode: what gFsInfo reports as the peer's os type.
  void SetOsType(const std::string& os) { _os_type = os; }

  // Scripted mode: a unary method answers with reply and status.
  void Script(const std::string& method, const google::protobuf::Message& reply,
              grpc::Status status = grpc::Status::OK) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The reply is kept as bytes, so one map holds every message type. A script is not used up by
    // a call; it answers until a later one for the same method replaces it.
    _canned[method] = Canned{reply.SerializeAsString(), status, {}, -1};
  }
  // gSeqRead sends these messages, then ends with status.
  void ScriptRead(const std::vector<gn::pSeqReadResp>& messages, grpc::Status status) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The status goes out after the last message, so a stream can deliver data and still end in a
    // failure.
    Canned c{"", status, {}, -1};
    for (const auto& m : messages) c.stream.push_back(m.SerializeAsString());
    _canned["gSeqRead"] = c;
  }
  // gSeqWrite / gRandWrite read at most read_limit messages (-1: all), then
  // answer reply and status.
  void ScriptWrite(const std::string& method, int read_limit, const gn::pCommonResp& reply,
                   grpc::Status status = grpc::Status::OK) {
    std::lock_guard<std::mutex> lock(_mutex);
    // With a read_limit of 2, a client that sends five messages gets its answer after the second.
    // With 0 nothing is read, and the call is recorded without messages.
    _canned[method] = Canned{reply.SerializeAsString(), status, {}, read_limit};
  }

  // Returns a copy, so a test can walk the list while handlers go on adding to it.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  // Requests of one method, serialized, in order of arrival.
  std::vector<Call> CallsOf(const std::string& method) {
    std::vector<Call> out;
    // Calls() takes _mutex, which is not recursive, so this method must not hold it.
    for (const Call& c : Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  // ---- the 17 handlers ----

  grpc::Status gFileSize(grpc::ServerContext*, const gn::pFileNameReq* req,
                         gn::pFileSizeReuslt* resp) override {
    Record("gFileSize", *req);
    if (_mode == kScripted) return Canned_("gFileSize", resp);
    int64_t size = 0;
    bs::BsStatus st = _fs.FileSize(req->fname(), size);
    // The size is set only on success; after a failure the response carries the error record
    // alone.
    if (!SetError(st, resp)) resp->set_file_size(size);
    return grpc::Status::OK;
  }
  grpc::Status gFileExist(grpc::ServerContext*, const gn::pFileNameReq* req,
                          gn::pFileIsExistResult* resp) override {
    Record("gFileExist", *req);
    if (_mode == kScripted) return Canned_("gFileExist", resp);
    resp->set_flag(_fs.FileExist(req->fname()) ? 1 : 0);
    return grpc::Status::OK;
  }
  grpc::Status gTruncate(grpc::ServerContext*, const gn::pTruncateReq* req,
                         gn::pCommonResp* resp) override {
    Record("gTruncate", *req);
    if (_mode == kScripted) return Canned_("gTruncate", resp);
    // On success SetError() leaves the response untouched, so a reply without an error record
    // means success.
    SetError(_fs.Truncate(req->fname(), req->offset()), resp);
    return grpc::Status::OK;
  }
  grpc::Status gSystem(grpc::ServerContext*, const gn::pSystemReq* req,
                       gn::pSystemResp* resp) override {
    Record("gSystem", *req);
    if (_mode == kScripted) return Canned_("gSystem", resp);
    std::string out;
    if (!SetError(_fs.System(req->shell(), out), resp)) resp->set_result(out);
    return grpc::Status::OK;
  }
  grpc::Status gMkDir(grpc::ServerContext*, const gn::pMkdirReq* req, gn::pCommonResp* resp) override {
    Record("gMkDir", *req);
    if (_mode == kScripted) return Canned_("gMkDir", resp);
    SetError(_fs.MkDir(req->fname(), req->flag() != 0), resp);
    return grpc::Status::OK;
  }
  grpc::Status gRmDir(grpc::ServerContext*, const gn::pRmDirReq* req, gn::pCommonResp* resp) override {
    Record("gRmDir", *req);
    if (_mode == kScripted) return Canned_("gRmDir", resp);
    SetError(_fs.RmDir(req->fname(), req->flag() != 0), resp);
    return grpc::Status::OK;
  }
  grpc::Status gGetChildren(grpc::ServerContext*, const gn::pFileNameReq* req,
                            gn::pDirChildren* resp) override {
    Record("gGetChildren", *req);
    if (_mode == kScripted) return Canned_("gGetChildren", resp);
    std::vector<bs::DirChild> children;
    if (!SetError(_fs.GetChildren(req->fname(), children), resp)) {
      for (const auto& c : children) {
        gn::pDirChild* entry = resp->add_children();
        entry->set_fname(c.fname);
        entry->set_mode(c.mode);
      }
    }
    return grpc::Status::OK;
  }
  grpc::Status gRename(grpc::ServerContext*, const gn::pRenameReq* req, gn::pCommonResp* resp) override {
    Record("gRename", *req);
    if (_mode == kScripted) return Canned_("gRename", resp);
    SetError(_fs.Rename(req->old_name(), req->new_name()), resp);
    return grpc::Status::OK;
  }
  grpc::Status gDeleteFile(grpc::ServerContext*, const gn::pFileNameReq* req,
                           gn::pCommonResp* resp) override {
    Record("gDeleteFile", *req);
    if (_mode == kScripted) return Canned_("gDeleteFile", resp);
    SetError(_fs.DelFile(req->fname()), resp);
    return grpc::Status::OK;
  }
  grpc::Status gSeqRead(grpc::ServerContext*, const gn::pIoFileInfo* req,
                        grpc::ServerWriter<gn::pSeqReadResp>* writer) override {
    Record("gSeqRead", *req);
    if (_mode == kScripted) {
      Canned c;
      // Find() copies the script out, so the stream is written without holding _mutex.
      if (!Find("gSeqRead", &c)) return Unimplemented();
      for (const std::string& bytes : c.stream) {
        gn::pSeqReadResp m;
        m.ParseFromString(bytes);
        writer->Write(m);
      }
      return c.status;
    }
    bs::FileSeqReader* raw = nullptr;
    bs::BsStatus st = _fs.MakeSeqReader(req->fname(), raw);
    // Takes ownership at once, so the reader is freed on every way out, also when opening failed
    // but left an object behind.
    std::unique_ptr<bs::FileSeqReader> reader(raw);
    // The status of the opening also controls the loop: after a failed open nothing is read and
    // the error goes out below as the only message.
    while (st.Ok()) {
      gn::pSeqReadResp m;
      std::string piece;
      st = reader->Read(piece);
      if (st.Ok()) {
        m.set_data(piece);
        writer->Write(m);
      }
    }
    // This code ends the stream without a further message. Any other failure is sent as one last
    // message: two good pieces and then an error make three messages, the third with an error
    // record and no data.
    if (st.ErrorCode() != 778899) {
      gn::pSeqReadResp m;
      SetError(st, &m);
      writer->Write(m);
    }
    return grpc::Status::OK;
  }
  grpc::Status gSeqWrite(grpc::ServerContext*, grpc::ServerReader<gn::pSeqWriterReq>* reader,
                         gn::pCommonResp* resp) override {
    return Writes<gn::pSeqWriterReq>("gSeqWrite", reader, resp);
  }
  grpc::Status gRandWrite(grpc::ServerContext*, grpc::ServerReader<gn::pRandWriteReq>* reader,
                          gn::pCommonResp* resp) override {
    return Writes<gn::pRandWriteReq>("gRandWrite", reader, resp);
  }
  grpc::Status gFileCopyStart(grpc::ServerContext*, const gn::pFileCopyReq* req,
                              gn::pFileCopyResp* resp) override {
    Record("gFileCopyStart", *req);
    if (_mode == kScripted) return Canned_("gFileCopyStart", resp);
    // Held from the start of the copy until the task is stored, so two starts at once cannot get
    // the same id or disturb the map.
    std::lock_guard<std::mutex> lock(_mutex);
    auto task = std::make_unique<CopyTask>(&_fs);
    bs::BsStatus st = task->copy.CpFile(req->url_src_fname(), req->url_dst_fname(), req->flag(), true);
    // A failed start uses up no id and its task is destroyed on return. The counter is raised
    // before use, so the first copy that starts gets 1.
    if (!SetError(st, resp)) {
      int id = ++_last_id;
      _copies[id] = std::move(task);
      resp->set_task_id(id);
    }
    return grpc::Status::OK;
  }
  grpc::Status gFileCopyQuery(grpc::ServerContext*, const gn::pFileCopyProgressReq* req,
                              gn::pFileCopyProgressResp* resp) override {
    Record("gFileCopyQuery", *req);
    if (_mode == kScripted) return Canned_("gFileCopyQuery", resp);
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _copies.find(req->task_id());
    // The id is echoed even when it is unknown: asking for 7 when only 1 and 2 exist gives task_id
    // 7 with error 11704.
    resp->set_task_id(req->task_id());
    if (it == _copies.end()) {
      SetError(bs::BsStatus(11704, "no copy %d", req->task_id()), resp);
      return grpc::Status::OK;
    }
    int64_t size = 0, speed = 0;
    if (!SetError(it->second->copy.QuerySpeed(size, speed), resp)) {
      resp->set_size(size);
      resp->set_speed(speed);
    }
    return grpc::Status::OK;
  }
  grpc::Status gFileCopyStop(grpc::ServerContext*, const gn::pFileCopyStopReq* req,
                             gn::pFileCopyStopResp* resp) override {
    Record("gFileCopyStop", *req);
    if (_mode == kScripted) return Canned_("gFileCopyStop", resp);
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _copies.find(req->task_id());
    if (it == _copies.end()) {
      SetError(bs::BsStatus(11704, "no copy %d", req->task_id()), resp);
    } else {
      // The stopped task stays in _copies, so later queries for its id still reach it instead of
      // answering 11704.
      SetError(it->second->copy.Stop(), resp);
    }
    return grpc::Status::OK;
  }
  grpc::Status gFileAttr(grpc::ServerContext*, const gn::pFileNameReq* req,
                         gn::pFileAttrResp* resp) override {
    Record("gFileAttr", *req);
    if (_mode == kScripted) return Canned_("gFileAttr", resp);
    bs::BsFileAttr a;
    if (!SetError(_fs.GetAttr(req->fname(), a), resp)) {
      resp->set_size(a.size);
      resp->set_blocks(a.blocks);
      resp->set_atime(a.atime);
      resp->set_mtime(a.mtime);
      resp->set_ctime(a.ctime);
      resp->set_blocksize(a.blocksize);
      resp->set_ino(a.ino);
      resp->set_mode(a.mode);
      resp->set_uid(a.uid);
      resp->set_gid(a.gid);
    }
    return grpc::Status::OK;
  }
  grpc::Status gFsInfo(grpc::ServerContext*, const gn::pFileNameReq* req,
                       gn::pFsInfoResp* resp) override {
    Record("gFsInfo", *req);
    if (_mode == kScripted) return Canned_("gFsInfo", resp);
    // The answer is fixed apart from the os type; the path in the request is recorded but not
    // looked at.
    resp->set_version("1.0");
    resp->set_os_type(_os_type);
    resp->set_scheme("local");
    return grpc::Status::OK;
  }

 private:
  // What one scripted method answers. Only gSeqRead uses stream, and only Writes() looks at
  // read_limit.
  struct Canned {
    std::string reply;
    grpc::Status status;
    std::vector<std::string> stream;
    int read_limit;
  };
  // A copy task of the backed mode with its own progress counter.
  struct CopyTask {
    // copy holds the address of calc, so calc is declared first and outlives it. For the same
    // reason a task must stay in place; _copies therefore holds pointers to tasks.
    explicit CopyTask(bs::BsFileSystem* fs) : calc(nullptr), copy(fs, fs) { copy.SetSpeedCalactor(&calc); }
    bs::BsSpeedCalactor calc;
    bs::BsFileCopy copy;
  };

  static grpc::Status Unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

  // Releases _mutex before the handler goes on, which the copy handlers need because they lock it
  // again.
  void Record(const std::string& method, const google::protobuf::Message& req) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(Call{method, {req.SerializeAsString()}});
  }
  bool Find(const std::string& method, Canned* out) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _canned.find(method);
    if (it == _canned.end()) return false;
    *out = it->second;
    return true;
  }
  // Rebuilds the scripted message in resp. The bytes carry no type, so the script must have been
  // made with the response type of this method.
  grpc::Status Canned_(const std::string& method, google::protobuf::Message* resp) {
    Canned c;
    if (!Find(method, &c)) return Unimplemented();
    resp->ParseFromString(c.reply);
    return c.status;
  }
  // True (and the error record set) when st is not success.
  template <typename Resp>
  static bool SetError(const bs::BsStatus& st, Resp* resp) {
    // The result lets a handler fill in its values only on success, as in if (!SetError(st,
    // resp)). It is a template because each response type has its own error field.
    if (st.Ok()) return false;
    resp->mutable_error()->set_err_code(st.ErrorCode());
    resp->mutable_error()->set_err_desc(st.ErrorDesc());
    return true;
  }

  // Shared body of the two write streams. Messages gather in a local Call that is stored once
  // reading ends, so a whole stream is a single entry in _calls.
  template <typename Req>
  grpc::Status Writes(const std::string& method, grpc::ServerReader<Req>* reader,
                      gn::pCommonResp* resp) {
    Call call{method, {}};
    Req msg;
    if (_mode == kScripted) {
      Canned c;
      bool scripted = Find(method, &c);
      // Without a script the limit is -1: the stream is read to its end and recorded before
      // UNIMPLEMENTED is returned.
      int limit = scripted ? c.read_limit : -1;
      // The limit is tested before Read(), so no message beyond it is taken from the stream.
      while ((limit < 0 || static_cast<int>(call.messages.size()) < limit) && reader->Read(&msg)) {
        call.messages.push_back(msg.SerializeAsString());
      }
      Keep(call);
      if (!scripted) return Unimplemented();
      resp->ParseFromString(c.reply);
      return c.status;
    }
    bs::BsStatus st = bs::BsStatusOk;
    std::unique_ptr<WriterBox> out;
    while (reader->Read(&msg)) {
      call.messages.push_back(msg.SerializeAsString());
      // After a failure the rest is still read and recorded but not written, so the client can
      // finish sending and then finds the first error in the reply.
      if (st.Failure()) continue;
      // The first message only opens the writer from its info; Put() starts with the second, so
      // data in the first is not written.
      if (!out) {
        out = std::make_unique<WriterBox>();
        st = Open(msg, out.get());
      } else {
        st = out->Put(msg);
      }
    }
    // Done() runs only if every step succeeded. An empty stream opened no writer and is answered
    // as success.
    if (st.Ok() && out) st = out->Done();
    Keep(call);
    SetError(st, resp);
    return grpc::Status::OK;
  }

  // The local writer behind one write stream of the backed mode.
  struct WriterBox {
    // Open() fills one of the two, chosen by the message type of the stream. Put() relies on that,
    // and Done() picks whichever is set.
    std::unique_ptr<bs::FileSeqWriter> seq;
    std::unique_ptr<bs::FileRandomWriter> rand;
    bs::BsStatus Put(const gn::pSeqWriterReq& m) { return seq->Write(m.data().data(), m.data().size()); }
    bs::BsStatus Put(const gn::pRandWriteReq& m) {
      return rand->Write(m.data().data(), m.data().size(), m.offset());
    }
    bs::BsStatus Done() { return seq ? seq->Done() : rand->Done(); }
  };
  bs::BsStatus Open(const gn::pSeqWriterReq& first, WriterBox* box) {
    bs::FileSeqWriter* w = nullptr;
    bs::BsStatus st = _fs.MakeSeqWriter(first.info().fname(), first.info().flag(), w);
    // Stored before the status is looked at, so the box owns the writer even if opening failed.
    box->seq.reset(w);
    return st;
  }
  bs::BsStatus Open(const gn::pRandWriteReq& first, WriterBox* box) {
    bs::FileRandomWriter* w = nullptr;
    bs::BsStatus st = _fs.MakeRandonWriter(first.info().fname(), first.info().flag(), w);
    box->rand.reset(w);
    return st;
  }
  // A write stream enters the log when its reading ends, so a unary call made meanwhile stands
  // before it.
  void Keep(const Call& call) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(call);
  }

  Mode _mode;
  // Declared before _copies, whose tasks point to it, so it is destroyed after them.
  bs::BsFileSystem _fs;
  std::string _os_type = "linux";
  std::mutex _mutex;
  std::vector<Call> _calls;
  std::map<std::string, Canned> _canned;
  std::map<int, std::unique_ptr<CopyTask>> _copies;
  int _last_id = 0;
  int _port = 0;
  // Null when the start failed, which port() reports as 0.
  std::unique_ptr<grpc::Server> _server;
};

// A loopback port on which nothing listens: connections are refused at once.
inline int RefusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  // The zeroed address asks for port 0, so bind() picks a free one and getsockname() tells which.
  // listen() is not called; if either call fails the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace zotest

#endif  // TESTS_SUPPORT_BS_GRPC_TEST_SERVER_H_
