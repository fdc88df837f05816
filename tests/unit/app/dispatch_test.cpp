#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch.h"

namespace kelva {
namespace {

using Handler = PageCommand::Handler;

// What one read of the page's connection comes to.
enum class Outcome { unreadable, fault, dropped, discovery, logSubscribe, frmw };

Outcome outcomeOf(std::string_view text, std::string* unreadable = nullptr) {
  PageCommand c;
  try {
    c = decodeMessage(text);
  } catch (const SessionFault&) {
    return Outcome::fault;
  }
  if (c.unreadable) {
    EXPECT_EQ(c.handler, Handler::none);
    EXPECT_FALSE(c.unreadable->empty());
    if (unreadable) *unreadable = *c.unreadable;
    return Outcome::unreadable;
  }
  switch (c.handler) {
    case Handler::discovery: EXPECT_TRUE(c.payload.is_object()); return Outcome::discovery;
    case Handler::logSubscribe: return Outcome::logSubscribe;
    case Handler::frmw: EXPECT_TRUE(c.payload.is_object()); return Outcome::frmw;
    case Handler::none: break;
  }
  return Outcome::dropped;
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
    Outcome want;
  };
  const std::string deep = std::string(100000, '[');
  const std::vector<Case> cases = {
      // A number no double holds is the decoder's out_of_range, not a syntax error: it must
      // leave the text unread all the same.
      {"a number too large for a double", "1e400", Outcome::unreadable},
      {"its negative", "-1e400", Outcome::unreadable},
      {"in an array", "[1e400]", Outcome::unreadable},
      {"deep in a command", R"({"Type":"discovery","Payload":{"Cmd":"x","Data":{"n":1e999}}})", Outcome::unreadable},
      {"as a member name's value after good ones", R"({"Type":"frmw","Payload":{},"n":-1e400})", Outcome::unreadable},
      {"a capital E and no sign (found by fuzzing)", "555555555E55555", Outcome::unreadable},
      {"a long mantissa over the limit", "17976931348623159" + std::string(300, '0'), Outcome::unreadable},
      {"invalid UTF-8", "{\"Type\":\"discovery\",\"Payload\":{\"Cmd\":\"\xff\xfe\"}}", Outcome::unreadable},
      {"a lone surrogate escape", R"({"Type":"discovery","Payload":{"Cmd":"\ud800"}})", Outcome::unreadable},
      {"empty", "", Outcome::unreadable},
      {"cut short", R"({"Type":"discovery","Payload":{)", Outcome::unreadable},
      {"100000 opening brackets", deep, Outcome::unreadable},
      {"the largest double", "1.7976931348623157e308", Outcome::fault},
      {"a tiny number is no fault of the decoder", "1e-400", Outcome::fault},
      {"an array", "[]", Outcome::fault},
      {"null", "null", Outcome::fault},
      {"a number", "5", Outcome::fault},
      {"no \"Payload\"", R"({"Type":"discovery"})", Outcome::fault},
      {"\"Payload\" an array", R"({"Type":"frmw","Payload":[]})", Outcome::fault},
      {"\"Payload\" a text, before \"Type\" is looked at", R"({"Type":5,"Payload":"x"})", Outcome::fault},
      {"nesting 500 deep, complete", std::string(500, '[') + std::string(500, ']'), Outcome::fault},
      {"\"Type\" with a capital", R"({"Type":"Discovery","Payload":{}})", Outcome::dropped},
      {"no \"Type\"", R"({"Payload":{}})", Outcome::dropped},
      {"\"Type\" an array", R"({"Type":["discovery"],"Payload":{"Cmd":"getAddressList"}})", Outcome::dropped},
      {"discovery", R"({"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}})", Outcome::discovery},
      {"the log subscription", R"({"Type":"discovery","Payload":{"Cmd":"logSubscribe"}})", Outcome::logSubscribe},
      {"the log subscription's name as a firmware command", R"({"Type":"frmw","Payload":{"Cmd":"logSubscribe"}})", Outcome::frmw},
      {"a \"Cmd\" that is no text", R"({"Type":"discovery","Payload":{"Cmd":["logSubscribe"]}})", Outcome::discovery},
      {"frmw, with a member more", R"({"Type":"frmw","Payload":{"Cmd":5},"More":[1e300]})", Outcome::frmw},
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.text), c.want) << c.name;
}

TEST(DecodeMessage, PayloadIsHandedOverWhole) {
  const auto c = decodeMessage(R"({"Type":"frmw","Payload":{"Cmd":"frmwUpdate","Data":{"File":"a.hex","FileVer":"1.2"}}})");
  EXPECT_EQ(c.handler, Handler::frmw);
  EXPECT_EQ(c.payload, nlohmann::json::parse(R"({"Cmd":"frmwUpdate","Data":{"File":"a.hex","FileVer":"1.2"}})"));
}

// A longer message is read as 1024-byte pieces, each decoded on its own: a number too large for
// a double in any piece is that piece's "unreadable", and the pieces before it keep theirs.
TEST(DecodeMessage, PiecesOfALongMessage) {
  const std::string good = R"({"Type":"discovery","Payload":{"Cmd":"getAddressList","Data":{}}})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"a huge number in the second piece", std::string(1024, 'x') + "[1e400]", {Outcome::unreadable, Outcome::unreadable}},
      {"after a good first piece",
       good + std::string(1024 - good.size(), ' ') + R"({"n":-1e400})",
       {Outcome::discovery, Outcome::unreadable}},
      {"a good second piece after a huge number",
       "1e400" + std::string(1019, ' ') + good,
       {Outcome::unreadable, Outcome::discovery}},
      {"exactly one piece", good + std::string(1024 - good.size(), ' '), {Outcome::discovery}},
  };
  for (const auto& c : cases) {
    const auto pieces = piecesOf(c.text);
    ASSERT_EQ(pieces.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(outcomeOf(pieces[i]), c.want[i]) << c.name << ", piece " << i;
  }
}

TEST(DecodeMessage, UnreadableSaysWhy) {
  std::string why;
  ASSERT_EQ(outcomeOf("1e400", &why), Outcome::unreadable);
  EXPECT_NE(why.find("1e400"), std::string::npos) << why;
}

}  // namespace
}  // namespace kelva
