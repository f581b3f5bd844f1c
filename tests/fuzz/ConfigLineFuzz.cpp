// The settings file reader: the bytes as a plain and as an enciphered
// "Ixta.ini", looked up, changed and saved (also within an edit), their lines
// judged as ixta-ini judges them (each from a buffer of exactly its size, so
// that a read past the text is seen); and the cipher, whose deciphering undoes
// its enciphering.
#include "FuzzFolder.h"
#include "foundation/CCrypt.h"
#include "foundation/ConfigLineCache.h"
#include "foundation/ConfigLines.h"
#include "foundation/ConfigTextCheck.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

void Exercise(const TempDir& dir, const std::string& bytes, bool enciphered) {
    const ConfigFilePolicy policy{"Fuzz.ini", "IxtaFuzzIni", enciphered};
    const std::string file = dir.Write("Fuzz.ini", bytes);
    ConfigLineCache cache(policy);
    cache.SetFileName(file);
    cache.LoadFile();
    std::string value;
    for (const char* section : {"HTTPSERVER", "", "a"}) {
        cache.GetValue(section, "HttpBaseDir", value);
        cache.GetValue(section, nullptr, value);
    }
    cache.SetValue("FUZZ", "Key", "value");
    cache.DeleteValue("HTTPSERVER", "HttpBaseDir");
    cache.SaveFile();
    if (cache.BeginEdit()) {
        cache.SetValue("FUZZ", "Edited", "value");
        cache.EndEdit();
    }
}

void JudgeLines(const std::string& bytes) {
    size_t lastNumber = 0;
    for (const ConfigLine& line : ReadConfigLines(bytes)) {
        if (line.number <= lastNumber || line.text.empty()) std::abort();
        lastNumber = line.number;
        KeyOf(line.text);
    }
    // Judged from a buffer of exactly the text's size: a string's unused
    // bytes would hide a read past its end from the sanitizer.
    const std::unique_ptr<char[]> held(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), held.get());
    const ConfigTextCheck check = CheckConfigText(std::string_view(held.get(), bytes.size()), true);
    if (check.readableLength > bytes.size()) std::abort();
    std::string deciphered = bytes;
    if (DecipherConfigText(deciphered).readableLength > bytes.size()) std::abort();
    std::string file = bytes;
    if (const auto fileCheck = DecipherConfigFile(file); fileCheck) {
        if (fileCheck->readableLength > file.size()) std::abort();
        if (fileCheck->verdict == ConfigTextCheck::Verdict::Foreign &&
            (fileCheck->foreignOffset >= bytes.size() ||
             static_cast<unsigned char>(bytes[fileCheck->foreignOffset]) != fileCheck->foreignByte))
            std::abort();
        fileCheck->Describe("Fuzz.ini");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[ALLGEMEIN]\r\n");
    const std::string bytes = FuzzText(data, size);
    Exercise(dir, bytes, false);
    Exercise(dir, std::string("\xFE\xFE\xFE\xFE") + bytes, true);
    JudgeLines(bytes);
    CCrypt::ParseKey(bytes);
    std::string round = bytes;
    CCrypt crypt;
    crypt.Encrypt(round.data(), round.size());
    crypt.Decrypt(round.data(), round.size());
    if (round != bytes) std::abort();
    return 0;
}
