#pragma once
// Every open page, for the notices that concern all of them (the program about to end).
#include <cstddef>
#include <functional>
#include <string>

namespace kelva::pageNotice {

// Takes a page's device out of service mode, if it holds one, and then calls `done` (on the loop,
// whatever the outcome).
using releaseFn = std::function<void(std::function<void()> done)>;

// `write` sends one message to a page (PageConn::write); `settled` tells whether everything
// queued for it has been written; `release` takes its device out of service mode. The key takes
// the page back out.
std::size_t add(std::function<void(const std::string&)> write, std::function<bool()> settled, releaseFn release = {});
void remove(std::size_t key);
// Sends `message` to every page open now; returns at once.
void sendAll(const std::string& message);
// Whether every page's answers have been written (the program may end without losing them).
bool allSettled();
// Loop: every open page's device out of service mode, one page after the other, then `done`.
void releaseAll(std::function<void()> done);

}  // namespace kelva::pageNotice
