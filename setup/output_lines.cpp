/*
 * Cuts a byte stream into lines, carrying an unfinished line in line_ from one append to the next.
 * finish must follow the last append, or a final line without a line end is lost.
 */
#include "output_lines.h"

#include <deque>

#include "runtime_install.h"

namespace quorvel::setup {

void OutputLines::append(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find_first_of("\r\n");
    std::string_view part = bytes.substr(0, end);
    if (!overlong_) {
      if (line_.size() + part.size() > maxLineBytes_) {
        overlong_ = true;
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(line_);
      } else {
        line_.append(part);
      }
    }
    if (end == std::string_view::npos) return;
    endLine();
    bytes.remove_prefix(end + 1);
  }
}

void OutputLines::finish() {
  if (!line_.empty()) endLine();
}

void OutputLines::endLine() {
  // "\r\n" gives one empty line more, which no reader minds.
  if (!overlong_ && onLine_) onLine_(line_);
  overlong_ = false;
  line_.clear();
}

std::string lastLines(const std::string& text, size_t count) {
  std::deque<std::string> kept;
  // No line can be longer than the whole text, so this limit never drops one.
  OutputLines lines(text.size(), [&](const std::string& line) {
    std::string trimmed = trimmedText(line);
    if (trimmed.empty()) return;
    kept.push_back(std::move(trimmed));
    if (kept.size() > count) kept.pop_front();
  });
  lines.append(text);
  lines.finish();
  std::string joined;
  for (const std::string& line : kept) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

}  // namespace quorvel::setup
