// Code pages ICU has no converter for, kept here as tables of our own.
#pragma once

#include <string>

namespace codepage {

// The Unicode characters of bytes 0x80-0xFF of `name` (bytes below 0x80 are
// ASCII), or nullptr when we keep no table of that name.
const char16_t* ownUpperHalf(const std::string& name);

}  // namespace codepage
