#include "app/notice.h"

#include <map>
#include <memory>
#include <vector>
#include <mutex>

namespace kelva::pageNotice {

namespace {
std::mutex mu;
std::size_t nextKey = 1;                                            // under mu
struct page {
  std::function<void(const std::string&)> write;
  std::function<bool()> settled;
  releaseFn release;
};
std::map<std::size_t, page> pages;  // under mu
}  // namespace

std::size_t add(std::function<void(const std::string&)> write, std::function<bool()> settled, releaseFn release) {
  std::lock_guard lk(mu);
  pages[nextKey] = page{std::move(write), std::move(settled), std::move(release)};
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

namespace {
void releaseFrom(std::shared_ptr<std::vector<releaseFn>> left, std::size_t i, std::function<void()> done) {
  if (i == left->size()) {
    done();
    return;
  }
  (*left)[i]([left, i, done] { releaseFrom(left, i + 1, done); });
}
}  // namespace

void releaseAll(std::function<void()> done) {
  auto fns = std::make_shared<std::vector<releaseFn>>();
  {
    std::lock_guard lk(mu);
    for (const auto& [key, p] : pages)
      if (p.release) fns->push_back(p.release);
  }
  releaseFrom(fns, 0, std::move(done));
}

}  // namespace kelva::pageNotice
