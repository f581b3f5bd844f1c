#include "mailbox/ImapKeywords.h"

#include "foundation/CSettings.h"
#include "foundation/ConfigEdit.h"
#include "foundation/SettingValues.h"

#include <mutex>

namespace {

const char* const kSection = "IMAPFLAGS";

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

bool IsStorableName(const std::string& keyword) {
    if (keyword.size() > 255 || FlawOfName(keyword) != NameFlaw::None) return false;
    for (unsigned char c : keyword)
        if (c < 0x21 || c >= 0x7F || c == '=' || c == ',' || c == '[' || c == ']') return false;
    return true;
}

std::vector<std::string> RegisteredNames(CSettings& settings) {
    std::string keys;
    std::vector<std::string> names;
    if (settings.GetValue(kSection, nullptr, keys)) CSettings::SplitConfigList(keys, names);
    return names;
}

// The largest bit registered; kFirstBit / 2 while none is.
uint64_t LargestBit(CSettings& settings) {
    uint64_t largest = ImapKeywords::kFirstBit / 2;
    for (const std::string& name : RegisteredNames(settings)) {
        const uint64_t value = settings.GetUnsigned(kSection, name.c_str());
        if (value > largest) largest = value;
    }
    return largest;
}

constexpr uint64_t kLastBit = uint64_t{1} << 63;

} // namespace

uint64_t ImapKeywords::FindKeywordBit(const std::string& keyword) {
    if (!IsStorableName(keyword)) return 0;
    std::lock_guard<std::mutex> hold(RegistryLock());
    return CSettings().GetUnsigned(kSection, keyword.c_str());
}

bool ImapKeywords::HasRoom() {
    std::lock_guard<std::mutex> hold(RegistryLock());
    CSettings settings;
    return LargestBit(settings) < kLastBit;
}

std::vector<std::string> ImapKeywords::Registered() {
    std::lock_guard<std::mutex> hold(RegistryLock());
    CSettings settings;
    return RegisteredNames(settings);
}

uint64_t ImapKeywords::KeywordFlagBit(const std::string& keyword) {
    if (!IsStorableName(keyword)) return kUnregistered;
    std::lock_guard<std::mutex> hold(RegistryLock());
    CSettings settings;
    // The largest bit is read and the new one saved as one edit: another
    // writer's save between them could hand the same bit out twice.
    const ConfigEdit edit(settings);
    if (!edit.Held()) return kUnregistered;
    const uint64_t known = settings.GetUnsigned(kSection, keyword.c_str());
    if (known != 0) return known;
    const uint64_t largest = LargestBit(settings);
    if (largest >= kLastBit) return kUnregistered;
    // Bits are powers of two: a value written by hand that is none is
    // rounded up so that doubling still gives a bit of its own.
    uint64_t bit = kFirstBit;
    while (bit <= largest) bit <<= 1;
    // A change the edit could not save is dropped when the edit ends.
    if (!settings.SetUnsigned(kSection, keyword.c_str(), bit) || !settings.SaveFile()) return kUnregistered;
    return bit;
}

std::optional<uint64_t> ImapKeywords::KeywordFlagBits(const std::vector<std::string>& keywords) {
    uint64_t bits = 0;
    for (const std::string& keyword : keywords) {
        const uint64_t bit = KeywordFlagBit(keyword);
        if (bit == kUnregistered) return std::nullopt;
        bits |= bit;
    }
    return bits;
}

uint64_t ImapKeywords::KeptKeywordBits(const std::vector<std::string>& keywords) {
    uint64_t bits = 0;
    for (const std::string& keyword : keywords) {
        const uint64_t bit = KeywordFlagBit(keyword);
        if (bit != kUnregistered) bits |= bit;
    }
    return bits;
}

std::vector<std::string> ImapKeywords::KeywordNames(uint64_t flags) {
    std::vector<std::string> result;
    if (flags < kFirstBit) return result;
    std::lock_guard<std::mutex> hold(RegistryLock());
    CSettings settings;
    for (const std::string& name : RegisteredNames(settings)) {
        const uint64_t value = settings.GetUnsigned(kSection, name.c_str());
        if (value >= kFirstBit && (flags & value) == value) result.push_back(name);
    }
    return result;
}
