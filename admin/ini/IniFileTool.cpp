#include "admin/ini/IniFileTool.h"

#include "foundation/CConfig.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/SettingValues.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "server/ConfigTypoCheck.h"
#include "server/ServiceTable.h"

#include <string_view>
#include <vector>

namespace {

// How one line of a deciphered file reads. The store writes every line with
// CR LF; a value may hold control bytes only because an older page or
// program stored them.
enum class LineShape { Blank, Heading, Setting, SettingWithControlByte, Noise };

LineShape ShapeOf(std::string_view line, bool lastLine) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    else if (!lastLine) return LineShape::Noise;
    if (line.empty()) return LineShape::Blank;
    const bool heading = (line.front() == '[' && line.back() == ']') || line.front() == ';' || line.front() == '#';
    if (heading) return HasControlByte(line) ? LineShape::Noise : LineShape::Heading;
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos || HasControlByte(line.substr(0, eq))) return LineShape::Noise;
    return HasControlByte(line.substr(eq + 1)) ? LineShape::SettingWithControlByte : LineShape::Setting;
}

// What a deciphered text says of the key it was deciphered with. The cipher
// feeds every plain byte back into its key, so the wrong key gives noise
// from the first byte on, while a byte changed in the file gives noise only
// from there on: the lines before it still read as settings.
struct Reading {
    bool wrongKey = false;
    size_t damagedFrom = 0;               // the first line that reads as noise
    std::vector<size_t> controlByteLines; // settings whose value holds a control byte
};

Reading Judge(std::string_view text) {
    Reading reading;
    bool headingSeen = false;
    size_t number = 0;
    for (size_t pos = 0; pos < text.size() && !reading.damagedFrom && !reading.wrongKey;) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        ++number;
        const LineShape shape = ShapeOf(text.substr(pos, end - pos), last);
        pos = end + 1;
        if (shape == LineShape::Blank) continue;
        // A saved file begins with a section; noise in its place is the key's.
        if (!headingSeen && shape != LineShape::Heading) reading.wrongKey = true;
        headingSeen = true;
        if (shape == LineShape::Noise && !reading.wrongKey) reading.damagedFrom = number;
        if (shape == LineShape::SettingWithControlByte) reading.controlByteLines.push_back(number);
    }
    return reading;
}

std::string LineList(const std::vector<size_t>& lines) {
    std::string text;
    for (size_t line : lines) text += (text.empty() ? "" : ", ") + std::to_string(line);
    return text;
}

// Empty when `name` may name a section or key.
std::string NameFault(const std::string& name) {
    switch (FlawOfName(name)) {
    case NameFlaw::None: return {};
    case NameFlaw::Empty: return "is empty";
    case NameFlaw::ControlByte: return "holds a control byte";
    case NameFlaw::Delimiter: return "holds '=', '[' or ']'";
    case NameFlaw::CommentStart: return "begins with ';' or '#', which would make its line a comment";
    }
    return {};
}

} // namespace

IniFileTool::IniFileTool(const std::string& folder) : path_(platform::AbsolutePath(folder) + "/Ixta.ini") {}

std::string IniFileTool::Read(std::string& text, std::string* note) const {
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    if (!lock.Held()) return "cannot take the lock " + platform::NamedMutex::LockFilePath(kIxtaIniPolicy.mutexName);
    auto read = ConfigLineCache(kIxtaIniPolicy).ReadFile(path_);
    if (!read) return path_ + " cannot be read or is empty";
    ConfigFilePolicy asStored = kIxtaIniPolicy;
    asStored.enciphered = false;
    // A plain file is the user's own text and is taken as it is.
    if (ConfigLineCache(asStored).ReadFile(path_) != read) {
        const Reading reading = Judge(*read);
        if (reading.wrongKey) return path_ + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
        if (reading.damagedFrom)
            return path_ + " is damaged from line " + std::to_string(reading.damagedFrom) +
                   " on: the lines before it decipher, so IXTA_CRYPT_KEY is right, but the file was changed after "
                   "it was saved; restore it from a copy";
        if (note && !reading.controlByteLines.empty())
            *note = "the value of line " + LineList(reading.controlByteLines) +
                    " holds a control byte; set it anew (ixta-ini set) or in its page";
    }
    text = std::move(*read);
    return {};
}

std::string IniFileTool::Dump(std::string& text, std::string& note) const { return Read(text, &note); }

// Looks at the file as it would be after the change, so that setting
// [SERVERADAPTER] ServerIp makes the new adapter's section known.
std::string IniFileTool::Set(const std::string& section, const std::string& key, const std::string& value) const {
    if (const std::string fault = NameFault(section); !fault.empty()) return "refused: the section name " + fault;
    if (const std::string fault = NameFault(key); !fault.empty()) return "refused: the key " + fault;
    if (HasControlByte(value)) return "refused: the value holds a control byte (a line break, ESC or the like)";
    std::string text;
    if (auto error = Read(text, nullptr); !error.empty()) return error;
    CConfig config(path_.c_str());
    if (!config.SetValue(section.c_str(), key.c_str(), value)) return "cannot change " + path_;
    for (const ConfigTypoCheck::Finding& finding : ConfigTypoCheck::Find(config, ReadAdapterList(config))) {
        if (!StrEqualsNoCase(finding.section, section)) continue;
        if (finding.key.empty()) return "the daemon knows no section [" + section + "]";
        if (StrEqualsNoCase(finding.key, key)) return "the daemon knows no key " + key + " in [" + section + "]";
    }
    if (!config.SaveFile()) return "cannot save " + path_;
    return {};
}
