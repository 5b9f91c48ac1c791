// Connection and domain operations of R3IDizOreriInterface; see the header for the
// locking rule that every operation of the class follows.
#include "d3odiv_agent_interface.h"

#include <libvirt/virterror.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "bl_log_manager.h"
#include "bl_sanitizer.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

#if BL_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char kLibvirtUri[] = "qemu:///system";

// The operations log libvirt's failures themselves; libvirt's own default handler would
// print every error a second time on standard error.
void QuietLibvirtErrors(void* /*user_data*/, virErrorPtr /*error*/) {}

// A libvirtd that stops answering (frozen, or its host hung) would hold the call in
// progress, and with it libvirt_lock and every other request, for ever: a connection
// whose probes go unanswered this many times, this many seconds apart, is closed, and
// the call fails (after about 30 s). A daemon that is merely busy still answers them.
const int kKeepAliveIntervalSec = 5;
const unsigned kKeepAliveCount = 5;

// Runs fn(arg) on a detached thread with every signal blocked (they are the main
// thread's); false when no thread could be started.
bool StartQuietThread(void* (*fn)(void*), void* arg) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, fn, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) pthread_detach(thread);
  return started;
}

void* RunLibvirtEvents(void*) {
#if BL_ADDRESS_SANITIZER
  // Only libvirt's own code runs here (what it loses on close included): the leak
  // checker passes over what this thread allocates.
  __lsan_disable();
#endif
  for (;;) {
    if (virEventRunDefaultImpl() != 0) sleep(1);
  }
  return nullptr;
}

// libvirt probes its connections only while an event loop runs: one thread for the
// process, started before its first connection. False when none could be started:
// calls then have no time-out.
bool StartLibvirtEvents() {
  return virEventRegisterDefaultImpl() == 0 && StartQuietThread(RunLibvirtEvents, nullptr);
}

// Probes start only once a connection is open: an open that libvirtd (accepting, but
// frozen) leaves unanswered fails after this time. The open goes on by itself on its
// own thread, which closes what it gets; at most kMaxLateOpens such threads at once.
const int kOpenTimeLimitSec = 30;
const int kMaxLateOpens = 4;
std::atomic<int> late_opens{0};

struct PendingOpen {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool given_up = false;
  virConnectPtr conn = nullptr;
  std::string error;
};

typedef std::shared_ptr<PendingOpen> PendingOpenRef;

void* OpenConnection(void* arg) {
  std::unique_ptr<PendingOpenRef> owned(static_cast<PendingOpenRef*>(arg));
  PendingOpen& open = **owned;
  virConnectPtr conn = virConnectOpen(kLibvirtUri);
  const std::string error = conn != nullptr ? "" : D3ODivVirLastError();
  std::unique_lock<std::mutex> lock(open.mutex);
  if (open.given_up) {
    lock.unlock();
    if (conn != nullptr) D3ODivCloseConnection(conn);
    --late_opens;
    return nullptr;
  }
  open.conn = conn;
  open.error = error;
  open.done = true;
  open.answered.notify_one();
  return nullptr;
}

// The connection, or null with *error saying why.
virConnectPtr OpenWithinTimeLimit(std::string* error) {
  if (late_opens.load() >= kMaxLateOpens) {
    *error = "earlier connections to libvirtd are still unanswered";
    return nullptr;
  }
  PendingOpenRef open;
  PendingOpenRef* arg = nullptr;
  try {
    open = std::make_shared<PendingOpen>();
    arg = new PendingOpenRef(open);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return nullptr;
  }
  if (!StartQuietThread(OpenConnection, arg)) {
    delete arg;
    virConnectPtr conn = virConnectOpen(kLibvirtUri);
    if (conn == nullptr) *error = D3ODivVirLastError();
    return conn;
  }
  std::unique_lock<std::mutex> lock(open->mutex);
  if (!open->answered.wait_for(lock, std::chrono::seconds(kOpenTimeLimitSec),
                               [&] { return open->done; })) {
    open->given_up = true;
    ++late_opens;
    *error = "libvirtd did not answer within " + std::to_string(kOpenTimeLimitSec) + " s";
    return nullptr;
  }
  *error = open->error;
  return open->conn;
}

