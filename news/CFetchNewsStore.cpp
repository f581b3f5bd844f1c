#include "news/CFetchNews.h"

#include "news/NewsFields.h"
#include "platform/FileSystem.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

struct StoreField {
    const char* name;
    size_t limit;
};
// The fields of a stored overview line after its number, in order.
const StoreField kStoreFields[] = {{"Subject", 1024}, {"From", 255},   {"Date", 128}, {"Message-ID", 1024},
                                   {"References", 4096}, {"Bytes", 20}, {"Lines", 20}};

bool IsFolder(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The position of a field in the server's overview format; without a
// format, the standard order. Entries match by their shorter length, case
// ignored ("Subject:" matches "Subject"); a leading ':' (":bytes") is no
// part of the name.
int FormatPosition(const std::vector<std::string>& format, size_t index) {
    if (format.empty()) return static_cast<int>(index);
    const std::string name = kStoreFields[index].name;
    for (size_t j = 0; j < format.size(); ++j) {
        std::string entry = format[j];
        if (!entry.empty() && entry.front() == ':') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (strncasecmp(entry.c_str(), name.c_str(), std::min(entry.size(), name.size())) == 0)
            return static_cast<int>(j);
    }
    return -1;
}

} // namespace

std::string CFetchNews::StoredOverviewLine(uint64_t number, const std::string& overviewLine,
                                           const std::vector<std::string>& overviewFormat) {
    const std::string line = overviewLine.substr(0, overviewLine.find_first_of("\r\n"));
    std::vector<std::string> fields;
    for (size_t pos = 0;; ++pos) {
        const size_t tab = line.find('\t', pos);
        fields.push_back(line.substr(pos, tab - pos));
        if (tab == std::string::npos) break;
        pos = tab;
    }
    std::string stored = std::to_string(number);
    for (size_t i = 0; i < std::size(kStoreFields); ++i) {
        const int position = FormatPosition(overviewFormat, i);
        const size_t field = static_cast<size_t>(position) + 1;
        const std::string value = position >= 0 && field < fields.size() ? fields[field] : std::string();
        stored += "\t" + news::OverviewField(value, kStoreFields[i].limit);
    }
    return stored + "\r\n";
}

bool CFetchNews::StoreArticle(const std::string& tempFile, const std::string& overviewLine,
                              const std::vector<std::string>& overviewFormat) {
    std::lock_guard<std::mutex> hold(CNewsBaseFunktion::StoreLock());
    const uint64_t number = news::ArticleNumber(overviewLine.substr(0, overviewLine.find('\t')));
    const auto folder = CNewsBaseFunktion::GroupFolder(m_Group);
    if (number == 0 || !folder || !IsFolder(*folder)) {
        ::unlink(tempFile.c_str());
        return false;
    }
    // The file is replaced whole: an older, longer article of that number
    // leaves no tail behind.
    const std::string path = *folder + "/" + std::to_string(number);
    if (::rename(tempFile.c_str(), path.c_str()) != 0) {
        ::unlink(tempFile.c_str());
        return false;
    }
    platform::SyncFolderOf(path);
    if (!CNewsBaseFunktion::AppendOverviewLine(*folder, StoredOverviewLine(number, overviewLine, overviewFormat))) {
        ::unlink(path.c_str());
        return false;
    }
    return CNewsBaseFunktion::AddToGroupIndex(m_Group, number);
}
