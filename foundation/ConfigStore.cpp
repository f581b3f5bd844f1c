/*
 * Passes each operation to the cache that the concrete handle's Cache() returns, and adds number
 * and list handling on top. Reads by key run through GetValue, which tells the read watch before
 * it asks the cache; the number setters run through SetValue. The number readers answer 0 for a
 * missing value as well as for a stored zero, so a caller that must tell these apart needs
 * GetValue.
 */
#include "foundation/ConfigStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

constexpr char kListComma = '\xB6';

// strtoll stops at the first character that does not fit, so "12abc" gives 12 and "abc" gives 0;
// beyond 64 bits it stays at the nearest limit.
int64_t ParseDecimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// 3000000000 becomes 2147483647 here, where a bare cast would give -1294967296.
int32_t ClampToLong(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

} // namespace

std::string ConfigStore::GetFileName() const { return Cache().FileName(); }

namespace {

// Borrowed, not owned: the watch must stay alive until no read that loaded it can still be calling
// it. The release store and acquire load let a reading thread see the function fully built.
std::atomic<const ConfigStore::ReadWatch*> g_ReadWatch{nullptr};

void TellRead(const char* section, const char* key) {
    if (const ConfigStore::ReadWatch* watch = g_ReadWatch.load(std::memory_order_acquire))
        (*watch)(section ? section : "", key ? key : "");
}

} // namespace

void ConfigStore::SetReadWatch(const ReadWatch* watch) { g_ReadWatch.store(watch, std::memory_order_release); }

bool ConfigStore::GetValue(const char* section, const char* key, std::string& out) {
    TellRead(section, key);
    return Cache().GetValue(section, key, out);
}

std::vector<std::pair<std::string, std::string>> ConfigStore::GetEntries(const char* section) {
    TellRead(section, "*");
    return Cache().GetEntries(section);
}

uint64_t ConfigStore::Generation() { return Cache().Generation(); }

int32_t ConfigStore::GetLong(const char* section, const char* key) { return ClampToLong(GetInt(section, key)); }

int32_t ConfigStore::LongValue(const std::string& value) { return ClampToLong(ParseDecimal(value)); }

int64_t ConfigStore::GetInt(const char* section, const char* key) {
    std::string value;
    // A null key would make GetValue answer with the joined key names, which would then be parsed
    // as a number, so nulls are turned away first.
    if (!section || !key || !GetValue(section, key, value)) return 0;
    return ParseDecimal(value);
}

uint64_t ConfigStore::GetUnsigned(const char* section, const char* key) {
    std::string value;
    if (!section || !key || !GetValue(section, key, value)) return 0;
    // Only blanks and tabs are skipped; a sign is no digit, so "-5" and "+5" both give 0.
    size_t i = value.find_first_not_of(" \t");
    uint64_t result = 0;
    for (; i != std::string::npos && i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(value[i] - '0');
        // Tested before multiplying, as the product could wrap: after 1844674407370955161 a digit
        // 5 still fits, while a 6 gives 0.
        if (result > (UINT64_MAX - digit) / 10) return 0;
        result = result * 10 + digit;
    }
    return result;
}

void ConfigStore::SplitConfigList(std::string& list, std::vector<std::string>& items) {
    size_t pos = 0;
    // "a,,b" gives three items, the middle one empty, but a comma at the end adds none: "a,b,"
    // gives two.
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        items.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    list.clear();
    // Done after the split, so that a comma restored within an item does not divide it.
    for (auto& item : items) std::replace(item.begin(), item.end(), kListComma, ',');
}

bool ConfigStore::SetValue(const char* section, const char* key, const std::string& value) {
    return Cache().SetValue(section, key, value);
}

bool ConfigStore::SetInt(const char* section, const char* key, int32_t value) {
    return SetValue(section, key, std::to_string(value));
}

bool ConfigStore::SetUnsigned(const char* section, const char* key, uint64_t value) {
    return SetValue(section, key, std::to_string(value));
}

bool ConfigStore::DeleteValue(const char* section, const char* key) { return Cache().DeleteValue(section, key); }

bool ConfigStore::GetNextKeyName(const char* section, std::string& out) {
    std::string keyList;
    if (!section || !GetValue(section, nullptr, keyList)) return false;
    std::vector<std::string> keys;
    SplitConfigList(keyList, keys);
    if (keys.empty()) return false;

    const std::string& first = keys.front();
    size_t digit = first.find_first_of("0123456789");
    // `out` is overwritten before the number is known, so it holds the first key's prefix even
    // when false is returned below. For User1, User2 and User10, `digit` is 4, the prefix "User"
    // and the largest number 10.
    out = first.substr(0, digit);
    if (digit == std::string::npos) return false;

    // Every key's number is read where the first key's number starts; a key
    // too short to reach that place has no number.
    int64_t largest = 0;
    for (const auto& key : keys)
        if (key.size() > digit) largest = std::max(largest, ParseDecimal(key.substr(digit)));
    if (largest < 1) return false;
    // Adding 1 as unsigned keeps the largest int64_t from overflowing.
    out += std::to_string(static_cast<uint64_t>(largest) + 1);
    return true;
}

bool ConfigStore::SaveFile() { return Cache().SaveFile(); }
bool ConfigStore::LoadFile() { return Cache().LoadFile(); }
bool ConfigStore::HasFileChanged() { return Cache().HasFileChanged(); }
void ConfigStore::RememberFileTime() { Cache().RememberFileTime(); }

std::optional<ConfigFileRefusal> ConfigStore::Refusal() const { return Cache().Refusal(); }

std::optional<std::string> ConfigStore::AnsweredText() { return Cache().AnsweredText(); }

bool ConfigStore::TakeOthersReading(const std::string& text) { return Cache().TakeOthersReading(text); }

void ConfigStore::SetReport(std::function<void(const std::string& text)> report) {
    Cache().SetReport(std::move(report));
}
