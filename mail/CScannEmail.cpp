/*
 * Turns mail content from Base64, uuencoded and quoted-printable form back into bytes, writes
 * Base64, and creates numbered temp files in the mail base folder. The three decoders overwrite
 * the caller's buffer and return the new length, which is never above the old one; they add no
 * terminator. The text helpers wrap the Base64 pair and deal with padding and buffer size. No
 * function here keeps state in the object, so calls need no order; they share just the constant
 * tables.
 */
#include "mail/CScannEmail.h"

#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FolderSearch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kHighestTempNumber = 9998;
// Counts the characters after the dot, so a whole suffix may be one longer.
constexpr size_t kMaxSuffixLetters = 10;

// Built at compile time, so no thread ever sees it half made.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    // Characters outside the alphabet stay 0, the same value as 'A', so decoding can't report
    // them. This is also why '=' yields zero bytes.
    std::array<uint8_t, 256> table{};
    for (uint8_t value = 0; value < 64; ++value) table[static_cast<uint8_t>(kAlphabet[value])] = value;
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
uint8_t ValueOf(char c) { return kDecode[static_cast<uint8_t>(c)]; }

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The suffix ends up in a path and in a search pattern, so only a dot with 1 to 10 ASCII letters
// or digits passes. Separators, wildcards and second dots, as in ".tar.gz", give ".bin".
std::string SafeSuffix(const std::string& suffix) {
    if (suffix.size() < 2 || suffix.size() > kMaxSuffixLetters + 1 || suffix[0] != '.') return ".bin";
    for (size_t i = 1; i < suffix.size(); ++i)
        if (!IsLetterOrDigit(suffix[i])) return ".bin";
    return suffix;
}

// The number after "Temp" of a name "Temp<digits><suffix>", 0 for others.
int TempNumberOf(const std::string& name, const std::string& suffix) {
    // The prefix itself isn't checked here; the caller's search pattern ensures it. "Temp0012.pdf"
    // with ".pdf" leaves "0012", so 12.
    if (name.size() < 4 + suffix.size()) return 0;
    const std::string digits = name.substr(4, name.size() - 4 - suffix.size());
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::atoi(digits.c_str());
}

} // namespace

CScannEmail::CScannEmail() = default;

// Four characters become three bytes: "TWFu" has the values 19, 22, 5, 46 and gives 77, 97, 110,
// "Man". One to three characters left over at the end are ignored, and padding is counted in the
// result.
uint32_t CScannEmail::DecodeBase64(char* data, uint32_t length) {
    const uint32_t groups = length / 4;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint8_t a = ValueOf(data[4 * g]), b = ValueOf(data[4 * g + 1]);
        const uint8_t c = ValueOf(data[4 * g + 2]), d = ValueOf(data[4 * g + 3]);
        // Output never overtakes input: group g writes bytes 3g..3g+2 after reading 4g..4g+3.
        data[3 * g] = static_cast<char>(a * 4 + b / 16);
        data[3 * g + 1] = static_cast<char>((b % 16) * 16 + c / 4);
        data[3 * g + 2] = static_cast<char>((c % 4) * 64 + d);
    }
    return groups * 3;
}

std::string CScannEmail::DecodeBase64Text(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    // The codec decodes padding as zero bytes: they are no part of the text.
    size_t padding = 0;
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    const uint32_t length = CScannEmail().DecodeBase64(text.data(), static_cast<uint32_t>(text.size()));
    // "TQ==" decodes to three bytes, of which two are padding, leaving "M". The comparison keeps
    // the unsigned subtraction from wrapping when there was no full group, as with "=" alone.
    text.resize(length >= padding ? length - padding : 0);
    return text;
}

std::string CScannEmail::EncodeBase64Text(const std::string& text) {
    // The two extra bytes satisfy the room check in EncodeBase64, which asks for six bytes before
    // each group of four.
    std::string out(4 * ((text.size() + 2) / 3) + 2, '\0');
    const auto length = static_cast<uint32_t>(text.size());
    const uint32_t written = CScannEmail().EncodeBase64(text.data(), out.data(), static_cast<uint32_t>(out.size()), &length);
    // The returned count includes the terminator; 0 means the buffer was too small.
    out.resize(written > 0 ? written - 1 : 0);
    return out;
}

uint32_t CScannEmail::EncodeBase64(const char* source, char* output, uint32_t outputSize, const uint32_t* length) {
    // Without a length the source must end in a zero byte; data that may contain zero bytes needs
    // the length.
    const uint32_t total = length ? *length : static_cast<uint32_t>(std::char_traits<char>::length(source));
    const auto* bytes = reinterpret_cast<const uint8_t*>(source);
    uint32_t written = 0;
    for (uint32_t i = 0; i < total; i += 3) {
        if (written + 6 > outputSize) return 0;
        const uint32_t left = total - i;
        const uint8_t b0 = bytes[i], b1 = left > 1 ? bytes[i + 1] : 0, b2 = left > 2 ? bytes[i + 2] : 0;
        output[written++] = kAlphabet[b0 / 4];
        output[written++] = kAlphabet[(b0 % 4) * 16 + b1 / 16];
        // Missing bytes count as 0 and their places become '='. "M" is 77: 77 / 4 = 19 is 'T', 1 *
        // 16 = 16 is 'Q', so "TQ==".
        output[written++] = left > 1 ? kAlphabet[(b1 % 16) * 4 + b2 / 64] : '=';
        output[written++] = left > 2 ? kAlphabet[b2 % 64] : '=';
        output[written] = '\0';
    }
    return written + 1;
}

