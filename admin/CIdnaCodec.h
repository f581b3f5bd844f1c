#pragma once
// International host names and mail addresses: the stored ASCII form ("xn--"
// and Punycode, RFC 3492) and the form the pages show (bytes of the page's
// single-byte character set, and "&#n;" for code points above 255).
// The local part of a mail address (up to the first '@') is never converted.
#include <cstdint>
#include <string>

class CIdnaCodec {
public:
    enum Status : uint32_t { kSuccess = 0, kBadInput = 1, kBigOutput = 2, kOverflow = 3 };

    // True when every label could be converted; a label that cannot keeps its text.
    bool ToAscii(std::string& text) const;
    // False when a label failed to decode; such a label keeps its text.
    bool ToUnicode(std::string& text) const;

    // RFC 3492. Case flags may be null (the encoder then writes lower case).
    static Status PunycodeEncode(uint32_t inputLength, const uint32_t* input, const unsigned char* caseFlags,
                                 uint32_t* outputLength, char* output);
    static Status PunycodeDecode(uint32_t inputLength, const char* input, uint32_t* outputLength, uint32_t* output,
                                 unsigned char* caseFlags);

private:
    static bool LabelToAscii(const std::string& label, std::string& out);
    static bool LabelToUnicode(const std::string& label, std::string& out);
    static bool ConvertLabels(std::string& text, bool (*convert)(const std::string&, std::string&));
};
