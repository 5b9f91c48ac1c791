// Where records live: one file per request in a directory that only the agent may write
// (made 0700), made unnamed and locked before it is linked in, so that a replay never
// meets a record that its request does not hold yet; each line appended and flushed
// before the step it names is taken. The lock, which the kernel drops with the process,
// tells a record left by a crash from one in use. Where unnamed files are missing (a
// network file system), a record is made under its own name and locked through it: a
// replay that meets it empty before the lock passes over it. A lock is only ever taken
// through the name a record keeps. Every descriptor returned is the caller's to close.
#ifndef SRC_D3ODIV_AGENT_OP_RECORD_STORAGE_H_
#define SRC_D3ODIV_AGENT_OP_RECORD_STORAGE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "d3odiv_agent_op_record_format.h"

// Made by the agent and writable by nobody else: a record or directory another user
// could have written names nothing the agent may act on.
bool D3ODivOnlyOursToWrite(const struct stat& st);

// The directory of path ("/" for a name at the top).
std::string D3ODivParentOf(const std::string& path);

// Flushes dir's names, so that one made or removed in it lasts.
void D3ODivSyncDir(const std::string& dir);

// length random lowercase letters and digits: a name nobody can make before the agent.
std::string D3ODivRandomName(size_t length);

// The record directory (and its parent where missing) made 0700; false when it is not
// a directory only the agent may write.
bool D3ODivMakeRecordDir(const std::string& dir);

// A new record file in dir, "<tag>.<random>", locked before any replay can meet it:
// its descriptor, with *path its name, or -1 with errno.
int D3ODivCreateRecordFile(const std::string& dir, const std::string& tag, std::string* path);

// Appends line to the record file at fd and flushes it.
bool D3ODivAppendRecordLine(int fd, const std::string& line);

// The steps of the record file at fd (path names it), when it is one of ours; false
// otherwise. A whole line that is no step is logged with its file and number.
bool D3ODivReadRecordFile(int fd, const std::string& path, std::vector<D3ODivRecordLine>* lines);

// The record file at fd is empty and new: its request may be about to lock it.
bool D3ODivRecordBeingMade(int fd);

// The record file at fd is one of ours, still named, and holds no byte: its request has
// not recorded a step yet (or was cut short before its first).
bool D3ODivRecordEmpty(int fd);

// Writes text as the whole file at path (0600): under a temporary name first, flushed,
// then renamed over path and the directory flushed, so that a reader meets the old file
// or the new one whole. False, with nothing left of the attempt, when it cannot.
bool D3ODivWriteFileWhole(const std::string& path, const std::string& text);
// The text of the regular file at path (not followed when a link) when it holds at most
// max bytes; false otherwise.
bool D3ODivReadFileWhole(const std::string& path, off_t max, std::string* text);

// Removes the record file at path for good.
void D3ODivRemoveRecordFile(const std::string& path);

// Opens the record directory dir: its descriptor, with *names the record files in it
// sorted (none when it is not the agent's own), or -1. Files a crash left before they
// were named are removed on the way once old and unlocked.
int D3ODivOpenRecordDir(const std::string& dir, std::vector<std::string>* names);

// Whether a record locked in dir refuses a second lock taken through its name (the
// start-up check: a file system whose locks hold nothing would let every replay take
// running requests' records); false with *why saying what is wrong.
bool D3ODivRecordLocksHold(const std::string& dir, std::string* why);

// The record file name of dir_fd opened (read and write) and locked: -1 when a running
// request holds it (or it is gone).
int D3ODivLockRecordFile(int dir_fd, const std::string& name);

#endif  // SRC_D3ODIV_AGENT_OP_RECORD_STORAGE_H_
