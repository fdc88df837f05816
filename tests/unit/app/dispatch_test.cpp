#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch.h"

namespace kelva {
namespace {

// What one read of the page's connection comes to: "unreadable", "fault", "dropped", or the
// table's entry it goes to ("discovery getAddressList"; "discovery *" for a device command).
std::string outcomeOf(std::string_view text, std::string* unreadable = nullptr) {
  PageCommand c;
  try {
    c = decodeMessage(text);
  } catch (const SessionFault&) {
    return "fault";
  }
  if (c.unreadable) {
    EXPECT_EQ(c.route, nullptr);
    EXPECT_FALSE(c.unreadable->empty());
    if (unreadable) *unreadable = *c.unreadable;
    return "unreadable";
  }
  if (!c.route) return "dropped";
  EXPECT_TRUE(c.data.is_object());
  return std::string(c.route->type) + " " + (c.route->cmd ? c.route->cmd : "*");
}

// The reads a message of this text gives: whole up to the piece size, else its pieces.
std::vector<std::string> piecesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size() || out.empty(); at += kPieceBytes) out.push_back(text.substr(at, kPieceBytes));
  return out;
}

TEST(DecodeMessage, OneRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string deep = std::string(100000, '[');
  const std::vector<Case> cases = {
      // A number no double holds is the decoder's out_of_range, not a syntax error: it must
      // leave the text unread all the same.
      {"a number too large for a double", "1e400", "unreadable"},
      {"its negative", "-1e400", "unreadable"},
      {"in an array", "[1e400]", "unreadable"},
      {"deep in a command", R"({"Type":"discovery","Payload":{"Cmd":"x","Data":{"n":1e999}}})", "unreadable"},
      {"as a member name's value after good ones", R"({"Type":"frmw","Payload":{},"n":-1e400})", "unreadable"},
      {"a capital E and no sign (found by fuzzing)", "555555555E55555", "unreadable"},
      {"a long mantissa over the limit", "17976931348623159" + std::string(300, '0'), "unreadable"},
      {"invalid UTF-8", "{\"Type\":\"discovery\",\"Payload\":{\"Cmd\":\"\xff\xfe\"}}", "unreadable"},
      {"a lone surrogate escape", R"({"Type":"discovery","Payload":{"Cmd":"\ud800"}})", "unreadable"},
      {"empty", "", "unreadable"},
      {"cut short", R"({"Type":"discovery","Payload":{)", "unreadable"},
      {"100000 opening brackets", deep, "unreadable"},
      {"the largest double", "1.7976931348623157e308", "fault"},
      {"a tiny number is no fault of the decoder", "1e-400", "fault"},
      {"an array", "[]", "fault"},
      {"null", "null", "fault"},
      {"a number", "5", "fault"},
      {"no \"Payload\"", R"({"Type":"discovery"})", "fault"},
      {"\"Payload\" an array", R"({"Type":"frmw","Payload":[]})", "fault"},
      {"\"Payload\" a text, before \"Type\" is looked at", R"({"Type":5,"Payload":"x"})", "fault"},
      {"nesting 500 deep, complete", std::string(500, '[') + std::string(500, ']'), "fault"},
      {"\"Type\" with a capital", R"({"Type":"Discovery","Payload":{}})", "dropped"},
      {"no \"Type\"", R"({"Payload":{}})", "dropped"},
      {"\"Type\" an array", R"({"Type":["discovery"],"Payload":{"Cmd":"getAddressList"}})", "dropped"},
      {"discovery", R"({"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}})", "discovery getAddressList"},
      {"the log subscription", R"({"Type":"discovery","Payload":{"Cmd":"logSubscribe"}})", "discovery logSubscribe"},
      {"the service journal", R"({"Type":"discovery","Payload":{"Cmd":"getJournal","Data":{"From":""}}})", "discovery getJournal"},
      {"a device command", R"({"Type":"discovery","Payload":{"Cmd":"blink","Data":{"Serial":"x"}}})", "discovery *"},
      {"a command's name in another case is a device command", R"({"Type":"discovery","Payload":{"Cmd":"GetAddressList"}})", "discovery *"},
      {"the log subscription's name as a firmware command", R"({"Type":"frmw","Payload":{"Cmd":"logSubscribe"}})", "dropped"},
      {"a firmware command of another name", R"({"Type":"frmw","Payload":{"Cmd":"frmwupdate"}})", "dropped"},
      {"a \"Cmd\" that is no text", R"({"Type":"discovery","Payload":{"Cmd":["logSubscribe"]}})", "dropped"},
      {"no \"Cmd\"", R"({"Type":"discovery","Payload":{"Data":{}}})", "dropped"},
      {"a firmware command without a text \"Cmd\"", R"({"Type":"frmw","Payload":{"Cmd":5},"More":[1e300]})", "fault"},
      {"a firmware command without \"Cmd\"", R"({"Type":"frmw","Payload":{}})", "fault"},
      {"frmw, with a member more", R"({"Type":"frmw","Payload":{"Cmd":"getFrmwFiles"},"More":[1e300]})", "frmw getFrmwFiles"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.text), c.want) << c.name;
}

