/* A vendor library for the HBA API wrapper that stands in for Fibre Channel hardware
 * in the tests. The wrapper loads it through a test hba.conf; it reads the adapters,
 * ports and LUN mappings it reports from the text file named by ZO_FAKE_HBA_DATA,
 * re-read at every load:
 *
 *   adapter <name> <node wwn, 16 hex digits>
 *   port <port wwn> <port state>         a local port of the last adapter
 *   discovered <port wwn>                a remote port seen by the last port
 *   map <target port wwn> <os lun> <device> [<rescans>]
 *                                        a LUN of the last adapter, listed once the
 *                                        rescan stand-in has run <rescans> times
 *   delay <ms>                           every port query takes that long
 *
 * A device "-" is reported as an empty name. The rescan stand-in appends one line per
 * run to "<data file>.rescans". Everything is reported as one process-wide table, the
 * way a vendor library reports the host's adapters. */
#include <time.h>

#include <hbaapi.h>
#include <vendorhbaapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A data line that would exceed one of these limits matches no branch in read_data and so fails
   the whole load; a ninth adapter line, for example, is not silently dropped. */
#define MAX_ADAPTERS 8
#define MAX_PORTS 4
#define MAX_DISCOVERED 8
#define MAX_MAPS 64

struct fake_port {
  HBA_WWN wwn;
  HBA_UINT32 state;
  HBA_WWN discovered[MAX_DISCOVERED];
  int discovered_count;
};

/* One LUN mapping. It is hidden until the rescan count reaches after_rescans, so 0 lists it from
   the start. */
struct fake_map {
  HBA_WWN target;
  HBA_UINT32 lun;
  char device[256];
  int after_rescans;
};

/* Ports and maps keep the order of their lines in the data file, and a port's position here is the
   index callers query it by. */
struct fake_adapter {
  char name[256];
  HBA_WWN node;
  struct fake_port ports[MAX_PORTS];
  int port_count;
  struct fake_map maps[MAX_MAPS];
  int map_count;
};

/* The process-wide table behind the entry points. read_data fills it at load and the queries only
   read it; nothing here takes a lock, so loads and queries must not overlap. */
static struct fake_adapter adapters[MAX_ADAPTERS];
static int adapter_count;
static int delay_ms;
/* Gates the table: while it is 0, names, counts and handles resolve to nothing, even if adapters
   still holds entries from an earlier load. */
static int loaded;

/* Turns 16 hex digits into eight bytes, first pair first: 500A0981000000AB gives 0x50, 0x0A and so
   on up to 0xAB. The length check keeps text + 2 * i inside the string. On failure wwn may be
   partly written. */
static int parse_wwn(const char* text, HBA_WWN* wwn) {
  if (strlen(text) != 16) return 0;
  for (int i = 0; i < 8; ++i) {
    unsigned int byte;
    if (sscanf(text + 2 * i, "%2x", &byte) != 1) return 0;
    wwn->wwn[i] = (HBA_UINT8)byte;
  }
  return 1;
}

