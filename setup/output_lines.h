// A child's output split into lines as it arrives, in bounded memory: a line ends at "\n", "\r"
// or "\r\n"; a line longer than the limit is dropped whole (its first bytes are never passed on
// as if they were the line), so one endless line costs at most the limit.
// Lines are passed on as bytes; the reader decides what text they hold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::setup {

class OutputLines {
 public:
  using LineSink = std::function<void(const std::string& line)>;
  OutputLines(size_t maxLineBytes, LineSink onLine) : maxLineBytes_(maxLineBytes), onLine_(std::move(onLine)) {}

  // Takes the next bytes; calls the sink for every line they complete.
  void append(std::string_view bytes);
  // The output ended: a last line without a line end is passed on too.
  void finish();

 private:
  void endLine();

  size_t maxLineBytes_;
  LineSink onLine_;
  std::string line_;
  bool overlong_ = false;  // the current line passed the limit: its bytes are being skipped
};

// The last `count` non-empty lines of the text, trimmed, joined by "\n".
std::string lastLines(const std::string& text, size_t count);

}  // namespace quorvel::setup
