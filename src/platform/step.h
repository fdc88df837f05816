#pragma once
// What the firmware command that runs is doing, in words, for the one who asks the program to
// end meanwhile: the device, the step it is at, and what ending the program at that step would
// leave behind. The command notes each step as it begins; the note goes when the command ends.
// One command runs at a time, so there is one note.
#include <optional>
#include <string>

namespace kelva {

struct stepNote {
  std::string device;      // "T1W0000001 at 10.77.0.20"
  std::string step;        // "sending the image (45 %)"
  std::string leftBehind;  // "the device's boot loader holds part of an image: ..."
};

void noteStep(stepNote note);
// The same device and the same consequence; the step's words only (a percentage).
void noteStepText(std::string step);
void clearStep();
std::optional<stepNote> currentStep();

}  // namespace kelva
