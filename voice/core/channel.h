// An unbounded hand-off between threads: push never blocks (the audio thread must not wait),
// pop waits for an item or for the channel to close. Closing with an error hands that error to
// the consumer once the items before it are taken.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace quorvel::voice {

template <typename T>
class Channel {
 public:
  void push(T item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // The next item; nothing when the channel is closed and empty. Raises the close error.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  // Later pushes are dropped; the first close decides the error.
  void close(std::exception_ptr error = nullptr) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) return;
      closed_ = true;
      error_ = error;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;  // waits on mutex_
  std::deque<T> items_;            // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::exception_ptr error_;       // guarded by mutex_
};

}  // namespace quorvel::voice
