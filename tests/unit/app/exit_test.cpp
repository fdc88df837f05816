#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/exittimer.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;
using Clock = ExitRule::Clock;

// One step of a story: at second `at`, something happens; then the process ends at second
// `endsAt` if nothing more happens (nothing: it does not end).
enum class Ev { open, closeEof, closeOther, message, cmdStart, cmdEnd };
struct Step {
  int at;
  Ev ev;
  std::optional<int> endsAt;
};

void play(const std::string& story, const std::vector<Step>& steps) {
  const Clock::time_point t0{};
  ExitRule rule;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto now = t0 + std::chrono::seconds(s.at);
    switch (s.ev) {
      case Ev::open: rule.sessionOpened(); break;
      case Ev::closeEof: rule.sessionClosed(now, true); break;
      case Ev::closeOther: rule.sessionClosed(now, false); break;
      case Ev::message: rule.messageRead(); break;
      case Ev::cmdStart: rule.commandStarted(); break;
      case Ev::cmdEnd: rule.commandEnded(now); break;
    }
    const auto got = rule.deadline();
    if (s.endsAt)
      EXPECT_EQ(got, t0 + std::chrono::seconds(*s.endsAt)) << story << ", step " << i;
    else
      EXPECT_EQ(got, std::nullopt) << story << ", step " << i;
  }
}

TEST(ExitRule, Stories) {
  play("the last page closes", {{0, Ev::open, {}}, {10, Ev::closeEof, 15}});
  play("a reload: the new page speaks", {{0, Ev::open, {}}, {10, Ev::closeEof, 15}, {11, Ev::open, {}},
                                         {11, Ev::message, {}}, {20, Ev::closeEof, 25}});
  play("a reset connection does not arm", {{0, Ev::open, {}}, {10, Ev::closeOther, {}}});
  play("a fault on the new page after a close leaves the armed timer", {{0, Ev::open, {}}, {1, Ev::open, {}},
                                                                       {2, Ev::closeEof, {}}, {4, Ev::closeOther, 9}});
  play("a message stops it for good", {{0, Ev::open, {}}, {1, Ev::open, {}}, {2, Ev::closeEof, {}},
                                       {3, Ev::message, {}}, {4, Ev::closeOther, {}}});
  play("another page stays open (a dialog, no messages)", {{0, Ev::open, {}}, {0, Ev::open, {}},
                                                          {10, Ev::closeEof, {}}, {100, Ev::closeEof, 105}});
  play("a firmware command outlives every page", {{0, Ev::open, {}}, {0, Ev::open, {}}, {1, Ev::cmdStart, {}},
                                                  {2, Ev::closeEof, {}}, {3, Ev::closeEof, {}},
                                                  {60, Ev::cmdEnd, 65}});
  play("a command that ends before the delay is over", {{0, Ev::open, {}}, {1, Ev::cmdStart, {}},
                                                        {2, Ev::closeEof, {}}, {3, Ev::cmdEnd, 8}});
  play("a second end of stream starts the delay again", {{0, Ev::open, {}}, {0, Ev::open, {}}, {0, Ev::open, {}},
                                                         {1, Ev::closeEof, {}}, {2, Ev::closeEof, {}},
                                                         {4, Ev::closeEof, 9}});
  play("two commands: the last one counts", {{0, Ev::open, {}}, {0, Ev::cmdStart, {}}, {0, Ev::cmdStart, {}},
                                             {1, Ev::closeEof, {}}, {5, Ev::cmdEnd, {}}, {7, Ev::cmdEnd, 12}});
}

// The console asking the program to end: at once with no firmware command; while one runs, as
// soon as the last one ends, whatever the pages do; asked again meanwhile, at once.
TEST(ExitRule, ConsoleStops) {
  using V = ExitRule::stopVerdict;
  const Clock::time_point t0{};
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  {
    ExitRule idle;
    idle.sessionOpened();
    EXPECT_EQ(idle.consoleStop(), V::endNow);
  }
  {
    ExitRule rule;
    rule.sessionOpened();
    rule.commandStarted();
    rule.commandStarted();  // a second page's command, waiting for the first
    EXPECT_EQ(rule.consoleStop(), V::afterCommands);
    EXPECT_EQ(rule.deadline(), std::nullopt);
    rule.messageRead();  // pages going on change nothing
    rule.commandEnded(at(30));
    EXPECT_EQ(rule.deadline(), std::nullopt) << "the second command still runs";
    rule.commandEnded(at(40));
    EXPECT_EQ(rule.deadline(), at(40)) << "the page is still open, the program ends all the same";
    EXPECT_EQ(rule.consoleStop(), V::endNow);
  }
  {
    ExitRule rule;
    rule.commandStarted();
    EXPECT_EQ(rule.consoleStop(), V::afterCommands);
    EXPECT_EQ(rule.consoleStop(), V::endNowInterrupting);
  }
}

}  // namespace
}  // namespace kelva
