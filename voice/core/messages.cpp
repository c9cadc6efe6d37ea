/*
 * Builds the JSON objects sent to the peer and turns a caught exception into an error message.
 */
#include "core/messages.h"

namespace quorvel::voice {

nlohmann::json preparingMessage(int percent) { return {{"type", "preparing"}, {"percent", percent}}; }

nlohmann::json listeningMessage() { return {{"type", "listening"}}; }

nlohmann::json textMessage(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

nlohmann::json doneMessage(const std::string& text) { return {{"type", "done"}, {"text", text}}; }

nlohmann::json doneMessage(const std::string& text, const std::string& language) {
  return {{"type", "done"}, {"text", text}, {"language", language}};
}

nlohmann::json errorMessage(std::exception_ptr failure) {
  try {
    // An exception_ptr cannot be inspected directly, so it is thrown again to sort it by type; it
    // must not be null. VoiceError comes first because it is also a std::exception and would
    // otherwise lose its code.
    std::rethrow_exception(failure);
  } catch (const VoiceError& error) {
    return {{"type", "error"}, {"code", error.code()}, {"message", error.what()}};
  } catch (const std::exception& error) {
    return {{"type", "error"}, {"code", "failed"}, {"message", std::string(kStoppedPrefix) + error.what()}};
  } catch (...) {
    return {{"type", "error"}, {"code", "failed"}, {"message", std::string(kStoppedPrefix) + "an unknown error."}};
  }
}

}  // namespace quorvel::voice
