#include "platform/step.h"

#include <mutex>

namespace kelva {

namespace {
std::mutex mu;
std::optional<stepNote> current;  // under mu
}  // namespace

void noteStep(stepNote note) {
  std::lock_guard lk(mu);
  current = std::move(note);
}

void noteStepText(std::string step) {
  std::lock_guard lk(mu);
  if (current) current->step = std::move(step);
}

void clearStep() {
  std::lock_guard lk(mu);
  current.reset();
}

std::optional<stepNote> currentStep() {
  std::lock_guard lk(mu);
  return current;
}

}  // namespace kelva