TEST(DecodeMessage, DataIsHandedOverWhole) {
  const auto c = decodeMessage(R"({"Type":"frmw","Payload":{"Cmd":"frmwUpdate","Data":{"File":"a.hex","FileVer":"1.2"}}})");
  ASSERT_NE(c.route, nullptr);
  EXPECT_STREQ(c.route->cmd, "frmwUpdate");
  EXPECT_TRUE(c.route->firmware);
  EXPECT_EQ(c.data, nlohmann::json::parse(R"({"File":"a.hex","FileVer":"1.2"})"));
  // "Data" that is no object holds no member for any command.
  for (const char* data : {"[]", "\"x\"", "null", "5"}) {
    const auto d = decodeMessage(std::string(R"({"Type":"discovery","Payload":{"Cmd":"identify","Data":)") + data + "}}");
    EXPECT_EQ(d.cmd, "identify");
    EXPECT_EQ(d.data, nlohmann::json::object()) << data;
  }
}

// The table: one entry for each name, one for every other "discovery" name, and the firmware
// commands marked as such (the program does not end while one runs).
TEST(PageRoutes, Table) {
  std::vector<std::string> got;
  for (const auto& r : pageRoutes())
    got.push_back(std::string(r.type) + " " + (r.cmd ? r.cmd : "*") + (r.firmware ? " (firmware)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "discovery getAddressList", "discovery selectAddress", "discovery discoverAll",
                     "discovery addManualIp", "discovery delManualIp", "discovery logSubscribe", "discovery getJournal",
                     "discovery *",
                     "frmw getFrmwFiles (firmware)", "frmw ServiceMode (firmware)", "frmw frmwUpdate (firmware)"}));
}

// A longer message is read as 1024-byte pieces, each decoded on its own: a number too large for
// a double in any piece is that piece's "unreadable", and the pieces before it keep theirs.
TEST(DecodeMessage, PiecesOfALongMessage) {
  const std::string good = R"({"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a huge number in the second piece", std::string(1024, 'x') + "[1e400]", {"unreadable", "unreadable"}},
      {"after a good first piece",
       good + std::string(1024 - good.size(), ' ') + R"({"n":-1e400})",
       {"discovery getAddressList", "unreadable"}},
      {"a good second piece after a huge number",
       "1e400" + std::string(1019, ' ') + good,
       {"unreadable", "discovery getAddressList"}},
      {"exactly one piece", good + std::string(1024 - good.size(), ' '), {"discovery getAddressList"}},
  };
  for (const auto& c : cases) {
    const auto pieces = piecesOf(c.text);
    ASSERT_EQ(pieces.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(outcomeOf(pieces[i]), c.want[i]) << c.name << ", piece " << i;
  }
}

TEST(DecodeMessage, UnreadableSaysWhy) {
  std::string why;
  ASSERT_EQ(outcomeOf("1e400", &why), "unreadable");
  EXPECT_NE(why.find("1e400"), std::string::npos) << why;
}

}  // namespace
}  // namespace kelva
