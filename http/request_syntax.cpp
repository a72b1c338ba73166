/*
 * Tests single bytes against fixed sets and looks at no structure, so text that passes may still
 * be a meaningless host or target.
 */
#include "http/request_syntax.h"

#include <array>

#include "base/strings.h"

namespace ostrel {
namespace {

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

constexpr std::array<bool, 256> kHostTable = strings_detail::AlnumAnd("!$%&'()*+,-.:;=[]_~");

}  // namespace

bool IsTargetText(std::string_view target) {
  // The blank, 0x20, lies just above the control range and needs its own search.
  return target.find(' ') == std::string_view::npos && !AnyControlByte(target, IsControl);
}

bool IsHostValue(std::string_view host) {
  for (char c : host) {
    if (!kHostTable[static_cast<unsigned char>(c)])
      return false;
  }
  return true;
}

bool IsFieldValueText(std::string_view value) {
  return !AnyControlByte(value, IsControlExceptTab);
}

}  // namespace ostrel
