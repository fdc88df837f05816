/*
 * Keeps each open page's callbacks in one map and runs them under the mutex that guards it, so a
 * callback must not call back into this namespace: the mutex is not recursive.
 */
#include "app/notice.h"

#include <map>
#include <mutex>

namespace kelva::pageNotice {

namespace {
std::mutex mu;
std::size_t nextKey = 1;                                            // under mu
struct page {
  std::function<void(const std::string&)> write;
  std::function<bool()> settled;
};
std::map<std::size_t, page> pages;  // under mu
}  // namespace

std::size_t add(std::function<void(const std::string&)> write, std::function<bool()> settled) {
  std::lock_guard lk(mu);
  pages[nextKey] = page{std::move(write), std::move(settled)};
  return nextKey++;
}

// Once this returns, no call into the page's callbacks is under way here or can start.
void remove(std::size_t key) {
  std::lock_guard lk(mu);
  pages.erase(key);
}

void sendAll(const std::string& message) {
  std::lock_guard lk(mu);
  for (const auto& [key, p] : pages) p.write(message);
}

bool allSettled() {
  std::lock_guard lk(mu);
  for (const auto& [key, p] : pages)
    if (!p.settled()) return false;
  return true;
}

}  // namespace kelva::pageNotice