// Connections of requests that ended cleanly, kept for the requests to come, so that
// none opens its own on its road while one is ready: a request takes the one kept last
// (what it looked up is the freshest). At most this many are kept; each is probed as
// any other (a dead one is closed when found).
const size_t kIdleConnections = 2;
std::mutex idle_lock;
std::deque<virConnectPtr> idle_connections;

// What was looked up on each connection a request owns (kept idle with it), by
// connection: work asking on a shared reference of it finds it there too. The owner
// drops it before it closes the connection (its references would keep it open).
std::mutex handles_lock;
std::map<virConnectPtr, D3ODivLibvirtHandles> connection_handles;

// Domains, pools, and volumes, remembered per connection: past this many of one kind,
// all of that kind are forgotten.
const size_t kKnownVolumes = 256;

}  // namespace

std::mutex R3IDizOreriInterface::libvirt_lock;

std::string D3ODivVirLastError() {
  const char* message = virGetLastErrorMessage();
  return message != nullptr ? message : "no error";
}

void D3ODivCloseConnection(virConnectPtr conn) {
#if BL_ADDRESS_SANITIZER
  __lsan::ScopedDisabler lost_error_copy;
#endif
  virConnectClose(conn);
}

void D3ODivLibvirtHandles::Drop() {
  for (const auto& domain : domains) virDomainFree(domain.second);
  domains.clear();
  for (const auto& volume : volumes) virStorageVolFree(volume.second);
  volumes.clear();
  for (const auto& pool : pools) virStoragePoolFree(pool.second);
  pools.clear();
}

namespace {

void DropHandlesOf(virConnectPtr conn) {
  D3ODivLibvirtHandles dropped;
  {
    std::lock_guard<std::mutex> guard(handles_lock);
    const auto known = connection_handles.find(conn);
    if (known == connection_handles.end()) return;
    dropped = std::move(known->second);
    connection_handles.erase(known);
  }
  dropped.Drop();
}

}  // namespace

R3IDizOreriInterface::~R3IDizOreriInterface() {
  virConnectPtr conn;
  {
    std::lock_guard<std::mutex> use(_conn_lock);
    conn = _libvirt_client;
    _libvirt_client = nullptr;
  }
  if (conn == nullptr) return;
  // Work given up may still call on a shared reference: such a connection serves no
  // other request.
  _CloseOrKeep(conn, _reusable && !_released && _sharing.use_count() == 1);
}

namespace {

// The handle of that kind kept on conn under key (a reference of the caller's own), null
// when none is.
template <typename Handle>
Handle KnownHandle(virConnectPtr conn, std::map<std::string, Handle> D3ODivLibvirtHandles::*kind,
                   const std::string& key, int (*ref)(Handle)) {
  std::lock_guard<std::mutex> guard(handles_lock);
  const auto handles = connection_handles.find(conn);
  if (conn == nullptr || handles == connection_handles.end()) return nullptr;
  const std::map<std::string, Handle>& known = handles->second.*kind;
  const auto found = known.find(key);
  if (found == known.end() || ref(found->second) != 0) return nullptr;
  return found->second;
}

// Keeps found (a reference of its own) on conn under key in place of what was, null
// forgetting it; past kKnownVolumes of its kind, all of them are forgotten.
template <typename Handle>
void KeepHandle(virConnectPtr conn, std::map<std::string, Handle> D3ODivLibvirtHandles::*kind,
                const std::string& key, Handle found, int (*ref)(Handle),
                int (*release)(Handle)) {
  std::lock_guard<std::mutex> guard(handles_lock);
  const auto handles = connection_handles.find(conn);
  if (conn == nullptr || handles == connection_handles.end()) return;
  std::map<std::string, Handle>& known = handles->second.*kind;
  const auto was = known.find(key);
  if (was != known.end()) {
    release(was->second);
    known.erase(was);
  }
  if (found == nullptr || ref(found) != 0) return;
  if (known.size() >= kKnownVolumes) {
    for (const auto& handle : known) release(handle.second);
    known.clear();
  }
  known.emplace(key, found);
}

}  // namespace

virStorageVolPtr R3IDizOreriInterface::_KnownVolume(const std::string& pool_uuid,
                                                    const std::string& name) {
  return KnownHandle(_Conn(), &D3ODivLibvirtHandles::volumes, pool_uuid + "/" + name,
                     virStorageVolRef);
}

