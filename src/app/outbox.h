#pragma once
// The messages on their way to one page, in two lanes: the answers to its commands, which are
// never dropped, and the log entries the program pushes unasked, which are bounded.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/pagemsg.h"

namespace kelva {

class Outbox {
 public:
  // At most this many log messages wait for a page; beyond it the oldest are dropped.
  static constexpr std::size_t kLogLimit = 1000;

  // An answer: kept until written, however many wait.
  void push(std::string text) {
    replyBytes_ += text.size();
    replies_.push_back({seq_++, std::move(text)});
  }

  // A log message ({"Cmd":"log",...}). When the lane is full its oldest message is dropped; the
  // dropped ones are replaced by one marker message, `marker(n)`, where they stood.
  void pushLog(std::string text) {
    if (log_.size() == kLogLimit) {
      if (dropped_ == 0) droppedSeq_ = log_.front().seq;
      ++dropped_;
      log_.pop_front();
    }
    log_.push_back({seq_++, std::move(text)});
  }

  // The next message for the page, in the order the messages were given (the marker of dropped
  // log messages in the place of the first of them), or nothing.
  std::optional<std::string> take() {
    inflight_ = 0;
    const bool haveLog = dropped_ > 0 || !log_.empty();
    const std::uint64_t logSeq = dropped_ > 0 ? droppedSeq_ : haveLog ? log_.front().seq : 0;
    if (!replies_.empty() && (!haveLog || replies_.front().seq < logSeq)) {
      std::string t = std::move(replies_.front().text);
      replies_.pop_front();
      inflight_ = t.size();
      return t;
    }
    if (!haveLog) return std::nullopt;
    if (dropped_ > 0) {
      std::string m = marker(dropped_);
      dropped_ = 0;
      return m;
    }
    std::string t = std::move(log_.front().text);
    log_.pop_front();
    return t;
  }

  // The message last taken has left (or failed).
  void written() {
    replyBytes_ -= inflight_ < replyBytes_ ? inflight_ : replyBytes_;
    inflight_ = 0;
  }

  // Bytes of answers taken or waiting that have not left yet; log messages do not count.
  std::size_t backlog() const { return replyBytes_; }
  // Log messages waiting.
  std::size_t logWaiting() const { return log_.size(); }

  void clear() {
    replies_.clear();
    log_.clear();
    dropped_ = 0;
    replyBytes_ = 0;
    inflight_ = 0;
  }

  // {"Cmd":"log","Line":"(n lines dropped)"}
  static std::string marker(std::size_t n) { return toPage::log("(" + std::to_string(n) + " lines dropped)"); }

 private:
  struct Item {
    std::uint64_t seq;
    std::string text;
  };
  std::deque<Item> replies_;
  std::deque<Item> log_;
  std::uint64_t seq_ = 0;
  std::size_t dropped_ = 0;
  std::uint64_t droppedSeq_ = 0;
  std::size_t replyBytes_ = 0;
  std::size_t inflight_ = 0;
};

}  // namespace kelva
