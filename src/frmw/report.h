#pragma once
// What the firmware commands tell whoever runs them about their steps, in values; whoever runs
// them turns it into a command's note (and the page's messages) elsewhere.
#include <functional>
#include <string>

namespace kelva {

// What a firmware command is doing now, in words, for the one who asks the program to end
// meanwhile: the device ("T1W0000001 at 10.77.0.20"), the step ("sending the image (45 %)"), and
// what ending the program at this step would leave behind.
struct frmwStep {
  std::string device;
  std::string step;
  std::string leftBehind;
};

struct FrmwReport {
  // The command begins a step.
  std::function<void(frmwStep)> step = [](frmwStep) {};
  // The same step in other words (a percentage): device and consequence stay as they are.
  std::function<void(std::string)> stepText = [](std::string) {};
};

}  // namespace kelva