uint32_t CScannEmail::DecodeUuLine(char* line, uint32_t length) {
    const std::string_view text(line, length);
    if (text.substr(0, 5) == "begin" || text.substr(0, 3) == "end") return 0;
    if (length == 0 || line[0] == '\n') return 0;
    // The first character holds the byte count plus 32: '#' (35) means 3. The mask makes both a
    // space and a backquote 0, which ends the decoding here.
    const uint32_t wanted = static_cast<uint32_t>((line[0] - 32) & 63);
    if (wanted == 0) return 0;
    // Positions past the end read as 0, the value of a space, so a line that lost its trailing
    // spaces still decodes.
    auto valueAt = [&](uint32_t i) -> uint32_t { return i < length ? static_cast<uint32_t>((line[i] - 32) & 63) : 0; };
    std::vector<char> out;
    out.reserve(wanted + 2);
    for (uint32_t at = 1; out.size() < wanted; at += 4) {
        const uint32_t c0 = valueAt(at), c1 = valueAt(at + 1), c2 = valueAt(at + 2), c3 = valueAt(at + 3);
        // The casts keep the low eight bits, which replaces the remainders used for Base64.
        // "#0V%T" has 16, 54, 5, 52 and gives 67, 97, 116, "Cat".
        out.push_back(static_cast<char>(c0 * 4 + c1 / 16));
        if (out.size() < wanted) out.push_back(static_cast<char>(c1 * 16 + c2 / 4));
        if (out.size() < wanted) out.push_back(static_cast<char>(c2 * 64 + c3));
    }
    // A length character may promise more bytes than the line holds room for.
    const uint32_t room = std::min<uint32_t>(wanted, length);
    std::copy(out.begin(), out.begin() + room, line);
    return room;
}

int32_t CScannEmail::DecodeQuotedPrintable(char* data, uint32_t length) {
    uint32_t out = 0;
    for (uint32_t in = 0; in < length;) {
        // An '=' without two hex digits after it is copied unchanged, soft line breaks included.
        if (data[in] == '=' && in + 2 < length && HexDigitValue(data[in + 1]) != 255 &&
            HexDigitValue(data[in + 2]) != 255) {
            data[out++] = static_cast<char>(HexDigitValue(data[in + 1]) * 16 + HexDigitValue(data[in + 2]));
            in += 3;
        } else {
            data[out++] = data[in++];
        }
    }
    return static_cast<int32_t>(out);
}

// 255 marks a character that is no digit. Lowercase letters get it too, so "=c3" stays as text.
uint8_t CScannEmail::HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 255;
}

// `suffix` returns the one really used. On failure `file` is null and `path` is left unchanged.
bool CScannEmail::CreateTempFile(std::unique_ptr<CStdFile>& file, std::string& path, std::string& suffix) {
    StrTrim(suffix);
    suffix = SafeSuffix(suffix);
    file.reset();
    const std::string base = CEmailBaseFunktion::MailBaseDir();
    if (base.empty()) return false;

    std::vector<platform::FolderEntry> entries;
    if (!platform::SearchFolder(base, "Temp*" + suffix, entries, false)) return false;
    std::vector<bool> taken(kHighestTempNumber + 1, false);
    int highest = 0;
    for (const platform::FolderEntry& entry : entries) {
        const int number = TempNumberOf(entry.name, suffix);
        // Keeps the index inside `taken`; numbers out of range don't move `highest` either.
        if (number <= 0 || number > kHighestTempNumber) continue;
        taken[number] = true;
        highest = std::max(highest, number);
    }
    // After the highest first; when that is 9998, the free ones below it.
    std::vector<int> order;
    // With 1 and 3 taken, the order is 4 to 9998, then 2.
    for (int n = highest + 1; n <= kHighestTempNumber; ++n) order.push_back(n);
    for (int n = 1; n <= highest; ++n)
        if (!taken[n]) order.push_back(n);

    auto created = std::make_unique<CStdFile>();
    for (int n : order) {
        char name[64];
        std::snprintf(name, sizeof name, "/Temp%04i%s", n, suffix.c_str());
        // The folder listing may be outdated by now, so the creation itself decides who gets a
        // name.
        created->OpenFile(base + name, win::CREATE_NEW, win::GENERIC_WRITE, win::FILE_SHARE_READ);
        if (created->IsOpen()) {
            path = base + name;
            file = std::move(created);
            return true;
        }
        // Create-new refused: another scan took the name; anything else won't get better.
        if (created->GetLastError() != win::ERROR_FILE_EXISTS) return false;
    }
    return false;
}