void R3IDizOreriInterface::_KnowVolume(const std::string& pool_uuid, const std::string& name,
                                       virStorageVolPtr found) {
  KeepHandle(_Conn(), &D3ODivLibvirtHandles::volumes, pool_uuid + "/" + name, found,
             virStorageVolRef, virStorageVolFree);
}

virDomainPtr R3IDizOreriInterface::_KnownDomain(const std::string& uuid) {
  return KnownHandle(_Conn(), &D3ODivLibvirtHandles::domains, uuid, virDomainRef);
}

void R3IDizOreriInterface::_KnowDomain(const std::string& uuid, virDomainPtr found) {
  KeepHandle(_Conn(), &D3ODivLibvirtHandles::domains, uuid, found, virDomainRef,
             virDomainFree);
}

virStoragePoolPtr R3IDizOreriInterface::_PoolHandle(const Use& conn,
                                                    const std::string& pool_uuid) {
  if (conn == nullptr) return nullptr;
  virStoragePoolPtr known =
      KnownHandle<virStoragePoolPtr>(conn, &D3ODivLibvirtHandles::pools, pool_uuid,
                                     virStoragePoolRef);
  if (known != nullptr) return known;
  virStoragePoolPtr pool = virStoragePoolLookupByUUIDString(conn, pool_uuid.c_str());
  if (pool == nullptr) return nullptr;
  // The caller's own reference; the keeper takes one of its own.
  KeepHandle<virStoragePoolPtr>(conn, &D3ODivLibvirtHandles::pools, pool_uuid, pool,
                                virStoragePoolRef, virStoragePoolFree);
  return pool;
}

void R3IDizOreriInterface::_CloseOrKeep(virConnectPtr conn, bool keep) {
  LibvirtCalls guard;
  if (keep && virConnectIsAlive(conn) == 1) {
    std::lock_guard<std::mutex> idle(idle_lock);
    if (idle_connections.size() < kIdleConnections) {
      idle_connections.push_back(conn);
      return;
    }
  }
  if (_reusable) DropHandlesOf(conn);
  D3ODivCloseConnection(conn);
}

R3IDizOreriInterface::Use::Use(R3IDizOreriInterface* intf) : _intf(intf) {
  std::lock_guard<std::mutex> use(intf->_conn_lock);
  _conn = intf->_libvirt_client;
  ++intf->_calls;
}

R3IDizOreriInterface::Use::~Use() {
  virConnectPtr closing = nullptr;
  {
    std::lock_guard<std::mutex> use(_intf->_conn_lock);
    if (--_intf->_calls == 0 && _intf->_released) {
      closing = _intf->_libvirt_client;
      _intf->_libvirt_client = nullptr;
    }
  }
  if (closing == nullptr) return;
  if (_intf->_reusable) DropHandlesOf(closing);
  // Handles the caller still holds keep what they need of it: libvirt counts them.
  D3ODivCloseConnection(closing);
}

void R3IDizOreriInterface::Release() {
  virConnectPtr closing = nullptr;
  {
    std::lock_guard<std::mutex> use(_conn_lock);
    _released = true;
    if (_calls == 0) {
      closing = _libvirt_client;
      _libvirt_client = nullptr;
    }
  }
  if (closing == nullptr) return;
  if (_reusable) DropHandlesOf(closing);
  D3ODivCloseConnection(closing);
}

int R3IDizOreriInterface::Init(bool log_failure) {
  static std::once_flag once;
  static bool events = false;
  std::call_once(once, [] {
    LibvirtCalls guard;
    virSetErrorFunc(nullptr, QuietLibvirtErrors);
    events = StartLibvirtEvents();
    if (!events) ZO_LOG(Warn, "no libvirt event loop: a libvirtd that hangs holds requests");
  });

  {
    LibvirtCalls guard;
    for (;;) {
      virConnectPtr idle;
      {
        std::lock_guard<std::mutex> take(idle_lock);
        if (idle_connections.empty()) break;
        idle = idle_connections.back();
        idle_connections.pop_back();
      }
      // Closed meanwhile by libvirtd (it stopped) or by its unanswered probes.
      if (virConnectIsAlive(idle) != 1) {
        DropHandlesOf(idle);
        D3ODivCloseConnection(idle);
        continue;
      }
      std::lock_guard<std::mutex> use(_conn_lock);
      _libvirt_client = idle;
      _reusable = true;
      return ZO_ERROR_SUCCESS;
    }
  }
  // The wait for the open holds no lock: a libvirtd that leaves it unanswered must not
  // hold every other request's libvirt calls (or their own opens) for its time limit.
  std::string error;
  virConnectPtr opened;
  {
    D3ODivOffStorage off;  // bounded by its own time limit
    opened = OpenWithinTimeLimit(&error);
  }
  if (opened != nullptr) {
    LibvirtCalls guard;
    if (events && virConnectSetKeepAlive(opened, kKeepAliveIntervalSec, kKeepAliveCount) < 0) {
      ZO_LOG(Warn, "libvirt keepalive not set: %s", D3ODivVirLastError().c_str());
    }
    {
      std::lock_guard<std::mutex> guard(handles_lock);
      connection_handles[opened];
    }
    std::lock_guard<std::mutex> use(_conn_lock);
    _libvirt_client = opened;
    _reusable = true;
    return ZO_ERROR_SUCCESS;
  }
  if (log_failure) {
    ZO_LOG(Error, "virConnectOpen connect host failed,err: %s", error.c_str());
  }
  return ZO_ERROR_CONNECT_TO_HOST_FAILED;
}

