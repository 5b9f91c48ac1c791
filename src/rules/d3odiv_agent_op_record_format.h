// The stored form of a record: one line per step, "<kind> <hex field>[ <hex field>]...",
// the kind its letter (D3ODivRestoreJournal::Kind), each field hex so that any byte,
// a newline or a space included, fits.
#ifndef SRC_D3ODIV_AGENT_OP_RECORD_FORMAT_H_
#define SRC_D3ODIV_AGENT_OP_RECORD_FORMAT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "d3odiv_agent_op_restore_journal.h"

// One step as its record holds it.
struct D3ODivRecordLine {
  D3ODivRestoreJournal::Kind kind;
  std::vector<std::string> fields;
  // Field i; "" where the line holds fewer (a step refuses what it does not know).
  const std::string& at(size_t i) const;
};

// The line that stores a step, its newline included.
std::string D3ODivRecordLineText(D3ODivRestoreJournal::Kind kind,
                                 const std::vector<std::string>& fields);

// The steps of a record's text: whole lines only (a crash may cut the last one short);
// a line that is no step (a field that is not hex) is left out. A letter of no kind this
// agent knows is kept: the replay passes over it.
std::vector<D3ODivRecordLine> D3ODivParseRecordLines(const std::string& text);

#endif  // SRC_D3ODIV_AGENT_OP_RECORD_FORMAT_H_
