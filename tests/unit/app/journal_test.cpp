// The service journal: a record's line for each command, a never-programmed serial in words,
// reading a file whose lines are damaged or whose last line was cut short, an update's start
// joined with its end (or shown as interrupted, or running), the date range, each device's last
// update; and on the disk, the month files, a write after a cut line, each damaged line logged
// once.
#include "app/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>


namespace kelva {
namespace {

namespace fs = std::filesystem;

const std::string kUnset(10, '\xff');

JournalRecord device(const char* event, const char* time) {
  JournalRecord r;
  r.time = time;
  r.event = event;
  r.iface = "eth0";
  r.ipNet = "10.77.0.1/24";
  r.serial = "T1D0000202";
  r.ip = "10.77.0.20";
  return r;
}

TEST(JournalLine, EachCommandsRecord) {
  JournalRecord on = device("service-on", "2026-12-03T14:05:09+01:00");
  on.serviceIp = "10.77.0.3";
  on.from = "1.8.3";
  on.outcome = "success";
  JournalRecord start = device("update-start", "2026-12-03T14:05:10+01:00");
  start.id = "ab-1";
  start.serviceIp = "10.77.0.3";
  start.from = "1.8.3";
  start.to = "1.10.16";
  start.file = "Tovi_Frmw_1.10.16.hex";
  start.sha256 = std::string(64, 'e');
  JournalRecord end = device("update-end", "2026-12-03T14:06:00+01:00");
  end.id = "ab-1";
  end.outcome = "failed";
  end.failedStep = "switch";
  end.reason = "no prompt after \"con\"";
  end.switches = {{"10.77.0.20", "T2500G-10TS 1.0", "failed", "the line \"con\"", "no prompt"},
                  {"10.77.0.21", "T2500G-10TS 2.0", "left", "", ""},
                  {"10.77.0.22", "T2500G-10TS 1.0", "done", "", "", true}};
  end.resent = 3;
  JournalRecord addr = device("address", "2026-12-03T14:07:00+01:00");
  addr.serial = kUnset;
  addr.newIp = "10.77.0.99";
  addr.newMask = "255.255.255.0";
  addr.outcome = "success";
  const std::vector<std::pair<JournalRecord, std::string>> cases = {
      {on, R"({"Time":"2026-12-03T14:05:09+01:00","Event":"service-on","Iface":"eth0","IpNet":"10.77.0.1/24","Serial":"T1D0000202","Type":"T1","Ip":"10.77.0.20","ServiceIp":"10.77.0.3","From":"1.8.3","Outcome":"success"})"},
      {start, R"({"Time":"2026-12-03T14:05:10+01:00","Event":"update-start","Id":"ab-1","Iface":"eth0","IpNet":"10.77.0.1/24","Serial":"T1D0000202","Type":"T1","Ip":"10.77.0.20","ServiceIp":"10.77.0.3","From":"1.8.3","To":"1.10.16","File":"Tovi_Frmw_1.10.16.hex","Sha256":")" + std::string(64, 'e') + R"("})"},
      {end, R"({"Time":"2026-12-03T14:06:00+01:00","Event":"update-end","Id":"ab-1","Iface":"eth0","IpNet":"10.77.0.1/24","Serial":"T1D0000202","Type":"T1","Ip":"10.77.0.20","Outcome":"failed","FailedStep":"switch","Reason":"no prompt after \"con\"","Switches":[{"Ip":"10.77.0.20","Model":"T2500G-10TS 1.0","Result":"failed","Step":"the line \"con\"","Reason":"no prompt"},{"Ip":"10.77.0.21","Model":"T2500G-10TS 2.0","Result":"left"},{"Ip":"10.77.0.22","Model":"T2500G-10TS 1.0","Result":"done","SshAnswering":true}],"Resent":3})"},
      {addr, R"({"Time":"2026-12-03T14:07:00+01:00","Event":"address","Iface":"eth0","IpNet":"10.77.0.1/24","Serial":"not programmed","Type":"not programmed","Ip":"10.77.0.20","NewIp":"10.77.0.99","NewMask":"255.255.255.0","Outcome":"success"})"},
  };
  for (const auto& [r, line] : cases) EXPECT_EQ(journalLine(r), line + "\n");
  // A serial that is not UTF-8 (but was programmed) keeps its place, in U+FFFD.
  JournalRecord odd = device("service-off", "2026-12-03T14:08:00+01:00");
  odd.serial = "Z2\xff\xfe" "000001";
  EXPECT_NE(journalLine(odd).find("\"Serial\":\"Z2\xEF\xBF\xBD\xEF\xBF\xBD" "000001\",\"Type\":\"Z2\""), std::string::npos);
  EXPECT_EQ(journalFileName("2026-12-03T14:05:09+01:00"), "2026-12.jsonl");
}

TEST(JournalFile, DamagedLinesAreSkippedAlone) {
  const std::string good = R"({"Time":"2026-12-03T14:05:09+01:00","Event":"service-on"})";
  struct testCase {
    std::string bytes;
    std::size_t records;
    std::vector<std::pair<std::size_t, bool>> damaged;  // line, cut short
  };
  const std::vector<testCase> cases = {
      {good + "\n" + good + "\n", 2, {}},
      {good + "\n" + good.substr(0, 30), 1, {{2, true}}},     // power lost in the middle of a write
      {good + "\n" + good, 2, {}},                            // a whole last line without its line end
      {good + "\n{\"Time\":\n" + good + "\n", 2, {{2, false}}},
      {good + "\r\n\n" + good + "\n", 2, {}},                 // CRLF and an empty line
      {"[1]\n{\"Event\":\"x\"}\n" + good + "\n", 1, {{1, false}, {2, false}}},  // no records
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    const JournalFileRead r = readJournalFile(c.bytes);
    EXPECT_EQ(r.records.size(), c.records) << c.bytes;
    std::vector<std::pair<std::size_t, bool>> got;
    for (const auto& d : r.damagedLines) got.emplace_back(d.line, d.cutShort);
    EXPECT_EQ(got, c.damaged) << c.bytes;
  }
}

ojson rec(const std::string& json) { return ojson::parse(json); }

TEST(JournalEntries, AnUpdatesStartAndEndAreOneEntry) {
  const std::vector<ojson> records = {
      rec(R"({"Time":"2026-12-03T10:00:00+01:00","Event":"service-on","Serial":"T1A","Outcome":"success"})"),
      rec(R"({"Time":"2026-12-03T10:00:05+01:00","Event":"update-start","Id":"r-1","Serial":"T1A","From":"1.8.3","To":"1.10.16"})"),
      rec(R"({"Time":"2026-12-03T10:00:09+01:00","Event":"update-start","Id":"r-2","Serial":"Z2B","From":"1.8.0","To":"1.10.16"})"),
      rec(R"({"Time":"2026-12-03T10:01:00+01:00","Event":"update-end","Id":"r-1","Serial":"T1A","Outcome":"success","Resent":2})"),
      rec(R"({"Time":"2026-12-03T10:02:00+01:00","Event":"update-start","Id":"s-1","Serial":"W1C","From":"1.7.5","To":"1.10.16"})"),
      rec(R"({"Time":"2026-12-03T10:03:00+01:00","Event":"update-end","Id":"q-9","Serial":"W2D","Outcome":"failed","FailedStep":"transfer"})"),
      rec(R"({"Time":"2026-12-03T10:04:00+01:00","Event":"address","Serial":"T1A","NewIp":"10.77.0.9"})"),
      rec(R"({"Time":"2026-12-03T10:05:00+01:00","Event":"firmware-dance","Serial":"T1A"})"),
  };
  const ojson e = journalEntries(records, {"s-1"});
  ASSERT_EQ(e.size(), 6u) << e.dump();
  EXPECT_EQ(e[0]["Event"], "service-on");
  EXPECT_EQ(e[1], rec(R"({"Time":"2026-12-03T10:00:05+01:00","Event":"update","Id":"r-1","Serial":"T1A","From":"1.8.3","To":"1.10.16","Outcome":"success","Resent":2,"Ended":"2026-12-03T10:01:00+01:00"})"));
  EXPECT_EQ(e[2]["Outcome"], "interrupted") << "its end was never written";
  EXPECT_FALSE(e[2].contains("Ended"));
  EXPECT_EQ(e[3]["Outcome"], "running") << "still going on in this program";
  EXPECT_EQ(e[4]["Event"], "update") << "an end whose start is not there stands alone";
  EXPECT_EQ(e[4]["Ended"], "2026-12-03T10:03:00+01:00");
  EXPECT_EQ(e[5]["Event"], "address");
}

TEST(JournalEntries, DateRangeAndLastUpdates) {
  const ojson entries = ojson::parse(R"([
    {"Time":"2026-11-30T23:59:59+01:00","Event":"update","Serial":"T1A","To":"1.8.5","Outcome":"success","Ended":"2026-12-01T00:00:30+01:00"},
    {"Time":"2026-12-01T00:00:00+01:00","Event":"update","Serial":"Z2B","To":"1.10.16","Outcome":"success","Ended":"2026-12-01T00:01:00+01:00"},
    {"Time":"2026-12-02T09:00:00+01:00","Event":"update","Serial":"T1A","To":"1.10.16","Outcome":"success","Ended":"2026-12-02T09:01:00+01:00"},
    {"Time":"2026-12-03T09:00:00+01:00","Event":"update","Serial":"Z2B","To":"1.7.5","Outcome":"failed"},
    {"Time":"2026-12-03T10:00:00+01:00","Event":"update","Serial":"W1C","To":"1.7.5","Outcome":"interrupted"},
    {"Time":"2026-12-04T10:00:00+01:00","Event":"update","Serial":"not programmed","To":"1.10.16","Outcome":"success"},
    {"Time":"2026-12-31T10:00:00+01:00","Event":"service-on","Serial":"T1A"}
  ])");
  const std::vector<std::tuple<std::string, std::string, std::vector<int>>> ranges = {
      {"", "", {0, 1, 2, 3, 4, 5, 6}},
      {"2026-12-01", "2026-12-01", {1}},
      {"2026-12-02", "", {2, 3, 4, 5, 6}},
      {"", "2026-11-30", {0}},
      {"2026-12-05", "2026-12-30", {}},
  };
  for (const auto& [from, to, want] : ranges) {
    std::vector<int> got;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i)
      if (journalWithin(entries[i], from, to)) got.push_back(i);
    EXPECT_EQ(got, want) << from << " .. " << to;
  }
  // The last successful update of each device, in the order of those updates; an unprogrammed
  // serial names no one device.
  EXPECT_EQ(journalLastUpdates(entries), ojson::parse(R"([
    {"Serial":"Z2B","Time":"2026-12-01T00:01:00+01:00","To":"1.10.16"},
    {"Serial":"T1A","Time":"2026-12-02T09:01:00+01:00","To":"1.10.16"}
  ])"));
}

