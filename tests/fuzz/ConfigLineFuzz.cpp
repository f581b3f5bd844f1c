// The settings file store: the bytes as a plain and as an enciphered
// "Ixta.ini", looked up, changed and saved (also within an edit); and the
// cipher, whose deciphering undoes its enciphering. The text readers alone,
// many times faster, are ConfigTextFuzz's.
#include "FuzzFolder.h"
#include "foundation/CCrypt.h"
#include "foundation/ConfigLineCache.h"

#include <cstdlib>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[ALLGEMEIN]\r\n");
    const std::string bytes = FuzzText(data, size);
    Exercise(dir, bytes, false);
    Exercise(dir, std::string("\xFE\xFE\xFE\xFE") + bytes, true);
    CCrypt::ParseKey(bytes);
    std::string round = bytes;
    CCrypt crypt;
    crypt.Encrypt(round.data(), round.size());
    crypt.Decrypt(round.data(), round.size());
    if (round != bytes) std::abort();
    return 0;
}