bool R3IDizOreriInterface::ConnectionLost() {
  LibvirtCalls guard;
  const Use conn = _Conn();
  return conn != nullptr && virConnectIsAlive(conn) == 0;
}

bool R3IDizOreriInterface::CreateVm(const std::string& vm_xml_string) {
  // libvirt could not even be sent a larger one: said in words, not as its encoding error.
  if (vm_xml_string.size() > D3ODIV_DEFINITION_MAX_BYTES) {
    ZO_LOG(Error, "domain definition to define holds %zu bytes: %s, refused",
           vm_xml_string.size(), D3ODivDefinitionOverBound().c_str());
    return false;
  }
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainDefineXML(_Conn(), vm_xml_string.c_str()));
  if (!domain) {
    ZO_LOG(Error, "virDomainDefineXML return failed,err: %s", D3ODivVirLastError().c_str());
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::GetDomainMetadata(
    const std::string& uri, std::vector<std::pair<std::string, std::string>>& found) {
  LibvirtCalls guard;
  std::vector<D3ODivVirDomain> domains;
  if (!_ListAllDomains(0, domains)) return false;
  for (const D3ODivVirDomain& domain : domains) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {0};
    if (virDomainGetUUIDString(domain.get(), uuid) != 0) continue;
    // Most domains have none: libvirt answers with an error, which is no failure here.
    D3ODivVirText element(virDomainGetMetadata(domain.get(), VIR_DOMAIN_METADATA_ELEMENT,
                                               uri.c_str(), VIR_DOMAIN_AFFECT_CONFIG));
    if (element) found.emplace_back(uuid, element.get());
  }
  return true;
}

bool R3IDizOreriInterface::ListDomainUuids(std::unordered_set<std::string>& uuids) {
  LibvirtCalls guard;
  std::vector<D3ODivVirDomain> domains;
  if (!_ListAllDomains(0, domains)) return false;
  for (const D3ODivVirDomain& domain : domains) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {0};
    if (virDomainGetUUIDString(domain.get(), uuid) == 0) uuids.insert(uuid);
  }
  return true;
}