struct scratchDir {
  fs::path dir = fs::temp_directory_path() / ("kelva-journal-" + std::to_string(std::random_device{}()));
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string contentOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The log's lines in what the console got, without their time stamps.
std::vector<std::string> logged(const std::string& console) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < console.size();) {
    const std::size_t end = console.find('\n', at);
    out.push_back(console.substr(at + 20, end - at - 20));
    at = end == std::string::npos ? console.size() : end + 1;
  }
  return out;
}

TEST(JournalOnDisk, MonthFilesAWriteAfterACutLineAndOneLogLineEach) {
  scratchDir s;
  Journal j(s.dir / "journal");
  EXPECT_EQ(j.read("", "")["Entries"], ojson::array()) << "no folder yet";
  const std::string id = j.startUpdate();
  JournalRecord start = device("update-start", "2026-11-30T23:59:50+01:00");
  start.id = id;
  start.to = "1.10.16";
  ASSERT_EQ(j.write(start), "");
  EXPECT_EQ(j.read("", "")["Entries"][0]["Outcome"], "running");
  JournalRecord end = device("update-end", "2026-12-01T00:00:20+01:00");
  end.id = id;
  end.outcome = "success";
  ASSERT_EQ(j.write(end), "");
  EXPECT_TRUE(fs::exists(s.dir / "journal" / "2026-11.jsonl"));
  EXPECT_TRUE(fs::exists(s.dir / "journal" / "2026-12.jsonl"));

  // An update whose end never came, and power lost in the middle of the next line.
  const std::string other = j.startUpdate();
  JournalRecord lost = device("update-start", "2026-12-01T08:00:00+01:00");
  lost.id = other;
  ASSERT_EQ(j.write(lost), "");
  {
    std::ofstream f(s.dir / "journal" / "2026-12.jsonl", std::ios::binary | std::ios::app);
    f << R"({"Time":"2026-12-01T08:00:30+01:00","Event":"update-en)";
  }
  Journal after(s.dir / "journal");  // the program started again
  testing::internal::CaptureStderr();
  const ojson h = after.read("", "");
  ASSERT_EQ(h["Entries"].size(), 2u) << h.dump();
  EXPECT_EQ(h["Entries"][0]["Outcome"], "success");
  EXPECT_EQ(h["Entries"][0]["Ended"], "2026-12-01T00:00:20+01:00");
  EXPECT_EQ(h["Entries"][1]["Outcome"], "interrupted");
  EXPECT_EQ(h["LastUpdates"], ojson::parse(R"([{"Serial":"T1D0000202","Time":"2026-12-01T00:00:20+01:00","To":"1.10.16"}])"));
  after.read("", "");
  const std::string where = (s.dir / "journal" / "2026-12.jsonl").generic_string();
  EXPECT_EQ(logged(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"Journal: " + where + " line 3 was cut short (a write that did not end), skipped"});

  // The next record starts a line of its own; the cut one stays as it was, unread.
  JournalRecord off = device("service-off", "2026-12-01T08:05:00+01:00");
  ASSERT_EQ(after.write(off), "");
  const std::string text = contentOf(s.dir / "journal" / "2026-12.jsonl");
  EXPECT_NE(text.find("\"Event\":\"update-en\n{\"Time\":\"2026-12-01T08:05:00+01:00\""), std::string::npos) << text;
  testing::internal::CaptureStderr();
  const ojson h2 = after.read("", "");
  EXPECT_EQ(h2["Entries"].size(), 3u);
  EXPECT_EQ(logged(testing::internal::GetCapturedStderr()), std::vector<std::string>{}) << "that line was told of already";
  // A program started later tells of it again, as damaged now.
  Journal later(s.dir / "journal");
  testing::internal::CaptureStderr();
  later.read("", "");
  EXPECT_EQ(logged(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"Journal: " + where + " line 3 is damaged, skipped"});

  // The range: an update counts on the day it started.
  EXPECT_EQ(after.read("2026-12-01", "2026-12-01")["Entries"].size(), 2u);
  EXPECT_EQ(after.read("2026-11-01", "2026-11-30")["Entries"].size(), 1u);
}

