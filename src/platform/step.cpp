#include "platform/step.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace kelva {

namespace {
std::mutex mu;
std::uint64_t nextKey = 1;                                  // under mu
std::map<std::uint64_t, std::optional<stepNote>> notes;     // under mu; by age
}  // namespace

commandNote::commandNote() {
  std::lock_guard lk(mu);
  key_ = nextKey++;
  notes.emplace(key_, std::nullopt);
}

commandNote::~commandNote() {
  std::lock_guard lk(mu);
  notes.erase(key_);
}

void commandNote::note(stepNote n) {
  std::lock_guard lk(mu);
  notes[key_] = std::move(n);
}

void commandNote::noteText(std::string step) {
  std::lock_guard lk(mu);
  if (auto& n = notes[key_]) n->step = std::move(step);
}

std::vector<stepNote> currentSteps() {
  std::lock_guard lk(mu);
  std::vector<stepNote> out;
  for (const auto& [key, n] : notes)
    if (n) out.push_back(*n);
  return out;
}

}  // namespace kelva
