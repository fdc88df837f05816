#pragma once
// The service journal: what was done to which device from this workstation, kept on the disk so
// that it outlives the program, the console and the page. One JSON object a line, one file a
// month ("journal/2026-12.jsonl" in the folder the program starts from), appended and flushed to
// the disk before the page is told the outcome; nothing in it is ever rewritten.
//
// A record holds the fields below and nothing else: no setting's value, nothing a page sent but
// what these fields say. An update writes two: its start, and its end with the outcome. Reading
// joins them; a start without its end is an update the program did not live to finish
// ("interrupted"), unless it is still running.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"
#include "frmw/records.h"
#include "platform/json.h"
#include "platform/pageconn.h"

namespace kelva {

// What the switch work did to one switch of a device.
struct JournalSwitch {
  std::string ip;
  std::string model;   // the hardware version found, when known
  // "done", "left" (another hardware version, left as it was), "no-model" (the serial has no
  // model letter to choose a script by) or "failed"
  std::string result;
  std::string step;    // failed: the step, in words
  std::string reason;  // failed: why
  bool sshAnswering = false;  // done, after an upgrade: its SSH server answered
};

// One record. Empty texts (and a `resent` of 0, no switches) are left out of the line.
struct JournalRecord {
  std::string time;   // local time with its offset (localTimeWithOffset); set on writing when empty
  std::string event;  // "service-on", "service-off", "update-start", "update-end", "address"
  std::string id;     // an update's start and end share it
  std::string iface;  // the interface and its network ("10.77.0.1/24") the command went out on
  std::string ipNet;
  std::string serial;  // raw bytes, as the device reported them
  std::string ip;      // the device's address
  std::string serviceIp;
  std::string from;  // firmware before
  std::string to;    // firmware after (an update: the image's version)
  std::string file;  // the image's file name
  std::string sha256;
  std::string outcome;  // "success" or "failed"
  std::string failedStep;
  std::string reason;
  std::vector<JournalSwitch> switches;
  int resent = 0;       // data blocks the transfer sent again
  std::string newIp;    // an address change: the new address and mask
  std::string newMask;
};

// ------------------------------------------------------------------ pure pieces

// A serial as records and reports show it: "not programmed" for one that was never programmed
// (ten bytes of value 255), else its bytes (invalid UTF-8 is written as U+FFFD).
std::string journalSerialText(std::string_view raw);
// Its type code: the first two bytes, or "not programmed".
std::string journalTypeText(std::string_view raw);

// The record as one line of its file: compact JSON and a line end.
std::string journalLine(const JournalRecord& r);

// The month file a record of `time` goes in ("2026-12.jsonl"), from the time's own date.
std::string journalFileName(std::string_view time);

// What one file holds: its records in order, and for each line that could not be read its
// number and whether it was the last line, cut short (no line end after it).
struct JournalFileRead {
  std::vector<ojson> records;
  struct damaged {
    std::size_t line;
    bool cutShort;
  };
  std::vector<damaged> damagedLines;
};
JournalFileRead readJournalFile(std::string_view bytes);

// The records of every file, oldest first, as the history shows them: one entry a command, an
// update's start and end joined into one entry ("Event" "update"; "Time" its start, "Ended" its
// end) and an update without its end given the "Outcome" "running" when its id is in `running`,
// else "interrupted". Each entry holds the members of its records.
ojson journalEntries(const std::vector<ojson>& records, const std::set<std::string>& running);

// Whether an entry's local date lies within [from, to] ("YYYY-MM-DD"; an empty bound is open).
bool journalWithin(const ojson& entry, std::string_view from, std::string_view to);

// Per device (by its serial; "not programmed" is no device), its last successful update:
// [{"Serial", "Time" (when it ended), "To"}], in the order of those updates.
ojson journalLastUpdates(const ojson& entries);

// ------------------------------------------------------------------ the journal on the disk

class Journal {
 public:
  // The most entries one answer carries: the newest of the range.
  static constexpr std::size_t kMostEntries = 5000;

  explicit Journal(std::filesystem::path folder);

  // Appends the record to its month's file and flushes it to the disk. Empty on success, else
  // why not; a failure is also logged.
  std::string write(JournalRecord r);

  // An id for an update about to start, marked as running until its end is written (or
  // `finished` says it is over without one).
  std::string startUpdate();
  void finished(const std::string& id);

  // The history between two local dates ("YYYY-MM-DD", either empty for no bound):
  // {"Entries": [...] oldest first, "LastUpdates": journalLastUpdates of every entry, "More": how
  // many older entries of the range were left out}. Each damaged line is logged once a run.
  ojson read(std::string_view from, std::string_view to);

 private:
  std::mutex mu_;
  std::filesystem::path folder_;
  std::set<std::string> running_;
  std::set<std::string> reported_;  // damaged lines logged: "file:line"
  std::string runTag_;
  unsigned long nextUpdate_ = 1;
};

// The program's journal: the folder "journal" in the folder the program starts from.
Journal& theJournal();

// The commands' outcomes (frmw/records.h, discovery.h) as records of `journal`. A record that
// cannot be written is logged, and the command goes on.
class JournalRecords : public FrmwRecords, public DeviceRecords {
 public:
  explicit JournalRecords(Journal& journal) : journal_(journal) {}
  void serviceMode(const ServiceModeNote& n) override;
  std::string updateStarted(const UpdateStartNote& n) override;
  void updateEnded(const std::string& id, const UpdateStartNote& start, const UpdateEndNote& n) override;
  void addressChanged(const AddressChangeNote& n) override;

 private:
  void write(JournalRecord r) noexcept;
  Journal& journal_;
};

// The records of the program's journal.
JournalRecords& theJournalRecords();

// The pure half: each note as the record it is written as (the time left to the writing).
JournalRecord serviceModeRecord(const ServiceModeNote& n);
JournalRecord updateStartRecord(const std::string& id, const UpdateStartNote& n);
JournalRecord updateEndRecord(const std::string& id, const UpdateStartNote& start, const UpdateEndNote& n);
JournalRecord addressRecord(const AddressChangeNote& n);

// "getJournal": the history between "From" and "To" of "Data" (texts "YYYY-MM-DD"; missing,
// empty or of another form: no bound), answered with "journal".
void GetJournal(const nlohmann::json& data, PageConn& conn);

}  // namespace kelva
