#include "app/outbox.h"
#include "platform/pagemsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelva {
namespace {

// Everything the page would get, in order.
std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  while (auto m = box.take()) {
    out.push_back(*m);
    box.written();
  }
  return out;
}

std::string logMsg(int n) { return toPage::log("line " + std::to_string(n)); }

TEST(Outbox, AnswersAndLogInTheOrderGiven) {
  Outbox box;
  box.push("a1");
  box.pushLog(logMsg(1));
  box.push("a2");
  box.pushLog(logMsg(2));
  box.pushLog(logMsg(3));
  box.push("a3");
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a1", logMsg(1), "a2", logMsg(2), logMsg(3), "a3"}));
  EXPECT_EQ(box.take(), std::nullopt);
}

TEST(Outbox, LogMessageShape) {
  EXPECT_EQ(toPage::log("2026/01/05 07:03:09 EOF"), R"({"Cmd":"log","Line":"2026/01/05 07:03:09 EOF"})");
  // Bytes that are not UTF-8 (an unprogrammed serial) go out as U+FFFD, quotes escaped.
  const std::string unset = "\xff";
  const std::string replaced = "\xef\xbf\xbd";
  EXPECT_EQ(toPage::log(unset + "\"x\""), "{\"Cmd\":\"log\",\"Line\":\"" + replaced + R"(\"x\""})");
  EXPECT_EQ(Outbox::marker(7), R"j({"Cmd":"log","Line":"(7 lines dropped)"})j");
}

// A page that does not read: the log lane keeps its newest kLogLimit messages, the dropped ones
// become one marker where they stood; answers are never dropped.
TEST(Outbox, FullLogLaneDropsOldestBehindOneMarker) {
  const int limit = static_cast<int>(Outbox::kLogLimit);
  struct Case {
    const char* name;
    int lines;
    int dropped;
  } cases[] = {
      {"exactly full", limit, 0},
      {"one over", limit + 1, 1},
      {"far over", 3 * limit + 5, 2 * limit + 5},
  };
  for (const auto& c : cases) {
    Outbox box;
    box.push("first answer");
    for (int i = 0; i < c.lines; ++i) box.pushLog(logMsg(i));
    box.push("last answer");
    std::vector<std::string> want{"first answer"};
    if (c.dropped) want.push_back(Outbox::marker(c.dropped));
    for (int i = c.dropped; i < c.lines; ++i) want.push_back(logMsg(i));
    want.push_back("last answer");
    EXPECT_EQ(drain(box), want) << c.name;
  }
}

// Answers given among the dropped lines keep their place; the marker stands before the first
// line kept.
TEST(Outbox, AnswersAmongDroppedLines) {
  const int limit = static_cast<int>(Outbox::kLogLimit);
  Outbox box;
  box.pushLog(logMsg(0));
  box.push("answer");
  for (int i = 1; i <= limit + 1; ++i) box.pushLog(logMsg(i));
  auto got = drain(box);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(limit) + 2);
  EXPECT_EQ(got[0], Outbox::marker(2));  // lines 0 and 1
  EXPECT_EQ(got[1], "answer");
  EXPECT_EQ(got[2], logMsg(2));
  EXPECT_EQ(got.back(), logMsg(limit + 1));
}

// A second gap after the page caught up gets a marker of its own.
TEST(Outbox, EachGapItsOwnMarker) {
  const int limit = static_cast<int>(Outbox::kLogLimit);
  Outbox box;
  for (int i = 0; i < limit + 3; ++i) box.pushLog(logMsg(i));
  ASSERT_EQ(box.take(), Outbox::marker(3));
  for (int i = 0; i < limit; ++i) box.take();  // the page reads the lane empty
  EXPECT_EQ(box.take(), std::nullopt);
  for (int i = 0; i < limit + 1; ++i) box.pushLog(logMsg(i));
  EXPECT_EQ(box.take(), Outbox::marker(1));
  EXPECT_EQ(box.take(), logMsg(1));
}

// Only answers count towards the backlog that holds back the page's next command, and only
// until they have left.
TEST(Outbox, BacklogCountsAnswersOnly) {
  Outbox box;
  for (int i = 0; i < 50; ++i) box.pushLog(logMsg(i));
  EXPECT_EQ(box.backlog(), 0u);
  box.push("12345");
  box.push("678");
  EXPECT_EQ(box.backlog(), 8u);
  while (auto m = box.take()) {
    if (*m == "12345") {
      EXPECT_EQ(box.backlog(), 8u) << "taken, not yet written";
      box.written();
      EXPECT_EQ(box.backlog(), 3u);
    } else {
      box.written();
    }
  }
  EXPECT_EQ(box.backlog(), 0u);
  box.push("x");
  box.clear();
  EXPECT_EQ(box.backlog(), 0u);
  EXPECT_EQ(box.take(), std::nullopt);
}

}  // namespace
}  // namespace kelva
