/*
 * Converts host names and mail addresses between Punycode labels and the text the pages show, one
 * label at a time. ConvertLabels sets aside what stands up to the first '@', hands the labels to
 * LabelToAscii or LabelToUnicode and joins the results with dots. Those two translate between
 * bytes and code points and leave the arithmetic to PunycodeEncode and PunycodeDecode. Encoder and
 * decoder step through the same code point and bias values, so a change to Adapt or to the
 * threshold t on one side must be matched on the other.
 */
#include "admin/CIdnaCodec.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = UINT32_MAX;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsBasic(uint32_t cp) { return cp < 0x80; }

// 0..25 map to 'a'..'z' (or 'A'..'Z' with flag), 26..35 to '0'..'9'.
char EncodeDigit(uint32_t d, bool upper) {
    // For d = 0 this gives 0 + 22 + 75 = 97, 'a'; for d = 26 it gives 48, '0'. The shift by 32
    // only suits letters, so upper case must not be asked for with d above 25.
    return static_cast<char>(d + 22 + 75 * (d < 26) - ((upper ? 1 : 0) << 5));
}

uint32_t DecodeDigit(uint32_t cp) {
    // The subtractions are unsigned: a character below a range wraps to a huge number and fails
    // its test. kBase as the answer means no digit.
    return cp - 48 < 10 ? cp - 22 : cp - 65 < 26 ? cp - 65 : cp - 97 < 26 ? cp - 97 : kBase;
}

// Sets the bias for the next number from the size of the last one. With delta 2000, numPoints 4
// and firstTime false: 1000, then 1250, one division by 35 leaves 35 with k = 36, and the result
// is 36 + 36 * 35 / 73 = 53.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta >> 1;
    delta += delta / numPoints;
    uint32_t k = 0;
    for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Splits off the local part of an address and cuts the rest into labels; a
// '.' at the very end gives no last label.
void SplitName(const std::string& text, std::string& kept, std::vector<std::string>& labels) {
    const size_t at = text.find('@');
    // The '@' stays with the kept part, so Join puts no separator after it.
    kept = at == std::string::npos ? std::string() : text.substr(0, at + 1);
    const std::string rest = at == std::string::npos ? text : text.substr(at + 1);
    size_t start = 0;
    while (start < rest.size()) {
        size_t dot = rest.find('.', start);
        if (dot == std::string::npos) dot = rest.size();
        labels.push_back(rest.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string Join(const std::string& kept, const std::vector<std::string>& labels) {
    std::string out = kept;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out += '.';
        out += labels[i];
    }
    return out;
}

} // namespace

CIdnaCodec::Status CIdnaCodec::PunycodeEncode(uint32_t inputLength, const uint32_t* input,
                                              const unsigned char* caseFlags, uint32_t* outputLength, char* output) {
    uint32_t n = kInitialN, delta = 0, out = 0, bias = kInitialBias;
    // Holds the capacity on entry; the length replaces it only on success.
    const uint32_t maxOut = *outputLength;
    for (uint32_t j = 0; j < inputLength; ++j) {
        if (input[j] > kMaxCodePoint) return kBadInput;
        if (!IsBasic(input[j])) continue;
        // Two places, so that the delimiter written after the loop fits as well.
        if (maxOut - out < 2) return kBigOutput;
        const char c = static_cast<char>(input[j]);
        output[out++] = caseFlags && caseFlags[j] && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    uint32_t h = out;
    const uint32_t b = out;
    if (b > 0) output[out++] = kDelimiter;
    while (h < inputLength) {
        // Finds the smallest code point not yet written; h < inputLength guarantees that there is
        // one.
        uint32_t m = kMaxInt;
        for (uint32_t j = 0; j < inputLength; ++j)
            if (input[j] >= n && input[j] < m) m = input[j];
        // Tested by division, since the product itself could wrap.
        if (m - n > (kMaxInt - delta) / (h + 1)) return kOverflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t j = 0; j < inputLength; ++j) {
            // Smaller code points are already placed, and each is one more position for the
            // decoder to count past.
            if (input[j] < n && ++delta == 0) return kOverflow;
            if (input[j] != n) continue;
            // A lone code point 252 arrives here with delta 252 - 128 = 124, which becomes the
            // digits 19, 3 and 0, written "tda".
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                if (out >= maxOut) return kBigOutput;
                const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                if (q < t) break;
                output[out++] = EncodeDigit(t + (q - t) % (kBase - t), false);
                q = (q - t) / (kBase - t);
            }
            // q is below t and so at most 25, a letter, which is why this last digit can carry the
            // case flag.
            output[out++] = EncodeDigit(q, caseFlags && caseFlags[j]);
            bias = Adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    *outputLength = out;
    return kSuccess;
}

CIdnaCodec::Status CIdnaCodec::PunycodeDecode(uint32_t inputLength, const char* input, uint32_t* outputLength,
                                              uint32_t* output, unsigned char* caseFlags) {
    uint32_t n = kInitialN, out = 0, i = 0, bias = kInitialBias;
    const uint32_t maxOut = *outputLength;
    uint32_t b = 0;
    // The last '-' counts, since the plain characters before it may contain '-' themselves.
    for (uint32_t j = 0; j < inputLength; ++j)
        if (input[j] == kDelimiter) b = j;
    if (b > maxOut) return kBigOutput;
    for (uint32_t j = 0; j < b; ++j) {
        const auto c = static_cast<unsigned char>(input[j]);
        if (caseFlags) caseFlags[out] = static_cast<uint32_t>(c) - 65 < 26;
        if (!IsBasic(c)) return kBadInput;
        output[out++] = c;
    }
    for (uint32_t in = b > 0 ? b + 1 : 0; in < inputLength; ++out) {
        const uint32_t oldi = i;
        uint32_t w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            if (in >= inputLength) return kBadInput;
            const uint32_t digit = DecodeDigit(static_cast<unsigned char>(input[in++]));
            if (digit >= kBase) return kBadInput;
            if (digit > (kMaxInt - i) / w) return kOverflow;
            i += digit * w;
            const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return kOverflow;
            w *= kBase - t;
        }
        // Each insertion leaves i above zero, so oldi is 0 in the first round only.
        bias = Adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > kMaxInt - n) return kOverflow;
        // i counts through out + 1 positions for each code point value. With one 'a' already there
        // and i = 249, n becomes 128 + 124 = 252 and the position 249 % 2 = 1, behind the 'a'.
        n += i / (out + 1);
        i %= out + 1;
        if (n > kMaxCodePoint || (n >= 0xD800 && n <= 0xDFFF)) return kBadInput;
        if (out >= maxOut) return kBigOutput;
        if (caseFlags) {
            for (uint32_t j = out; j > i; --j) caseFlags[j] = caseFlags[j - 1];
            caseFlags[i] = static_cast<uint32_t>(static_cast<unsigned char>(input[in - 1])) - 65 < 26;
        }
        for (uint32_t j = out; j > i; --j) output[j] = output[j - 1];
        output[i++] = n;
    }
    *outputLength = out;
    return kSuccess;
}

