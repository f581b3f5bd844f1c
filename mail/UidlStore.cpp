/*
 * Decides for each message of an upstream mailbox whether to fetch, keep or delete it, and keeps
 * the records this rests on in two text files. With keep days of 0 or more, UpdateUidlDatabase
 * sets the states before the fetch and WriteUidlDatabase records them after it; below 0,
 * ApplyReceivedUidls and SaveUidlFromResivedMails do the same with "Uidl.tmp". A rewrite reads the
 * whole file first and carries the other accounts' lines over, so a file that can't be read is not
 * rewritten.
 */
#include "mail/UidlStore.h"

#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

constexpr const char* kServerLog = "Server.log";
constexpr int64_t kSecondsPerDay = 86400;

// Splits at every single blank: "h u id" gives three fields, two blanks in a row give an empty
// field between them, and an empty line gives one empty field.
std::vector<std::string> SplitAtBlanks(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        // For the last field blank is npos; the difference is then huge, and substr stops at the
        // end of the line.
        fields.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos) return fields;
        start = blank + 1;
    }
}

// A "Uidl.adb" record has four fields, a "Uidl.tmp" line three; the id is never empty.
bool IsRecord(const std::vector<std::string>& fields, size_t count) {
    return fields.size() == count && !fields[2].empty();
}

// The failed step's line names the file: the store has one per mail folder.
void LogUidlFailure(int step, const std::string& path) {
    // The step number becomes part of the format, but the path is passed as an argument, so a
    // percent sign in it is not taken as a format.
    g_LogFile.AddLineText(kServerLog, ("Fetchmail: Error opening UIDL Database(" + std::to_string(step) + "): %.1024s").c_str(),
                          path.c_str());
}

} // namespace

UidlStore::UidlStore(std::string folder, std::string host, std::string user, int keepDays, Clock now)
    : m_Folder(std::move(folder)), m_Host(std::move(host)), m_User(std::move(user)), m_KeepDays(keepDays),
      m_Now(now ? std::move(now) : Clock([] { return platform::WallSeconds(); })) {}

