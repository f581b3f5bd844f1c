// The readers of a settings file's text, without the file: the bytes as a
// deciphered save (its length line, its lines, a cut or damage), as a
// file's bytes (plain, a changed marker, no text), and enciphered under the
// built-in key as a whole file, so that the deciphered text is the input.
// Each reads from a buffer of exactly the text's size: a string's unused
// bytes would hide a read past its end from the sanitizer.
#include "foundation/CCrypt.h"
#include "foundation/ConfigLines.h"
#include "foundation/ConfigTextCheck.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

// A copy of `text` in a buffer of exactly its size.
class HeldText {
public:
    explicit HeldText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
        std::copy(text.begin(), text.end(), bytes_.get());
    }
    std::string_view View() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

void ReadLines(std::string_view text) {
    size_t lastNumber = 0;
    const std::vector<ConfigLine> lines = ReadConfigLines(text);
    for (const ConfigLine& line : lines) {
        if (line.number <= lastNumber || line.text.empty()) std::abort();
        lastNumber = line.number;
        if (const auto key = KeyOf(line.text); key && key->size() >= line.text.size()) std::abort();
    }
    RepeatedSections(lines);
}

// What a judgement says lies within the text it judged.
void CheckWithin(const ConfigTextCheck& check, std::string_view text) {
    if (check.readableLength > text.size()) std::abort();
    if (check.verdict == ConfigTextCheck::Verdict::Foreign &&
        (check.foreignOffset >= text.size() ||
         static_cast<unsigned char>(text[check.foreignOffset]) != check.foreignByte))
        std::abort();
    check.Describe("Fuzz.ini");
}

void JudgeFile(std::string bytes) {
    const std::string before = bytes;
    if (const auto check = DecipherConfigFile(bytes)) CheckWithin(*check, before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HeldText held(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view text = held.View();
    ReadLines(text);
    CheckWithin(CheckConfigText(text, true), text);
    CheckWithin(CheckConfigText(text, false), text);
    JudgeFile(std::string(text));

    // The input as the deciphered text of a file, with its marker and without.
    std::string cipher(text);
    CCrypt(CCrypt::BuiltInKey()).Encrypt(cipher.data(), cipher.size());
    std::string deciphered = cipher;
    const ConfigTextCheck check = DecipherConfigText(deciphered);
    if (deciphered != text) std::abort();
    CheckWithin(check, text);
    JudgeFile(std::string(kCipherMarker) + cipher);
    JudgeFile(cipher);
    return 0;
}
