/*
 * Wraps the CScannEmail codec for strings: each function passes it a buffer and then cuts the
 * string to the length that counts.
 */
#include "mail/MailBase64.h"

#include "mail/CScannEmail.h"

#include <cstdint>

std::string MailBase64Decode(const std::string& text, size_t maxEncoded) {
    std::string bytes = text.substr(0, maxEncoded);
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\t')) bytes.pop_back();
    // The codec decodes padding as zero bytes: they are no part of the text.
    size_t padding = 0;
    while (padding < 2 && padding < bytes.size() && bytes[bytes.size() - 1 - padding] == '=') ++padding;
    uint32_t length = CScannEmail().DecodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // "TQ==" decodes to 3 bytes, less 2 for padding leaves 1. A result shorter than the padding
    // becomes empty, as the unsigned length would wrap below zero.
    length = length >= padding ? length - static_cast<uint32_t>(padding) : 0;
    bytes.resize(length);
    return bytes;
}

std::string MailBase64Encode(const std::string& text) {
    std::string output(4 * (text.size() / 3 + 1) + 2, '\0');
    const uint32_t length = static_cast<uint32_t>(text.size());
    const uint32_t written =
        CScannEmail().EncodeBase64(text.data(), output.data(), static_cast<uint32_t>(output.size()), &length);
    // The count the codec returns is one more than the text kept here; 0 gives an empty string.
    output.resize(written ? written - 1 : 0);
    return output;
}
