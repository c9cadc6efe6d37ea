// Fuzz target for the speech model catalogue's parser: the catalogue is a JSON document fetched
// from a server, so any bytes may arrive. Whatever they are, the parser must return entries that
// keep its promises (a canonical locale, a 64-digit lower-case checksum, a positive size when
// there is one) or raise its own error, never another. Broken promises abort, as do sanitizer
// reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/model_store.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace {

using namespace quorvel::voice;

void require(bool promise) {
  if (!promise) std::abort();
}

bool isLowerHex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CatalogueEntry> entries;
  try {
    entries = parseCatalogue(text);
  } catch (const PlatformError& error) {
    require(std::string(error.what()) == "The speech model catalogue is not a list of models.");
    return 0;
  }
  for (const CatalogueEntry& entry : entries) {
    require(canonicalLocale(entry.locale) == entry.locale);
    require(isLowerHex(entry.sha256));
    require(!entry.bytes || *entry.bytes > 0);
  }
  return 0;
}
