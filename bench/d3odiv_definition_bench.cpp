// CPU per MiB of reading a saved domain definition as a REBUILD (code 6) reads it: the
// definition rebuilt for the new VM, its restore mark taken out, the allow-list filter
// run, the disks' secrets read. Each shape fills a definition of nearly 4 MiB (the bound
// on a saved definition) with what a point could hold at its worst:
//
// - attributes: one element in <devices> with some 330 000 attributes;
// - namespaces: 110 000 namespace declarations on <domain>, each used in <metadata>;
// - elements: 250 000 small elements in <devices>;
// - cdroms, interfaces, marks: 190 000 CD-ROM drives (each removed for the new VM),
//   97 000 interfaces (each moved to the new VM's bridge) or 42 000 restore marks in
//   <metadata> (each taken out), the elements a REBUILD edits;
// - nesting: elements nested 65 000 deep (the most the reader indexes), then lone end
//   tags to the bound;
// - text: one text of nearly 4 MiB, entities in it.
//
// The nesting is refused as ill-formed, the others filtered. The host facts are fixed
// answers: what is timed is reading and filtering, no libvirt.
// Reports CPU seconds per MiB of definition (the goal: at most 2). ZO_BENCH_DEFINITION_KIB
// sets another size (a build whose cost grows faster than the size, at a fraction).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_recovery_xml.h"

namespace {

const size_t kBound = [] {
  const char* kib = getenv("ZO_BENCH_DEFINITION_KIB");
  return kib != nullptr && atoi(kib) > 0 ? static_cast<size_t>(atoi(kib)) << 10 : 4u << 20;
}();
const char kHead[] =
    "<domain type='kvm'><name>bench</name><uuid>9a1c3e7e-2f4b-4c1d-8e5a-0b6c7d8e9f10</uuid>"
    "<memory unit='KiB'>1048576</memory><os><type arch='x86_64'>hvm</type></os>";

class FixedHost : public D3ODivHostFacts {
 public:
  bool IsEmulator(const std::string&) override { return false; }
  bool IsFirmware(const std::string&, const std::string&, const std::string&,
                  const std::string&) override {
    return false;
  }
  bool IsPoolVolume(const std::string&) override { return false; }
  bool IsOtherDomainDisk(const std::string&, const std::string&) override { return true; }
  bool IsOtherDomainDiskForBoot(const std::string&, const std::string&) override { return true; }
  bool IsAllowedBootFile(const std::string&, std::string*) override { return false; }
  std::string DomainXml(const std::string&) override { return ""; }
  bool IsOtherDomainMac(const std::string&, const std::string&) override { return false; }
  bool IsOtherDomainSecret(const std::string&, const std::string&) override { return false; }
  std::string SecretVolume(const std::string&) override { return ""; }
  bool IsEncryptedImage(const std::string&) override { return false; }
  std::string FileIdentity(const std::string&) override { return ""; }
  std::string SteadyFileIdentity(const std::string&) override { return ""; }
  bool NothingAt(const std::string&) override { return false; }
};

// `open` + as many `unit(i)` as fit + `close`, inside the domain, within the bound.
template <typename Unit>
std::string Filled(const std::string& open, Unit unit, const std::string& close,
                   const std::string& tail = "</domain>") {
  std::string text = kHead + open;
  const size_t room = kBound - close.size() - tail.size() - 1;
  for (size_t i = 0;; ++i) {
    const std::string next = unit(i);
    if (text.size() + next.size() > room) break;
    text += next;
  }
  return text + close + tail;
}

std::string Attributes() {
  return Filled("<devices><watchdog model='i6300esb'",
                [](size_t i) { return " a" + std::to_string(i) + "='v'"; }, "/></devices>");
}

std::string Namespaces() {
  // The declarations go on <domain>, the names that use them into <metadata>.
  std::string decls = "<domain type='kvm'";
  std::string uses;
  for (size_t i = 0; decls.size() + uses.size() + 400 < kBound; ++i) {
    const std::string p = "p" + std::to_string(i);
    decls += " xmlns:" + p + "='u:" + std::to_string(i) + "'";
    uses += " " + p + ":a='1'";
  }
  const std::string head(kHead);
  return decls + head.substr(head.find('>')) + "<devices/><metadata><m" + uses +
         "/></metadata></domain>";
}

std::string Elements() {
  return Filled("<devices>", [](size_t) { return std::string("<x y='1'/>"); }, "</devices>");
}

std::string Cdroms() {
  return Filled("<devices>", [](size_t) { return std::string("<disk device='cdrom'/>"); },
                "</devices>");
}

std::string Interfaces() {
  return Filled("<devices>",
                [](size_t) { return std::string("<interface type='bridge'><mac/></interface>"); },
                "</devices>");
}

std::string Marks() {
  return Filled("<devices/><metadata>",
                [](size_t) {
                  return std::string("<zo:restore xmlns:zo='http://d3odiv.zo/xmlns/restore/1' "
                                     "token='0123456789abcdef0123456789abcdef'/>");
                },
                "</metadata>");
}

std::string Nesting() {
  std::string open;
  for (size_t i = 0; i < 65000 && i < kBound / 32; ++i) open += "<n>";
  return Filled("<devices/><metadata>" + open, [](size_t) { return std::string("</z>"); }, "",
                "</metadata></domain>");
}

std::string LongText() {
  return Filled("<devices/><description>", [](size_t) { return std::string("text &amp; more "); },
                "</description>");
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What a REBUILD does with the definition before libvirt sees it (the point's file first).
void Rebuild(benchmark::State& state, std::string (*make)()) {
  const std::string saved = make();
  char path[] = "/var/tmp/d3odiv_definition_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, saved.data(), saved.size()) != static_cast<ssize_t>(saved.size())) {
    state.SkipWithError("the definition file cannot be written");
    return;
  }
  close(fd);
  D3ODivNewVmXmlArgs args;
  args.pool_path = "/var/lib/libvirt/images";
  args.new_vm_uuid = "1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  args.new_vm_name = "bench-new";
  args.vswitch = "br0";
  double cpu = 0;
  bool refused = false;
  for (auto _ : state) {
    const double began = CpuSeconds();
    const std::string rebuilt = D3ODivRebuildNewDomainXml(path, {}, args);
    FixedHost host;
    D3ODivDefineArgs define{{}, true, "", "", args.new_vm_uuid};
    const std::string filtered =
        D3ODivFilterDomainXml(D3ODivWithoutRestoreToken(rebuilt), define, host, nullptr);
    const size_t secrets = D3ODivDiskSecrets(saved).size();
    benchmark::DoNotOptimize(filtered.size() + secrets);
    cpu += CpuSeconds() - began;
    refused = rebuilt.empty() || filtered.empty();
  }
  unlink(path);
  const double mib = static_cast<double>(saved.size()) / (1 << 20);
  state.counters["MiB"] = mib;
  state.counters["cpu_s_per_MiB"] = cpu / static_cast<double>(state.iterations()) / mib;
  // Ill-formed markup is refused, once read whole.
  state.counters["refused"] = refused ? 1 : 0;
}

}  // namespace

BENCHMARK_CAPTURE(Rebuild, attributes, Attributes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, namespaces, Namespaces)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, elements, Elements)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, cdroms, Cdroms)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, interfaces, Interfaces)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, marks, Marks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, nesting, Nesting)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(Rebuild, text, LongText)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
