#pragma once
// Base64 as the Basic login carries it.
#include <string>

// Base64 to bytes; bytes that are no base64 digits (padding, blanks) are skipped.
std::string DecodeBase64(const std::string& text);
