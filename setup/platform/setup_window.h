// The setup window: a web view that shows a placeholder until the installer backend is ready,
// then the backend's page; a menu with About, Quit, Copy, Paste, Select All and Reload; fatal
// alerts that end the app. The app quits on SIGTERM and SIGINT too, and ends the backend first.
#pragma once

#include <filesystem>

namespace quorvel::setup {

// Runs the application until it ends; returns the process exit status.
int runSetupApplication(int argc, char** argv, const std::filesystem::path& resources);

}  // namespace quorvel::setup
