#pragma once
// Threads that nobody waits for.
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kelva {

// Starts `body` on a thread that nobody waits for, as `std::thread(body).detach()` does, but
// with the detach done before `body` runs. The Windows build's thread library (mingw-w64's
// winpthreads) races a detach against the thread's end: a thread that is already over when it
// is detached can have its record released twice, and two later threads then share one record
// and run each other's work (under load: a connection never served, or a jump into freed
// memory). Throws std::system_error, as std::thread does, when the system gives no thread.
template <class F>
void startDetached(F body) {
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock held(*gate);
  std::thread t([gate, body = std::move(body)]() mutable {
    { std::lock_guard passed(*gate); }
    body();
  });
  t.detach();
}

}  // namespace kelva