bool R3IDizOreriInterface::_ListAllDomains(unsigned flags,
                                           std::vector<D3ODivVirDomain>& domains) {
  if (_Conn() == nullptr) return false;
  virDomainPtr* listed = nullptr;
  const int count = virConnectListAllDomains(_Conn(), &listed, flags);
  if (count < 0) {
    ZO_LOG(Warn, "virConnectListAllDomains failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  domains = D3ODivAdoptListed<D3ODivVirDomain>(listed, count);
  return true;
}

bool R3IDizOreriInterface::GetSecurityModel(std::string& model) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return false;
  virSecurityModel secmodel;
  if (virNodeGetSecurityModel(_Conn(), &secmodel) != 0) {
    ZO_LOG(Warn, "virNodeGetSecurityModel failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  model.assign(secmodel.model, strnlen(secmodel.model, sizeof(secmodel.model)));
  return true;
}

bool R3IDizOreriInterface::CheckSameName(std::string new_name) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByName(_Conn(), new_name.c_str()));
  if (!domain) {
    // No domain of that name is the ordinary answer for a free name, no error.
    virErrorPtr err = virGetLastError();
    if (err == nullptr || err->code != VIR_ERR_NO_DOMAIN) {
      ZO_LOG(Error, "lookup of domain name %s failed: %s", new_name.c_str(),
             D3ODivVirLastError().c_str());
    }
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::RebootVm(const std::string& vm_uuid) {
  LibvirtCalls guard;
  if (vm_uuid.empty()) {
    ZO_LOG(Error, "Get null pointer");
    return false;
  }
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  if (!domain) {
    ZO_LOG(Error, "virDomainLookupByUUIDString return error");
    return false;
  }
  int state = 0;
  int reason = 0;
  if (virDomainGetState(domain.get(), &state, &reason, 0) != 0) {
    ZO_LOG(Error, "virDomainGetState return error");
    return false;
  }
  if (state == VIR_DOMAIN_RUNNING) {
    virDomainDestroy(domain.get());
  }
  if (virDomainCreate(domain.get()) != 0) {
    // The caller says what a VM that does not start means for its request.
    ZO_LOG(Warn, "Create domain failed: %s\n", D3ODivVirLastError().c_str());
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::RunVm(const std::string& vm_uuid, const std::string& definition) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  int state = 0, reason = 0;
  if (!domain || virDomainGetState(domain.get(), &state, &reason, 0) != 0) {
    ZO_LOG(Error, "state of vm %s cannot be read: %s", vm_uuid.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  if (state == VIR_DOMAIN_RUNNING) return true;
  // A domain started from a text replaces the persistent one's definition for this run
  // only (libvirt keeps that one for the next start).
  const auto start = [&]() -> int {
    if (definition.empty()) return virDomainCreate(domain.get());
    D3ODivVirDomain started(virDomainCreateXML(_Conn(), definition.c_str(), 0));
    return started ? 0 : -1;
  };
  const int done = state == VIR_DOMAIN_PAUSED    ? virDomainResume(domain.get())
                   : state == VIR_DOMAIN_SHUTOFF ? start()
                                                 : 0;
  if (done != 0) {
    ZO_LOG(Warn, "vm %s (state %d) not run: %s", vm_uuid.c_str(), state,
           D3ODivVirLastError().c_str());
  }
  // Judged by its state, not by the call's answer: a start that libvirtd was still
  // running for another client ends running too.
  return virDomainGetState(domain.get(), &state, &reason, 0) == 0 && state == VIR_DOMAIN_RUNNING;
}

bool R3IDizOreriInterface::StopVm(const std::string& vm_uuid) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  if (!domain) {
    virErrorPtr err = virGetLastError();
    return err != nullptr && err->code == VIR_ERR_NO_DOMAIN;
  }
  if (virDomainIsActive(domain.get()) == 0) return true;
  if (virDomainDestroy(domain.get()) != 0) {
    ZO_LOG(Error, "stop vm %s failed: %s", vm_uuid.c_str(), D3ODivVirLastError().c_str());
  }
  // Judged by its state, not by the call's answer.
  return virDomainIsActive(domain.get()) == 0;
}

bool R3IDizOreriInterface::GetDomainUuid(const std::string& vm_uuid, std::string& canonical) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  char uuid[VIR_UUID_STRING_BUFLEN];
  if (!domain || virDomainGetUUIDString(domain.get(), uuid) != 0) {
    ZO_LOG(Error, "no domain of uuid %s: %s", vm_uuid.c_str(), D3ODivVirLastError().c_str());
    return false;
  }
  canonical = uuid;
  return true;
}

bool R3IDizOreriInterface::GetDefaultVmConfigXml(std::string& new_vm_xml) {
  LibvirtCalls guard;
  virDomainPtr* domains = nullptr;
  const int count = virConnectListAllDomains(
      _Conn(), &domains,
      VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_INACTIVE);
  const std::vector<D3ODivVirDomain> owned = D3ODivAdoptListed<D3ODivVirDomain>(domains, count);
  if (count < 0) {
    return false;
  }
  if (owned.empty()) {
    new_vm_xml.clear();
    return true;
  }
  // The first listed domain whose definition can still be read: a domain undefined
  // between the listing and the read must not make the template unavailable.
  for (const D3ODivVirDomain& domain : owned) {
    D3ODivVirText xml(virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_SECURE));
    if (xml) {
      new_vm_xml = xml.get();
      return true;
    }
  }
  return false;
}
