// What a restore (codes 6, 7, 9) has made so far, written into its scratch directory as
// it goes, so that the agent can undo an interrupted one at its next start: the volumes
// it created, the NVRAM copy it made, the files it moved, and the domain whose
// definition marks the restore as complete.
//
// The journal is one file, RESTORE_JOURNAL_NAME, in the request's scratch directory
// below the recovery temp path: one record per line, "<kind> <hex path>[ <hex path>]"
// (up to three hex fields), each appended and flushed to the disk before the step it
// records is taken (a volume
// right after libvirt made it, as only then is its path known).
#ifndef SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_
#define SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_

#include <string>
#include <vector>

class R3IDizOreriInterface;

#define RESTORE_JOURNAL_NAME "restore.journal"
// The definition a restore over the original VM gives it, kept beside the journal.
#define RESTORE_DEFINITION_NAME "restored_domain.xml"
// Appended to a volume's name while it is filled beside the one it replaces.
#define D3ODIV_STAGED_SUFFIX ".zo-rcv"

class D3ODivRestoreJournal {
 public:
  enum Kind : char {
    kDomain = 'D',       // the UUID of the domain the restore defines at its end
    kVolume = 'V',       // a volume this request created, at libvirt's path
    kCreatedFile = 'N',  // an NVRAM copy made for the new domain
    kRoot = 'R',         // the export root that every move stays within
    kMove = 'M',         // a file moved from the first path to the second
    kRebase = 'B',       // an image about to be rebased: path[, old backing format, name]
    kStaged = 'S',       // a complete staged volume and the place it takes
    kReplacing = 'U',    // the VM of that UUID is being replaced by the staged volumes
  };

  D3ODivRestoreJournal() = default;
  ~D3ODivRestoreJournal();
  D3ODivRestoreJournal(const D3ODivRestoreJournal&) = delete;
  D3ODivRestoreJournal& operator=(const D3ODivRestoreJournal&) = delete;

  // Starts the journal of one request in its scratch directory dir (made for it); false
  // when the file cannot be made there.
  bool Begin(const std::string& dir);
  // Starts the journal in a scratch directory of its own, made new below temp with a
  // name starting with tag; Done() removes that directory again.
  bool BeginIn(const std::string& temp, const std::string& tag);
  // Appends and flushes one record; true at once while no journal is open (nothing to
  // undo is recorded outside a restore).
  bool Record(Kind kind, const std::string& path, const std::string& second = "");
  bool Record(Kind kind, const std::vector<std::string>& fields);
  // Writes the definition beside the journal and flushes it; false when it cannot.
  bool SaveDefinition(const std::string& xml);
  // The restore has ended, done or undone by itself: the journal goes (and with it every
  // claim on what it recorded).
  void Done();
  // The restore can neither be finished nor undone now (its old VM is gone and its
  // staged volumes are the only copy of the data): the journal and its scratch
  // directory stay for start-up to finish. Done() is then a no-op.
  void Keep();
  bool Kept() const { return _kept; }

 private:
  int _fd = -1;
  bool _kept = false;
  std::string _path;
  std::string _own_dir;
};

// True for pool types whose volumes are files of the pool's directory.
bool D3ODivPoolTypeIsFiles(const std::string& pool_type);

// Moves the staged volume to final (the same directory, the same name without the
// staging suffix), never over an existing file unless that is still a pool volume (the
// replaced VM's old disk), and refreshes the pool.
bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path);

// At start-up: for every journal in a directory right below temp, undoes what that
// request left (its recorded volumes, NVRAM copy and moves, unless its domain is
// defined, which means it finished), removes its scratch directory and logs one line.
// A restore over the original VM interrupted after the VM went is finished instead:
// its staged volumes take their places and the saved definition is defined.
// Returns the number of requests cleaned.
int D3ODivFinishInterruptedRestores(R3IDizOreriInterface& intf, const std::string& temp);

#endif  // SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_