static int read_data(void) {
  const char* path = getenv("ZO_FAKE_HBA_DATA");
  /* Reset before the file is opened, so a load without a readable file leaves an empty table and
     not the adapters of the load before. */
  adapter_count = 0;
  delay_ms = 0;
  if (path == NULL) return 0;
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[1024];
  int ok = 1;
  /* The first line that cannot be used ends the loop and fails the load. */
  while (ok && fgets(line, sizeof(line), f) != NULL) {
    char kind[32], a[256], b[256], c[256];
    int d = 0;
    /* The field widths leave one byte for the terminator of each buffer. Fields are split at white
       space, so a name or device cannot contain blanks, and n tells the branches below how many
       fields were really there. */
    int n = sscanf(line, "%31s %255s %255s %255s %d", kind, a, b, c, &d);
    /* A blank line makes sscanf return EOF, which is negative, so it is skipped like a comment
       line. */
    if (n <= 0 || kind[0] == '#') continue;
    /* Later lines attach to the last adapter and its last port. Both are looked up again for each
       line, and a fresh adapter has no port yet, so a discovered line straight after it is an
       error and does not land on the previous adapter's port. */
    struct fake_adapter* ad = adapter_count > 0 ? &adapters[adapter_count - 1] : NULL;
    struct fake_port* port = ad && ad->port_count > 0 ? &ad->ports[ad->port_count - 1] : NULL;
    if (strcmp(kind, "adapter") == 0 && n >= 3 && adapter_count < MAX_ADAPTERS) {
      ad = &adapters[adapter_count++];
      /* The slot may still hold an adapter from an earlier load. Without clearing it, port_count
         and map_count would start at their old values and new lines would be added behind stale
         ones. */
      memset(ad, 0, sizeof(*ad));
      snprintf(ad->name, sizeof(ad->name), "%s", a);
      ok = parse_wwn(b, &ad->node);
    } else if (strcmp(kind, "port") == 0 && n >= 3 && ad && ad->port_count < MAX_PORTS) {
      port = &ad->ports[ad->port_count++];
      /* Clears discovered_count for the same reason; map slots need no clearing because each of
         their fields is assigned below. */
      memset(port, 0, sizeof(*port));
      ok = parse_wwn(a, &port->wwn);
      port->state = (HBA_UINT32)atoi(b);
    } else if (strcmp(kind, "discovered") == 0 && n >= 2 && port &&
               port->discovered_count < MAX_DISCOVERED) {
      ok = parse_wwn(a, &port->discovered[port->discovered_count++]);
    } else if (strcmp(kind, "map") == 0 && n >= 4 && ad && ad->map_count < MAX_MAPS) {
      struct fake_map* map = &ad->maps[ad->map_count++];
      ok = parse_wwn(a, &map->target);
      map->lun = (HBA_UINT32)atoi(b);
      /* sscanf cannot yield an empty field, so "-" has to stand for one. */
      snprintf(map->device, sizeof(map->device), "%s", strcmp(c, "-") == 0 ? "" : c);
      map->after_rescans = n >= 5 ? d : 0;
    } else if (strcmp(kind, "delay") == 0 && n >= 2) {
      delay_ms = atoi(a);
    } else {
      /* Reached by an unknown keyword, too few fields, a line without the adapter or port it
         belongs to, or a full table. */
      ok = 0;
    }
  }
  fclose(f);
  return ok;
}

/* Counts the newlines in the rescans file. It is read afresh on each call, so a rescan run by
   another process shows in the next mapping query without a reload. A missing file counts as no
   rescans. */
static int rescans(void) {
  const char* path = getenv("ZO_FAKE_HBA_DATA");
  if (path == NULL) return 0;
  char name[4096];
  snprintf(name, sizeof(name), "%s.rescans", path);
  FILE* f = fopen(name, "r");
  if (f == NULL) return 0;
  int count = 0, ch;
  while ((ch = fgetc(f)) != EOF) count += ch == '\n';
  fclose(f);
  return count;
}

/* Handles are table positions plus one, which keeps 0 free to mean no adapter. With two adapters,
   handle 2 is adapters[1] and handle 3 gives NULL. */
static struct fake_adapter* by_handle(HBA_HANDLE handle) {
  if (!loaded || handle == 0 || handle > (HBA_HANDLE)adapter_count) return NULL;
  return &adapters[handle - 1];
}

static HBA_UINT32 get_version(void) { return HBA_LIBVERSION; }

/* loaded is set only after the whole file has parsed. */
static HBA_STATUS load_library(void) {
  if (!read_data()) return HBA_STATUS_ERROR;
  loaded = 1;
  return HBA_STATUS_OK;
}

/* Dropping the flag is enough: the table stays in memory, but the lookups test loaded first and
   the next load starts again from zero. */
static HBA_STATUS free_library(void) {
  loaded = 0;
  return HBA_STATUS_OK;
}

static HBA_UINT32 number_of_adapters(void) { return loaded ? (HBA_UINT32)adapter_count : 0; }

/* The interface passes no buffer size, so the caller must provide room for up to 255 characters
   and the terminator. */
static HBA_STATUS adapter_name(HBA_UINT32 index, char* name) {
  if (!loaded || index >= (HBA_UINT32)adapter_count) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  strcpy(name, adapters[index].name);
  return HBA_STATUS_OK;
}

