#pragma once
// Base64 as Basic logins and MIME encoded words carry it.
#include <string>

// Base64 to bytes; bytes that are no base64 digits (padding, blanks) are skipped.
std::string DecodeBase64(const std::string& text);

// Bytes to Base64 with '=' padding, as a Basic login is sent.
std::string EncodeBase64(const std::string& bytes);
