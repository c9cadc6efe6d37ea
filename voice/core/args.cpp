/*
 * Turns the command-line words into a VoiceArguments, scanning the whole list once per flag, so
 * flags may come in any order.
 */
#include "core/args.h"

#include <algorithm>

namespace quorvel::voice {
namespace {

// The first occurrence wins: "--file a --file b" gives "a". A flag that ends the list gives
// nothing, just like an absent one.
std::optional<std::string> valueOf(const std::vector<std::string>& arguments, const std::string& flag) {
  auto at = std::find(arguments.begin(), arguments.end(), flag);
  if (at == arguments.end() || at + 1 == arguments.end()) return std::nullopt;
  return *(at + 1);
}

}  // namespace

VoiceArguments parseArguments(const std::vector<std::string>& arguments) {
  VoiceArguments parsed;
  parsed.socket = valueOf(arguments, "--socket");
  parsed.check = std::find(arguments.begin(), arguments.end(), "--check") != arguments.end();
  parsed.file = valueOf(arguments, "--file");
  parsed.language = valueOf(arguments, "--language");
  parsed.help = std::find(arguments.begin(), arguments.end(), "--help") != arguments.end();
  parsed.version = std::find(arguments.begin(), arguments.end(), "--version") != arguments.end();
  return parsed;
}

}  // namespace quorvel::voice
