// Work ahead of a consumer on a thread of its own: ReadAhead calls `produce` repeatedly on its
// thread, keeping at most `depth` results waiting, and next() hands them out in order. Made for
// decoding (and preparing) the next frames while the current one is analysed.
//
//   ReadAhead<VideoSample> frames([&reader] { return reader.next(); }, 2);
//   while (std::optional<VideoSample> s = frames.next()) { ... }
//
// `produce` returns nothing at the end. An exception it throws is handed to the consumer by the
// next() that would have returned that item; nothing is produced after it. Destroying the
// ReadAhead early stops the thread after the call in progress and joins it, so whatever
// `produce` uses must outlive the ReadAhead. When no thread can be made, next() calls `produce`
// itself: the same items in the same order, only not ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "frame/cores.h"

namespace quorvel::vision {

template <typename T>
class ReadAhead {
 public:
  ReadAhead(std::function<std::optional<T>()> produce, size_t depth)
      : produce_(std::move(produce)), depth_(depth == 0 ? 1 : depth) {
    if (!threadsAvailable()) return;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      noteThreadsUnavailable();
    }
  }

  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::optional<T> next() {
    // Without a thread of its own each item is made when it is asked for.
    if (!worker_.joinable()) {
      if (finished_) return std::nullopt;
      std::optional<T> item = produce_();
      finished_ = !item;
      return item;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !items_.empty() || finished_; });
    if (items_.empty()) {
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || items_.size() < depth_; });
        if (stopping_) break;
      }
      std::optional<T> item;
      try {
        item = produce_();
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!item) break;
      items_.push_back(std::move(*item));
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  std::function<std::optional<T>()> produce_;
  size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::exception_ptr error_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread worker_;  // started last, once everything above exists; none when no thread can be made
};

}  // namespace quorvel::vision
