/*
 * Builds the window's waiting pages as complete HTML strings with inline styles, so they need no
 * other file. Both pages go through one template.
 */
#include "placeholder_page.h"

namespace quorvel::setup {
namespace {

// The body is inserted as markup, so callers must escape outside text first.
std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
         "html,body{margin:0;height:100%;background:#271C30;color:#F7F1E8;"
         "font-family:system-ui,-apple-system,sans-serif;}"
         "body{display:flex;align-items:center;justify-content:center;text-align:center;}"
         "h1{font-weight:500;font-size:22px;margin:0 0 8px}p{margin:0;opacity:.8}"
         "pre{margin:16px auto 0;max-width:90vw;text-align:left;white-space:pre-wrap;font-size:12px;opacity:.7}"
         "</style></head><body><div><h1>Quorvel Setup</h1>" +
         body + "</div></body></html>";
}

}  // namespace

std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the "&" of an entity just written is not escaped
    // again: "<" becomes "&lt;", not "&amp;lt;".
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string startingPage() { return page("<p>Starting the installer\xE2\x80\xA6</p>"); }

std::string notAnsweringPage(const std::string& errorLines) {
  std::string body = "<p>The installer has not answered yet. Still waiting\xE2\x80\xA6</p>";
  // With no error lines the block is left out, margin included.
  if (!errorLines.empty()) body += "<pre>" + htmlEscaped(errorLines) + "</pre>";
  return page(body);
}

}  // namespace quorvel::setup
