// The page the window shows until the installer backend is ready (dark #271C30, light #F7F1E8,
// the system font, centred): "Starting the installer…", or, once the backend has been silent for
// long, a note that it has not answered yet with the last lines of its standard error.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::setup {

// How long the backend may take to print its ready line before the note shows. It keeps waiting
// after that: a first start on a slow machine may take longer.
inline constexpr std::chrono::seconds kBackendSilenceNote{30};
// Lines of the backend's standard error that the note shows.
inline constexpr size_t kNoteErrorLines = 12;

std::string startingPage();
// errorLines: the backend's last lines of standard error (escaped here), or empty.
std::string notAnsweringPage(const std::string& errorLines);

// The text with &, <, >, " and ' written as HTML entities.
std::string htmlEscaped(const std::string& text);

}  // namespace quorvel::setup
