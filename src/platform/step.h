#pragma once
// What each firmware command that runs is doing, in words, for the one who asks the program to
// end meanwhile: the device, the step it is at, and what ending the program at that step would
// leave behind. Each command has a note of its own (commands of several pages never overwrite
// each other's); the command notes each step as it begins, and its note goes when it ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelva {

struct stepNote {
  std::string device;      // "T1W0000001 at 10.77.0.20"
  std::string step;        // "sending the image (45 %)"
  std::string leftBehind;  // "the device's boot loader holds part of an image: ..."
};

// One command's note, listed from its making to its end. Any thread.
class commandNote {
 public:
  commandNote();
  ~commandNote();
  commandNote(const commandNote&) = delete;
  commandNote& operator=(const commandNote&) = delete;

  void note(stepNote n);
  // The same device and the same consequence; the step's words only (a percentage).
  void noteText(std::string step);

 private:
  std::uint64_t key_;
};

// The notes of the commands running now that have noted a step, oldest command first.
std::vector<stepNote> currentSteps();

}  // namespace kelva