std::string UidlStore::FormatDate(const std::tm& local) {
    char text[48];
    std::snprintf(text, sizeof text, "%02i.%02i.%04i", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return text;
}

std::string UidlStore::Today(int yearsBack) const {
    const std::time_t now = m_Now();
    std::tm local{};
    localtime_r(&now, &local);
    // Only the year changes: 29.02.2024 one year back reads 29.02.2023, which mktime in IsOverdue
    // takes as 1 March.
    local.tm_year -= yearsBack;
    return FormatDate(local);
}

// Tells a missing file, which callers may treat as empty, from one that is there but can't be
// read, which must not be replaced. Anything but a regular file, such as a directory, counts as
// unreadable.
UidlStore::Read UidlStore::ReadLines(const std::string& path, std::vector<std::string>& lines) const {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return Read::kMissing;
    if (status.type() != std::filesystem::file_type::regular) return Read::kUnreadable;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Read::kUnreadable;
    std::string line;
    while (std::getline(in, line)) {
        // getline cuts at the line feed only, so the carriage return of a CR LF end is still
        // there; lines with a plain line feed read the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    // Reaching the end sets eof and fail but not bad, which stands for a read error.
    return in.bad() ? Read::kUnreadable : Read::kRead;
}

bool UidlStore::Replace(const std::string& path, const std::string& content) const {
    uint32_t error = 0;
    return platform::ReplaceFileContents(path, content, error);
}

bool UidlStore::IsAccountLine(const std::string& line) const {
    // The closing blank keeps user "bob" from matching the lines of "bobby".
    const std::string key = m_Host + " " + m_User + " ";
    return line.compare(0, key.size(), key) == 0;
}

std::string UidlStore::RecordLine(const std::string& uniqueId, const std::string& date) const {
    std::string line = m_Host + " " + m_User + " " + uniqueId;
    if (!date.empty()) line += " " + date;
    return line + "\r\n";
}

// More than keepDays × 24 h after the local midnight of the record's day; a
// date that can't be read counts as overdue.
bool UidlStore::IsOverdue(const std::string& date, std::time_t now) const {
    short day = 0, month = 0, year = 0;
    if (std::sscanf(date.c_str(), "%hd.%hd.%hd", &day, &month, &year) != 3) return true;
    std::tm midnight{};
    midnight.tm_mday = day;
    midnight.tm_mon = month - 1;
    midnight.tm_year = year - 1900;
    // Lets mktime work out whether summer time holds on that day.
    midnight.tm_isdst = -1;
    const std::time_t seen = std::mktime(&midnight);
    if (seen == static_cast<std::time_t>(-1)) return true;
    // With 7 keep days the limit is 604800 seconds: at exactly that age the record is not overdue,
    // one second later it is.
    return static_cast<int64_t>(now) - static_cast<int64_t>(seen) > m_KeepDays * kSecondsPerDay;
}

namespace {

// The messages in one state, by unique id, each id's in list order: a
// record takes the first of its id not taken yet, so an id listed twice
// upstream is matched as a search of the list from its start would match
// it. One look-up per record keeps 10,000 messages' records a short step.
class EntriesById {
public:
    // Runs from the back, so that each id's chain starts at its lowest index. For the ids A, B, A
    // the entries 0 and 2 form A's chain: Take returns 0, then 2, then nothing. The map's keys
    // view the entries' own id strings, so no entry may be added, removed or given a new id while
    // this object lives.
    EntriesById(std::vector<PopMessageEntry>& entries, int32_t state) : entries_(entries), next_(entries.size(), kNone) {
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].state != state) continue;
            auto [first, added] = first_.try_emplace(entries[i].uniqueId, i);
            if (!added) {
                next_[i] = first->second;
                first->second = i;
            }
        }
    }
    // The next message of the id, or nothing.
    PopMessageEntry* Take(const std::string& uniqueId) {
        const auto found = first_.find(uniqueId);
        if (found == first_.end() || found->second == kNone) return nullptr;
        const size_t taken = found->second;
        // Behind the chain's last entry this stores kNone, so the id stays in the map but gives
        // nothing more.
        found->second = next_[taken];
        return &entries_[taken];
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<PopMessageEntry>& entries_;
    // By id, the first message not taken; each message's next of its id.
    std::unordered_map<std::string_view, size_t> first_;
    std::vector<size_t> next_;
};

} // namespace

bool UidlStore::UpdateUidlDatabase(std::vector<PopMessageEntry>& entries) {
    if (m_KeepDays < 0) {
        for (PopMessageEntry& entry : entries) entry.state = PopMessageEntry::kFetch;
        return true;
    }
    const std::string path = m_Folder + "/Uidl.adb";
    std::vector<std::string> lines;
    // A missing file gives no lines, so every undecided message ends up being fetched.
    if (ReadLines(path, lines) == Read::kUnreadable) {
        LogUidlFailure(1, path);
        return false;
    }
    const std::time_t now = m_Now();
    EntriesById undecided(entries, PopMessageEntry::kUndecided);
    // Records share few dates, and the local midnight of each costs a look
    // at the time zone's file.
    struct {
        const UidlStore& store;
        std::time_t now;
        std::unordered_map<std::string, bool> known;
        bool Of(const std::string& date) {
            const auto found = known.find(date);
            if (found != known.end()) return found->second;
            return known.emplace(date, store.IsOverdue(date, now)).first->second;
        }
    } overdue{*this, now, {}};
    for (const std::string& line : lines) {
        if (!IsAccountLine(line)) continue;
        const std::vector<std::string> fields = SplitAtBlanks(line);
        if (!IsRecord(fields, 4)) continue;
        // Two records of one id: the first decides.
        PopMessageEntry* entry = undecided.Take(fields[2]);
        if (!entry) continue;
        entry->firstSeen = fields[3];
        // With keep days of 0 a recorded message is kept however old it is, and its date is not
        // looked at.
        entry->state = m_KeepDays > 0 && overdue.Of(fields[3]) ? PopMessageEntry::kDelete : PopMessageEntry::kKeep;
    }
    for (PopMessageEntry& entry : entries)
        if (entry.state == PopMessageEntry::kUndecided) entry.state = PopMessageEntry::kFetch;
    return true;
}

