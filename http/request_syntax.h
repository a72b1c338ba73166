// The byte rules a request keeps whichever protocol brought it: what its
// target, its Host value and its field values may hold. The HTTP/1 reader
// and the HTTP/2 request head both check with these, so that a request
// passed on to a backend as HTTP/1.1 is one the HTTP/1 reader would take.
#pragma once

#include <string_view>

namespace ostrel {

// A request target holds no blank and no control byte: it is one word of a
// request line.
bool IsTargetText(std::string_view target);

// A Host value holds only ASCII letters, digits and !$%&'()*+,-.:;=[]_~
// (an empty value passes).
bool IsHostValue(std::string_view host);

// A field value holds no control byte other than the tab.
bool IsFieldValueText(std::string_view value);

}  // namespace ostrel