/* Returns position plus one, the form by_handle undoes. If two adapters share a name, the first
   one is opened. */
static HBA_HANDLE open_adapter(char* name) {
  for (int i = 0; loaded && i < adapter_count; ++i) {
    if (strcmp(adapters[i].name, name) == 0) return (HBA_HANDLE)(i + 1);
  }
  return HBA_HANDLE_INVALID;
}

/* A handle is a plain number that owns nothing, so there is nothing to release. */
static void close_adapter(HBA_HANDLE handle) { (void)handle; }

static HBA_STATUS adapter_attributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attrs) {
  struct fake_adapter* ad = by_handle(handle);
  if (ad == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  memset(attrs, 0, sizeof(*attrs));
  snprintf(attrs->Manufacturer, sizeof(attrs->Manufacturer), "zo-test");
  /* The precision bounds the copied name so that the prefix and name fit the field; host3 becomes
     fake-host3. */
  snprintf(attrs->Model, sizeof(attrs->Model), "fake-%.200s", ad->name);
  snprintf(attrs->DriverName, sizeof(attrs->DriverName), "zo_fake_hba");
  attrs->NodeWWN = ad->node;
  attrs->NumberOfPorts = (HBA_UINT32)ad->port_count;
  return HBA_STATUS_OK;
}

static void fill_port(HBA_PORTATTRIBUTES* attrs, HBA_WWN node, HBA_WWN wwn, HBA_UINT32 state,
                      HBA_UINT32 fcid, HBA_UINT32 discovered) {
  memset(attrs, 0, sizeof(*attrs));
  attrs->NodeWWN = node;
  attrs->PortWWN = wwn;
  attrs->PortFcId = fcid;
  attrs->PortType = HBA_PORTTYPE_NPORT;
  attrs->PortState = state;
  attrs->PortSpeed = HBA_PORTSPEED_10GBIT;
  attrs->PortMaxFrameSize = 2048;
  attrs->NumberofDiscoveredPorts = discovered;
}

static HBA_STATUS port_attributes(HBA_HANDLE handle, HBA_UINT32 index, HBA_PORTATTRIBUTES* attrs) {
  struct fake_adapter* ad = by_handle(handle);
  if (ad == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (index >= (HBA_UINT32)ad->port_count) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  /* The delay comes after the checks, so a refused query returns at once. usleep takes
     microseconds: a delay of 150 sleeps 150000. */
  if (delay_ms > 0) usleep((useconds_t)delay_ms * 1000);
  struct fake_port* port = &ad->ports[index];
  /* Adding the index gives each port of an adapter its own address: port 0 gets 0x010100 and port
     1 gets 0x010101. */
  fill_port(attrs, ad->node, port->wwn, port->state, 0x010100 + index,
            (HBA_UINT32)port->discovered_count);
  return HBA_STATUS_OK;
}

static HBA_STATUS discovered_port_attributes(HBA_HANDLE handle, HBA_UINT32 index,
                                             HBA_UINT32 remote, HBA_PORTATTRIBUTES* attrs) {
  struct fake_adapter* ad = by_handle(handle);
  if (ad == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (index >= (HBA_UINT32)ad->port_count) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  struct fake_port* port = &ad->ports[index];
  if (remote >= (HBA_UINT32)port->discovered_count) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  /* The data file gives a remote port only one WWN, so it serves as both node and port WWN. */
  fill_port(attrs, port->discovered[remote], port->discovered[remote], HBA_PORTSTATE_ONLINE,
            0x020200 + remote, 0);
  return HBA_STATUS_OK;
}

static HBA_STATUS port_statistics(HBA_HANDLE handle, HBA_UINT32 index, HBA_PORTSTATISTICS* stats) {
  struct fake_adapter* ad = by_handle(handle);
  if (ad == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (index >= (HBA_UINT32)ad->port_count) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  memset(stats, 0, sizeof(*stats));
  stats->SecondsSinceLastReset = 60;
  stats->InvalidCRCCount = 3;
  return HBA_STATUS_OK;
}

/* NumberOfEntries is the caller's room on entry and the number of listed LUNs on return. With room
   for 1 and two listed LUNs, one entry is written, the count comes back as 2 and the status is
   HBA_STATUS_ERROR_MORE_DATA, so the caller can retry with enough room. */
static HBA_STATUS target_mapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
  struct fake_adapter* ad = by_handle(handle);
  if (ad == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  /* Read once, so that all entries of one answer are judged by the same rescan count. */
  const int seen = rescans();
  HBA_UINT32 room = mapping->NumberOfEntries;
  HBA_UINT32 count = 0;
  for (int i = 0; i < ad->map_count; ++i) {
    struct fake_map* map = &ad->maps[i];
    if (seen < map->after_rescans) continue;
    if (count < room) {
      HBA_FCPSCSIENTRY* e = &mapping->entry[count];
      memset(e, 0, sizeof(*e));
      snprintf(e->ScsiId.OSDeviceName, sizeof(e->ScsiId.OSDeviceName), "%s", map->device);
      e->ScsiId.ScsiBusNumber = 0;
      /* The position in the full table, hidden maps included, so a LUN keeps its target number
         when others appear. */
      e->ScsiId.ScsiTargetNumber = (HBA_UINT32)i;
      e->ScsiId.ScsiOSLun = map->lun;
      e->FcpId.FcId = 0x020200;
      e->FcpId.NodeWWN = map->target;
      e->FcpId.PortWWN = map->target;
      /* Puts the LUN into the top 16 bits, the first addressing level: 3 becomes
         0x0003000000000000. */
      e->FcpId.FcpLun = (HBA_UINT64)map->lun << 48;
    }
    /* Counted even when there was no room to write the entry; this is how the caller learns the
       size it needs. */
    ++count;
  }
  mapping->NumberOfEntries = count;
  return count > room ? HBA_STATUS_ERROR_MORE_DATA : HBA_STATUS_OK;
}

static HBA_STATUS report_luns(HBA_HANDLE handle, HBA_WWN port, void* rsp, HBA_UINT32 rsp_size,
                              void* sense, HBA_UINT32 sense_size) {
  (void)port;
  (void)sense;
  (void)sense_size;
  if (by_handle(handle) == NULL) return HBA_STATUS_ERROR_INVALID_HANDLE;
  /* An all-zero answer has a list length of zero, which reads as no LUNs. */
  memset(rsp, 0, rsp_size);
  return HBA_STATUS_OK;
}

static HBA_UINT32 library_attributes(HBA_LIBRARYATTRIBUTES* attrs) {
  memset(attrs, 0, sizeof(*attrs));
  attrs->final = 1;
  snprintf(attrs->VName, sizeof(attrs->VName), "zo-test");
  snprintf(attrs->VVersion, sizeof(attrs->VVersion), "1");
  return HBA_LIBVERSION;
}

/* Fills the handlers both table versions share, so a new one added here reaches both
   registrations. */
static void fill_v1(HBA_ENTRYPOINTS* table) {
  table->GetVersionHandler = get_version;
  table->LoadLibraryHandler = load_library;
  table->FreeLibraryHandler = free_library;
  table->GetNumberOfAdaptersHandler = number_of_adapters;
  table->GetAdapterNameHandler = adapter_name;
  table->OpenAdapterHandler = open_adapter;
  table->CloseAdapterHandler = close_adapter;
  table->GetAdapterAttributesHandler = adapter_attributes;
  table->GetAdapterPortAttributesHandler = port_attributes;
  table->GetPortStatisticsHandler = port_statistics;
  table->GetDiscoveredPortAttributesHandler = discovered_port_attributes;
  table->GetFcpTargetMappingHandler = target_mapping;
  table->ReportLUNsHandler = report_luns;
}

HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* table) {
  /* Must come before fill_v1: it leaves the handlers this library does not provide as NULL. */
  memset(table, 0, sizeof(*table));
  fill_v1(table);
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_RegisterLibraryV2(HBA_ENTRYPOINTSV2* table) {
  memset(table, 0, sizeof(*table));
  /* The cast relies on the V2 table beginning with the same members in the same order as the first
     version. */
  fill_v1((HBA_ENTRYPOINTS*)table);
  table->GetVendorLibraryAttributesHandler = library_attributes;
  return HBA_STATUS_OK;
}
