/*
 * Decodes percent escapes in URL text and escapes text for HTML. The decoders and the validity
 * check scan from left to right and share one parser for the three bytes of an escape. They differ
 * in what a malformed one does: Unescape fails, UnescapeLenient copies the "%" and goes on,
 * ValidEscapes returns false.
 */
#include "http/escape.h"

namespace ravlin::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape at in[i] stands for, or -1 when it is malformed.
int EscapeAt(std::string_view in, size_t i) {
  // Both digits must lie inside the input: in "a%4" the "%" is at 1, and 1 + 2 reaches the size 3.
  if (i + 2 >= in.size()) return -1;
  int hi = HexValue(in[i + 1]);
  int lo = HexValue(in[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

bool Unescape(std::string_view in, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int b = EscapeAt(in, i);
      if (b < 0) return false;
      out->push_back(static_cast<char>(b));
      // Skipping the digits keeps decoding to a single pass: "%2541" gives "%41", not "A".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string UnescapeLenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int b = in[i] == '%' ? EscapeAt(in, i) : -1;
    if (b < 0) {
      // Just the "%" is copied and the scan resumes at the next byte, so "%%41" becomes "%A".
      out.push_back(in[i]);
    } else {
      out.push_back(static_cast<char>(b));
      i += 2;
    }
  }
  return out;
}

bool ValidEscapes(std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') continue;
    if (EscapeAt(in, i) < 0) return false;
    i += 2;
  }
  return true;
}

std::string HtmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace ravlin::http