TEST(JournalOnDisk, TheNewestEntriesOfALongRange) {
  scratchDir s;
  Journal j(s.dir);
  std::string lines;
  for (std::size_t i = 0; i < Journal::kMostEntries + 3; ++i)
    lines += R"({"Time":"2026-12-03T10:00:00+01:00","Event":"address","NewIp":"10.0.)" + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + "\"}\n";
  fs::create_directories(s.dir);
  std::ofstream(s.dir / "2026-12.jsonl", std::ios::binary) << lines;
  std::ofstream(s.dir / "notes.txt", std::ios::binary) << "not a month";
  const ojson h = j.read("", "");
  EXPECT_EQ(h["More"], 3);
  ASSERT_EQ(h["Entries"].size(), Journal::kMostEntries);
  EXPECT_EQ(h["Entries"][0]["NewIp"], "10.0.0.3");
}

// The commands' notes as the history reads them back: an update's start and end joined (nothing
// of the start lost, the switches as they went), an update still running until its end, a
// service mode whose switch stopped halfway a failure, an unset serial in words.
TEST(JournalRecords, TheCommandsNotesAsTheHistoryReadsThem) {
  scratchDir s;
  Journal j(s.dir / "journal");
  JournalRecords records(j);
  const FrmwDeviceNote dev{"kw-x", "10.77.0.1/24", "T1D0000202", "10.77.0.20", "10.77.0.3", "1.8.3"};
  records.serviceMode({dev, true, false, "switch 10.77.0.20 did not take the line \"exit\": no prompt"});
  const UpdateStartNote start{dev, "1.10.16", "Tovi_Frmw_1.10.16.hex", std::string(64, 'e')};
  const std::string id = records.updateStarted(start);
  EXPECT_EQ(j.read("", "")["Entries"][1]["Outcome"], "running");
  using r = switchOutcome::result;
  records.updateEnded(id, start,
                      {"switch", "switch 10.77.0.21, the line \"con\": no prompt",
                       {{r::done, "10.77.0.20", "", "", "", true}, {r::failed, "10.77.0.21", "", "the line \"con\"", "no prompt"},
                        {r::left, "10.77.0.22", "T2500G-10TS 2.0", "", "", false}, {r::noModel, "10.77.0.23", "", "", "", false}},
                       2});
  records.addressChanged({"kw-x", "10.77.0.1/24", kUnset, "10.77.0.50", "10.77.0.99", "255.255.255.0"});
  ojson entries = j.read("", "")["Entries"];
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  for (auto& e : entries) {
    EXPECT_EQ(e["Time"].get<std::string>().size(), 25u) << "local time with its offset: " << e["Time"];
    e.erase("Time");
    e.erase("Ended");
  }
  const std::string where = R"("Iface":"kw-x","IpNet":"10.77.0.1/24",)";
  const std::string t1 = where + R"("Serial":"T1D0000202","Type":"T1","Ip":"10.77.0.20","ServiceIp":"10.77.0.3",)";
  EXPECT_EQ(entries[0], ojson::parse("{\"Event\":\"service-on\"," + t1 +
                                     R"("From":"1.8.3","Outcome":"failed","FailedStep":"switch","Reason":"switch 10.77.0.20 did not take the line \"exit\": no prompt"})"));
  EXPECT_EQ(entries[1], ojson::parse("{\"Event\":\"update\",\"Id\":\"" + id + "\"," + t1 +
                                     R"("From":"1.8.3","To":"1.10.16","File":"Tovi_Frmw_1.10.16.hex","Sha256":")" + std::string(64, 'e') +
                                     R"(","Outcome":"failed","FailedStep":"switch","Reason":"switch 10.77.0.21, the line \"con\": no prompt",)"
                                     R"("Switches":[{"Ip":"10.77.0.20","Result":"done","SshAnswering":true},)"
                                     R"({"Ip":"10.77.0.21","Result":"failed","Step":"the line \"con\"","Reason":"no prompt"},)"
                                     R"({"Ip":"10.77.0.22","Model":"T2500G-10TS 2.0","Result":"left"},{"Ip":"10.77.0.23","Result":"no-model"}],"Resent":2})"));
  EXPECT_EQ(entries[2], ojson::parse("{\"Event\":\"address\"," + where +
                                     R"("Serial":"not programmed","Type":"not programmed","Ip":"10.77.0.50","NewIp":"10.77.0.99","NewMask":"255.255.255.0","Outcome":"success"})"));
}

}  // namespace
}  // namespace kelva
