// The setup window: a web view that shows a placeholder until the installer backend is ready,
// then the backend's page. The ready address must be a local page (backendOrigin) or the launch
// fails, and the view never leaves that origin. A backend silent for 30 s gets a note on the
// placeholder with its last lines of standard error, and the app keeps waiting. A menu with
// About, Quit, Copy, Paste, Select All and Reload; fatal alerts that end the app. The app quits on SIGTERM and SIGINT
// too, and ends the backend first.
#pragma once

#include <filesystem>

namespace quorvel::setup {

// Runs the application until it ends; returns the process exit status.
int runSetupApplication(int argc, char** argv, const std::filesystem::path& resources);

}  // namespace quorvel::setup