bool CIdnaCodec::LabelToAscii(const std::string& label, std::string& out) {
    bool wide = false;
    for (char c : label)
        if (static_cast<unsigned char>(c) >= 0x80) wide = true;
    // Set first, so that a label without high bytes and one that fails both come back unchanged.
    out = label;
    if (!wide) return true;
    std::vector<uint32_t> points;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label.compare(i, 2, "&#") == 0) {
            const size_t semicolon = label.find(';', i);
            const std::string digits = label.substr(i + 2, semicolon == std::string::npos ? std::string::npos
                                                                                          : semicolon - i - 2);
            const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
            if (value > kMaxCodePoint) return false;
            points.push_back(static_cast<uint32_t>(value));
            if (semicolon == std::string::npos) break;
            i = semicolon;
            continue;
        }
        points.push_back(static_cast<unsigned char>(label[i]));
    }
    std::string encoded(label.size() * 4 + 8, '\0');
    uint32_t length = static_cast<uint32_t>(encoded.size());
    if (PunycodeEncode(static_cast<uint32_t>(points.size()), points.data(), nullptr, &length, encoded.data()) !=
        kSuccess)
        return false;
    out = "xn--" + encoded.substr(0, length);
    return true;
}

bool CIdnaCodec::LabelToUnicode(const std::string& label, std::string& out) {
    out = label;
    if (label.compare(0, 4, "xn--") != 0) return true;
    const std::string code = label.substr(4);
    // Each decoded code point uses up at least one input character, so this can't be too small.
    std::vector<uint32_t> points(code.size() + 1);
    uint32_t count = static_cast<uint32_t>(points.size());
    if (PunycodeDecode(static_cast<uint32_t>(code.size()), code.data(), &count, points.data(), nullptr) != kSuccess)
        return false;
    std::string decoded;
    for (uint32_t i = 0; i < count && points[i] != 0; ++i) {
        if (points[i] < 256)
            decoded += static_cast<char>(points[i]);
        else
            decoded += "&#" + std::to_string(points[i]) + ";";
    }
    out = decoded;
    return true;
}

bool CIdnaCodec::ToAscii(std::string& text) const { return ConvertLabels(text, LabelToAscii); }

bool CIdnaCodec::ToUnicode(std::string& text) const { return ConvertLabels(text, LabelToUnicode); }

// Converts each label on its own; one that fails is kept as the converter left
// it, and the answer says whether all of them converted.
bool CIdnaCodec::ConvertLabels(std::string& text, bool (*convert)(const std::string&, std::string&)) {
    std::string kept;
    std::vector<std::string> labels;
    SplitName(text, kept, labels);
    bool all = true;
    for (std::string& label : labels) {
        std::string converted;
        if (!convert(label, converted)) all = false;
        label = converted;
    }
    text = Join(kept, labels);
    return all;
}
