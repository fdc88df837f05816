// The firmware commands with "Data" the page never sends: members of every JSON type. What may
// leave a command is a nlohmann::json::exception (the session then ends) and nothing else;
// commands whose members are of the wrong type are ignored or logged.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../loopkit.h"
#include "discovery/discovery.h"
#include "frmw/frmw.h"
#include "platform/co.h"

namespace kelva {
namespace {

const std::vector<nlohmann::json>& oddValues() {
  static const std::vector<nlohmann::json> v = {
      nullptr, 0, -7, 1e300, true, "", "text", nlohmann::json::array(), nlohmann::json::array({"on", 1}),
      nlohmann::json::object(), {{"Type", "Z2"}}, nlohmann::json::binary({1, 2, 3}),
  };
  return v;
}

struct Page {
  std::vector<std::string> sent;
  PageConn conn{[this](const std::string& m) { sent.push_back(m); }, "test"};
  FrmwPage state;
};

enum class Outcome { returned, sessionFault, other };

// The command named by the payload's "Cmd", given its "Data" as the page's decoder hands it
// over (an object; {} for anything else).
Outcome run(Frmw& f, Discovery& d, Page& p, const nlohmann::json& payload) {
  const std::string cmd = payload.at("Cmd");
  const auto it = payload.find("Data");
  const nlohmann::json data = it != payload.end() && it->is_object() ? *it : nlohmann::json::object();
  FrmwReport report;
  const Discovery::CommandLock held = d.lockCommands();
  try {
    if (cmd == "getFrmwFiles")
      f.GetFrmwFiles(data, p.conn, p.state, report);
    else if (cmd == "ServiceMode")
      loopkit::run(f.ServiceMode(data, p.conn, d, held, p.state, report));
    else
      loopkit::run(f.FrmwUpdate(data, p.conn, d, held, p.state, report));
    return Outcome::returned;
  } catch (const nlohmann::json::exception&) {
    return Outcome::sessionFault;
  } catch (...) {
    return Outcome::other;
  }
}

TEST(FrmwCommands, ListingWithDataOfEveryType) {
  Frmw f;
  Discovery d;
  Page p;
  size_t want = 0;
  for (const auto& v : oddValues()) {
    for (const nlohmann::json& data : {v, nlohmann::json{{"Type", v}}}) {
      EXPECT_EQ(run(f, d, p, {{"Cmd", "getFrmwFiles"}, {"Data", data}}), Outcome::returned) << data.dump();
      ASSERT_EQ(p.sent.size(), ++want) << data.dump();
      const auto reply = nlohmann::json::parse(p.sent.back());
      EXPECT_EQ(reply["Cmd"], "FrmwFiles");
      EXPECT_TRUE(reply["Data"].is_object());
    }
  }
  // Only a text "Type" lists anything ({"Type":"Z2"} as "Data" itself, for one).
  EXPECT_EQ(nlohmann::json::parse(p.sent.at(20))["Data"].size(), 2u);
}

TEST(FrmwCommands, ServiceModeWithoutItsTexts) {
  Frmw f;
  Discovery d;  // nothing selected, and nothing may be sent anywhere
  Page p;
  std::vector<nlohmann::json> payloads;
  for (const auto& v : oddValues()) {
    payloads.push_back({{"Cmd", "ServiceMode"}, {"Data", v}});
    if (!v.is_string()) {
      payloads.push_back({{"Cmd", "ServiceMode"}, {"Data", {{"Serial", v}, {"On", "on"}}}});
      payloads.push_back({{"Cmd", "ServiceMode"}, {"Data", {{"Serial", "Z2A0000001"}, {"On", v}}}});
    }
  }
  testing::internal::CaptureStderr();
  for (const auto& payload : payloads) EXPECT_EQ(run(f, d, p, payload), Outcome::returned) << payload.dump();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), payloads.size()) << log;
  EXPECT_EQ(log.find("ServiceMode: the request lacks the texts \"Serial\" and \"On\"\n"), 20u);
  EXPECT_TRUE(p.sent.empty());
}

// An update asked for by a page that put no device in service mode, or naming another service
// address than its own, goes nowhere: one line, and a last message that says so.
TEST(FrmwCommands, UpdateOnlyForThePagesOwnDevice) {
  Frmw f;
  Discovery d;  // nothing selected: a datagram sent anyway would fail loudly
  Page p;
  const nlohmann::json update = {{"Cmd", "frmwUpdate"}, {"Data", {{"Ip", "10.0.0.9"}, {"File", "Tovi_Frmw_1.8.3.hex"}, {"FileVer", "1.8.3"}}}};
  const std::string refused = R"({"Cmd":"FrmwUpdate","Progress":0,"Final":true,"Failed":"service"})";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(f, d, p, update), Outcome::returned);
  // Another page's device: this page's state is its own.
  p.state = FrmwPage{"T1A0000001", "10.0.0.20", "1.8.3", "T1", "10.0.0.5", true, true, {}};
  EXPECT_EQ(run(f, d, p, update), Outcome::returned);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.sent, (std::vector<std::string>{refused, refused}));
  EXPECT_NE(log.find("Frmw Update: this page has put no device in service mode, nothing sent to the device\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Frmw Update: the page asks for 10.0.0.9, but its device in service mode has 10.0.0.5, nothing sent to the device\n"),
            std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace kelva
