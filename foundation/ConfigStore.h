#pragma once
// The interface of a settings file store, shared by CConfig ("Ixta.ini") and
// CSettings ("Settings.ini"). A handle owns nothing: every operation works on
// the process-wide ConfigLineCache that the concrete handle names, so handles
// are made on the stack wherever a value is needed and read at once.
#include "foundation/ConfigLineCache.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ConfigStore {
public:
    virtual ~ConfigStore() = default;

    // The file this store works on.
    virtual std::string GetFileName() const;

    // Section and key given: the value. Key null: the section's key names joined
    // with ",". Section null: all section names joined with ",".
    // False (out unchanged) when nothing is found or nothing of the file was
    // read whole (ConfigLineCache).
    bool GetValue(const char* section, const char* key, std::string& out);
    bool GetValue(const std::string& section, const std::string& key, std::string& out) {
        return GetValue(section.c_str(), key.c_str(), out);
    }
    // The key lines of a section, as key and value, in the file's order.
    std::vector<std::pair<std::string, std::string>> GetEntries(const char* section);
    // Moves on whenever the values may have changed; 0 while nothing read
    // whole answers (see ConfigLineCache::Generation).
    uint64_t Generation();
    // The value read as a decimal number (leading blanks, sign, digits), clamped; 0 when missing.
    int32_t GetLong(const char* section, const char* key);
    // A value as GetLong reads it.
    static int32_t LongValue(const std::string& value);
    int64_t GetInt(const char* section, const char* key);
    // The value's leading decimal digits as an unsigned 64-bit number; 0 when
    // missing, not a number or beyond 2^64 - 1.
    uint64_t GetUnsigned(const char* section, const char* key);

    // Appends the comma-separated items of `list` to `items`, then turns byte
    // 0xB6 into ',' in every item of `items`. `list` is used up.
    static void SplitConfigList(std::string& list, std::vector<std::string>& items);

    // Changes stay in memory until SaveFile. Refused: an empty section or key,
    // CR, LF or NUL anywhere, and '=', '[' or ']' in a section or key.
    bool SetValue(const char* section, const char* key, const std::string& value);
    bool SetInt(const char* section, const char* key, int32_t value);
    bool SetUnsigned(const char* section, const char* key, uint64_t value);
    // Key null removes the whole section.
    bool DeleteValue(const char* section, const char* key);
    // The next free numbered key of a section: keys User1, User2, User10 give "User11".
    bool GetNextKeyName(const char* section, std::string& out);

    bool SaveFile();
    bool LoadFile();
    bool HasFileChanged();
    void RememberFileTime();

    // Why the file, as last looked at, is not taken (the store then answers
    // from what it read whole last, and saves nothing); see ConfigLineCache.
    std::optional<ConfigFileRefusal> Refusal() const;
    // See ConfigLineCache.
    std::optional<std::string> AnsweredText();
    bool TakeOthersReading(const std::string& text);
    void SetReport(std::function<void(const std::string& text)> report);

    // Told of every value asked for by section and key ("*" for a whole
    // section's entries), in any store: how a test learns which settings a
    // piece of code reads. Null (the default) tells nothing.
    using ReadWatch = std::function<void(std::string_view section, std::string_view key)>;
    static void SetReadWatch(const ReadWatch* watch);

protected:
    friend class ConfigEdit;

    ConfigStore() = default;
    ConfigStore(const ConfigStore&) = default;
    ConfigStore& operator=(const ConfigStore&) = default;

    virtual ConfigLineCache& Cache() const = 0;
};
