#include "platform/pool.h"

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

namespace {

struct Pool {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;  // under mu
  std::size_t threads = 0;                 // under mu
};

// Never destroyed: a job may still run while the process ends.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// One thread of the pool: jobs until none is left, then its end.
void work() {
  Pool& p = pool();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(p.mu);
      if (p.jobs.empty()) {
        --p.threads;
        return;
      }
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      logLine(std::string("pool: ") + e.what());
    } catch (...) {
      logLine("pool: unknown fault");
    }
  }
}

}  // namespace

void runOnPool(std::function<void()> job) {
  Pool& p = pool();
  std::unique_lock lk(p.mu);
  p.jobs.push_back(std::move(job));
  if (p.threads >= kPoolThreads) return;
  ++p.threads;
  lk.unlock();
  try {
    startDetached(work);
  } catch (const std::system_error&) {
    lk.lock();
    --p.threads;
    // A thread of the pool that still runs takes the job; with none, it cannot run.
    if (p.threads == 0) {
      p.jobs.pop_back();
      throw;
    }
  }
}

}  // namespace kelva
