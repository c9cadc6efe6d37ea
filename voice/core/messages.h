// The program's messages: one JSON object a line, "type" naming it, and the errors it reports.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quorvel::voice {

// The program's own failures, reported with their code and message as they are.
class VoiceError : public std::runtime_error {
 public:
  VoiceError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

inline constexpr const char* kNoLanguageMessage = "This Mac has no speech language for voice typing.";
inline constexpr const char* kLanguageNotReadyMessage = "The speech language is not ready on this Mac.";
inline constexpr const char* kDownloadFailedMessage =
    "The speech language could not be downloaded. Check the internet and try again.";
inline constexpr const char* kMicrophoneOffMessage =
    "The microphone is off for quorvel Voice. Turn it on in System Settings > Privacy & "
    "Security > Microphone.";
inline constexpr const char* kNoMicrophoneMessage = "No microphone was found on this Mac.";
inline constexpr const char* kStoppedPrefix = "Voice typing stopped: ";

nlohmann::json preparingMessage(int percent);
nlohmann::json listeningMessage();
nlohmann::json textMessage(const std::string& text);
nlohmann::json doneMessage(const std::string& text);
nlohmann::json doneMessage(const std::string& text, const std::string& language);
// A VoiceError keeps its code and message; any other failure is "failed" with
// "Voice typing stopped: " and its description.
nlohmann::json errorMessage(std::exception_ptr failure);

}  // namespace quorvel::voice
