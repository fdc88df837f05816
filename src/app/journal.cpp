#include "app/journal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <system_error>

#include "platform/files.h"
#include "platform/localtime.h"
#include "platform/log.h"
#include "platform/pagemsg.h"

namespace kelva {

namespace {

constexpr const char* kNotProgrammed = "not programmed";

bool neverProgrammed(std::string_view raw) {
  return raw.size() == 10 && std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) == 255; });
}

void put(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// "YYYY-MM-DD" and nothing else.
bool isDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// A month file's name: "YYYY-MM.jsonl".
bool isMonthFile(const std::string& name) {
  if (name.size() != 13 || name.compare(7, 6, ".jsonl") != 0 || name[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6})
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

std::string textOf(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string journalSerialText(std::string_view raw) {
  return neverProgrammed(raw) ? kNotProgrammed : std::string(raw);
}

std::string journalTypeText(std::string_view raw) {
  return neverProgrammed(raw) ? kNotProgrammed : std::string(raw.substr(0, 2));
}

std::string journalLine(const JournalRecord& r) {
  ojson j;
  put(j, "Time", r.time);
  put(j, "Event", r.event);
  put(j, "Id", r.id);
  put(j, "Iface", r.iface);
  put(j, "IpNet", r.ipNet);
  if (!r.serial.empty()) {
    j["Serial"] = journalSerialText(r.serial);
    j["Type"] = journalTypeText(r.serial);
  }
  put(j, "Ip", r.ip);
  put(j, "ServiceIp", r.serviceIp);
  put(j, "From", r.from);
  put(j, "To", r.to);
  put(j, "File", r.file);
  put(j, "Sha256", r.sha256);
  put(j, "NewIp", r.newIp);
  put(j, "NewMask", r.newMask);
  put(j, "Outcome", r.outcome);
  put(j, "FailedStep", r.failedStep);
  put(j, "Reason", r.reason);
  if (!r.switches.empty()) {
    ojson list = ojson::array();
    for (const auto& s : r.switches) {
      ojson o;
      put(o, "Ip", s.ip);
      put(o, "Model", s.model);
      put(o, "Result", s.result);
      put(o, "Step", s.step);
      put(o, "Reason", s.reason);
      if (s.sshAnswering) o["SshAnswering"] = true;
      list.push_back(std::move(o));
    }
    j["Switches"] = std::move(list);
  }
  if (r.resent > 0) j["Resent"] = r.resent;
  return dumpCompact(j) + "\n";
}

std::string journalFileName(std::string_view time) { return std::string(time.substr(0, 7)) + ".jsonl"; }

JournalFileRead readJournalFile(std::string_view bytes) {
  JournalFileRead out;
  std::size_t lineNo = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    const bool cut = end == std::string_view::npos;
    std::string_view line = bytes.substr(at, cut ? std::string_view::npos : end - at);
    at = cut ? bytes.size() : end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    try {
      ojson j = ojson::parse(line);
      if (!j.is_object() || !j.contains("Time") || !j["Time"].is_string() || !j.contains("Event") ||
          !j["Event"].is_string())
        throw std::runtime_error("not a record");
      out.records.push_back(std::move(j));
    } catch (const std::exception&) {
      out.damagedLines.push_back({lineNo, cut});
    }
  }
  return out;
}

ojson journalEntries(const std::vector<ojson>& records, const std::set<std::string>& running) {
  ojson entries = ojson::array();
  std::map<std::string, std::size_t> updateAt;  // an update's id -> its entry
  auto merge = [](ojson& into, const ojson& from) {
    for (auto it = from.begin(); it != from.end(); ++it)
      if (it.key() != "Time" && it.key() != "Event") into[it.key()] = it.value();
  };
  for (const ojson& r : records) {
    const std::string event = textOf(r, "Event");
    const std::string id = textOf(r, "Id");
    if (event == "update-start" || event == "update-end") {
      auto known = id.empty() ? updateAt.end() : updateAt.find(id);
      if (known == updateAt.end()) {
        ojson e;
        e["Time"] = r["Time"];
        e["Event"] = "update";
        merge(e, r);
        if (!id.empty()) updateAt[id] = entries.size();
        if (event == "update-end") e["Ended"] = r["Time"];
        entries.push_back(std::move(e));
        continue;
      }
      ojson& e = entries[known->second];
      merge(e, r);
      if (event == "update-end") e["Ended"] = r["Time"];
      continue;
    }
    if (event == "service-on" || event == "service-off" || event == "address") entries.push_back(r);
    // Anything else is no command this program writes: passed over.
  }
  for (auto& e : entries)
    if (e["Event"] == "update" && !e.contains("Ended"))
      e["Outcome"] = running.count(textOf(e, "Id")) ? "running" : "interrupted";
  return entries;
}

bool journalWithin(const ojson& entry, std::string_view from, std::string_view to) {
  const std::string time = textOf(entry, "Time");
  const std::string_view date = std::string_view(time).substr(0, 10);
  if (!from.empty() && date < from) return false;
  if (!to.empty() && date > to) return false;
  return true;
}

ojson journalLastUpdates(const ojson& entries) {
  std::vector<std::string> order;
  std::map<std::string, ojson> last;
  for (const auto& e : entries) {
    if (e["Event"] != "update" || textOf(e, "Outcome") != "success") continue;
    const std::string serial = textOf(e, "Serial");
    if (serial.empty() || serial == kNotProgrammed) continue;
    ojson u;
    u["Serial"] = serial;
    u["Time"] = e.contains("Ended") ? e["Ended"] : e["Time"];
    u["To"] = textOf(e, "To");
    if (last.count(serial)) order.erase(std::find(order.begin(), order.end(), serial));
    order.push_back(serial);
    last[serial] = std::move(u);
  }
  ojson out = ojson::array();
  for (const auto& s : order) out.push_back(last[s]);
  return out;
}

// ------------------------------------------------------------------ on the disk

Journal::Journal(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) runTag_.push_back(digits[rd() & 15]);
}

std::string Journal::write(JournalRecord r) {
  if (r.time.empty()) r.time = localTimeWithOffset(std::chrono::system_clock::now());
  const std::string line = journalLine(r);
  const std::filesystem::path file = folder_ / journalFileName(r.time);
  std::lock_guard lock(mu_);
  std::string err = appendLineDurably(file, line);
  if (!err.empty()) {
    logLine("Journal: " + file.generic_string() + " not written: " + err);
    return err;
  }
  if (r.event == "update-end") running_.erase(r.id);
  return "";
}

std::string Journal::startUpdate() {
  std::lock_guard lock(mu_);
  std::string id = runTag_ + "-" + std::to_string(nextUpdate_++);
  running_.insert(id);
  return id;
}

void Journal::finished(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

ojson Journal::read(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto u8 = it->path().filename().u8string();
    std::string name(u8.begin(), u8.end());
    if (isMonthFile(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<ojson> records;
  for (const auto& name : names) {
    const std::filesystem::path file = folder_ / name;
    std::string bytes, err;
    if (!readWholeFile(file, bytes, err)) {
      logLine("Journal: " + file.generic_string() + " cannot be read: " + err);
      continue;
    }
    JournalFileRead got = readJournalFile(bytes);
    for (const auto& d : got.damagedLines) {
      if (!reported_.insert(name + ":" + std::to_string(d.line)).second) continue;
      logLine("Journal: " + file.generic_string() + " line " + std::to_string(d.line) +
              (d.cutShort ? " was cut short (a write that did not end), skipped" : " is damaged, skipped"));
    }
    std::move(got.records.begin(), got.records.end(), std::back_inserter(records));
  }
  const ojson all = journalEntries(records, running_);
  ojson shown = ojson::array();
  for (const auto& e : all)
    if (journalWithin(e, from, to)) shown.push_back(e);
  std::size_t more = 0;
  if (shown.size() > kMostEntries) {
    more = shown.size() - kMostEntries;
    shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(more));
  }
  ojson out;
  out["Entries"] = std::move(shown);
  out["LastUpdates"] = journalLastUpdates(all);
  out["More"] = more;
  return out;
}

// ------------------------------------------------------------------ the commands' records

namespace {

JournalRecord deviceRecord(const char* event, const FrmwDeviceNote& d) {
  JournalRecord r;
  r.event = event;
  r.iface = d.iface;
  r.ipNet = d.ipNet;
  r.serial = d.serial;
  r.ip = d.ip;
  r.serviceIp = d.serviceIp;
  return r;
}

const char* switchResult(switchOutcome::result r) {
  switch (r) {
    case switchOutcome::result::done: return "done";
    case switchOutcome::result::left: return "left";
    case switchOutcome::result::noModel: return "no-model";
    case switchOutcome::result::failed: return "failed";
  }
  return "failed";
}

}  // namespace

JournalRecord serviceModeRecord(const ServiceModeNote& n) {
  JournalRecord r = deviceRecord(n.on ? "service-on" : "service-off", n.device);
  r.from = n.device.version;
  r.outcome = n.complete ? "success" : "failed";
  if (!n.complete) {
    r.failedStep = "switch";
    r.reason = n.reason;
  }
  return r;
}

JournalRecord updateStartRecord(const std::string& id, const UpdateStartNote& n) {
  JournalRecord r = deviceRecord("update-start", n.device);
  r.id = id;
  r.from = n.device.version;
  r.to = n.to;
  r.file = n.file;
  r.sha256 = n.sha256;
  return r;
}

JournalRecord updateEndRecord(const std::string& id, const UpdateStartNote& start, const UpdateEndNote& n) {
  JournalRecord r = deviceRecord("update-end", start.device);
  r.id = id;
  r.outcome = n.failedStep.empty() ? "success" : "failed";
  r.failedStep = n.failedStep;
  r.reason = n.reason;
  for (const auto& o : n.switches) r.switches.push_back({o.ip, o.model, switchResult(o.r), o.step, o.reason, o.sshAnswering});
  r.resent = n.resent;
  return r;
}

JournalRecord addressRecord(const AddressChangeNote& n) {
  JournalRecord r;
  r.event = "address";
  r.iface = n.iface;
  r.ipNet = n.ipNet;
  r.serial = n.serial;
  r.ip = n.ip;
  r.newIp = n.newIp;
  r.newMask = n.newMask;
  r.outcome = "success";
  return r;
}

void JournalRecords::write(JournalRecord r) noexcept {
  try {
    journal_.write(std::move(r));
  } catch (const std::exception& e) {
    logLine(std::string("Journal: a record not written: ") + e.what());
  }
}

void JournalRecords::serviceMode(const ServiceModeNote& n) { write(serviceModeRecord(n)); }

std::string JournalRecords::updateStarted(const UpdateStartNote& n) {
  std::string id = journal_.startUpdate();
  write(updateStartRecord(id, n));
  return id;
}

void JournalRecords::updateEnded(const std::string& id, const UpdateStartNote& start, const UpdateEndNote& n) {
  write(updateEndRecord(id, start, n));
  journal_.finished(id);  // over, whether or not its end could be written
}

void JournalRecords::addressChanged(const AddressChangeNote& n) { write(addressRecord(n)); }

JournalRecords& theJournalRecords() {
  static JournalRecords* r = new JournalRecords(theJournal());
  return *r;
}

Journal& theJournal() {
  // Never destroyed: a command may still write while the process ends.
  static Journal* j = new Journal("journal");
  return *j;
}

void GetJournal(const nlohmann::json& data, PageConn& conn) {
  auto bound = [&](const char* key) {
    const std::string* t = textMember(data, key);
    return t && isDate(*t) ? *t : std::string();
  };
  conn.write(toPage::journal(theJournal().read(bound("From"), bound("To"))));
}

}  // namespace kelva