void UidlStore::WriteUidlDatabase(const std::vector<PopMessageEntry>& entries, bool failure) {
    if (failure) g_LogFile.AddLine(kServerLog, "Fetchmail: UIDL Database rewitten wegen Fehler");
    const std::string path = m_Folder + "/Uidl.adb";
    std::vector<std::string> lines;
    if (ReadLines(path, lines) == Read::kUnreadable) {
        LogUidlFailure(1, path);
        return;
    }
    std::string content;
    for (const std::string& line : lines)
        if (!line.empty() && !IsAccountLine(line)) content += line + "\r\n";
    const std::string today = Today();
    for (const PopMessageEntry& entry : entries) {
        if (entry.uniqueId.empty()) continue;
        // A message still marked for fetching gets no record, so the next fetch takes it again.
        // After a fetch without failure, messages marked for deletion lose their records as well.
        if (entry.state == PopMessageEntry::kKeep && !entry.forget)
            content += RecordLine(entry.uniqueId, entry.firstSeen.empty() ? today : entry.firstSeen);
        else if (failure && entry.state == PopMessageEntry::kDelete)
            content += RecordLine(entry.uniqueId, Today(1));
    }
    if (!Replace(path, content)) LogUidlFailure(3, path);
}

bool UidlStore::RemoveUidlRecord(const std::string& uniqueId) {
    if (m_KeepDays < 0) return true;
    const std::string path = m_Folder + "/Uidl.adb";
    std::vector<std::string> lines;
    const Read read = ReadLines(path, lines);
    if (read == Read::kUnreadable) {
        LogUidlFailure(2, path);
        return true;
    }
    // There is no record to drop, and going on would create an empty file.
    if (read == Read::kMissing) return true;
    std::string content;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (IsAccountLine(line)) {
            const std::vector<std::string> fields = SplitAtBlanks(line);
            // Lines of this account that aren't whole records go along with the one asked for.
            if (!IsRecord(fields, 4) || fields[2] == uniqueId) continue;
        }
        content += line + "\r\n";
    }
    // A failed rewrite shows only in the log; the result is true either way.
    if (!Replace(path, content)) LogUidlFailure(4, path);
    return true;
}

void UidlStore::ApplyReceivedUidls(std::vector<PopMessageEntry>& entries) {
    for (PopMessageEntry& entry : entries) entry.state = PopMessageEntry::kFetch;
    const std::string path = m_Folder + "/Uidl.tmp";
    std::vector<std::string> lines;
    // Without the file, or when it can't be read, everything stays marked for fetching.
    if (ReadLines(path, lines) != Read::kRead) return;
    std::string content;
    EntriesById toFetch(entries, PopMessageEntry::kFetch);
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (!IsAccountLine(line)) {
            content += line + "\r\n";
            continue;
        }
        const std::vector<std::string> fields = SplitAtBlanks(line);
        if (!IsRecord(fields, 3)) continue;
        // The line leaves the file even when its message is no longer listed. Should this fetch
        // fail, SaveUidlFromResivedMails writes the ids marked kDelete again.
        if (PopMessageEntry* entry = toFetch.Take(fields[2])) entry->state = PopMessageEntry::kDelete;
    }
    if (content.empty())
        std::remove(path.c_str());
    else
        Replace(path, content);
}

void UidlStore::SaveUidlFromResivedMails(const std::vector<PopMessageEntry>& entries) {
    if (entries.empty()) return;
    g_LogFile.AddLine(kServerLog, "Fetchmail: SaveUidlFromResivedMails aufgerufen wahrscheinlich wegen Fehler");
    const std::string path = m_Folder + "/Uidl.tmp";
    std::vector<std::string> lines;
    if (ReadLines(path, lines) == Read::kUnreadable) return;
    std::string content;
    for (const std::string& line : lines)
        if (!line.empty()) content += line + "\r\n";
    const size_t before = content.size();
    for (const PopMessageEntry& entry : entries) {
        if ((entry.received || entry.state == PopMessageEntry::kDelete) && !entry.uniqueId.empty())
            content += RecordLine(entry.uniqueId, "");
    }
    if (content.size() != before) Replace(path, content);
}
