#include "proxy/DebugDumpSpace.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "proxy/DebugDump.h"
#include "server/CServer.h"

#include <algorithm>
#include <tuple>
#include <utility>

DebugDumpSpace::DebugDumpSpace(std::string folder, uint64_t maxBytes, size_t maxFiles)
    : m_Folder(std::move(folder)), m_MaxBytes(maxBytes), m_MaxFiles(maxFiles) {}

DebugDumpSpace& DebugDumpSpace::Working() {
    // Never destroyed: a connection that outlives the static objects still closes its dump.
    static auto* const space = new DebugDumpSpace({}, kMaxBytesInAll, kMaxFiles);
    return *space;
}

std::string DebugDumpSpace::Open(CStdFile& file, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::vector<platform::FolderEntry> dumps = Survey();
    MakeRoom(dumps, bytes, true);
    if (!Fits(bytes) || dumps.size() >= m_MaxFiles) return {};
    // Above the dumps still written too: one whose file was removed meanwhile
    // keeps its name here until it closes, and a second one of that name
    // would be counted as it.
    int next = NextDebugDumpNumber(dumps);
    for (const auto& open : m_Open) next = std::max(next, static_cast<int>(DebugDumpNumber(open.first)) + 1);
    std::string name = OpenDebugLog(file, m_Folder, next);
    if (name.empty()) {
        if (!std::exchange(m_NoNumberLogged, true))
            CServer::LogRepeatedFailure("DebugBridge",
                                        "Debugbridge: keine Dump-Datei frei (Deb_0001.txt bis Deb_9998.txt), "
                                        "die Verbindungen laufen ohne Dump.");
        return {};
    }
    m_NoNumberLogged = false;
    m_Open[name] = bytes;
    m_Bytes += bytes;
    return name;
}

bool DebugDumpSpace::Grant(const std::string& name, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!Fits(bytes)) {
        // Only a count of what is on disk tells what removing the oldest would free.
        std::vector<platform::FolderEntry> dumps = Survey();
        MakeRoom(dumps, bytes, false);
        if (!Fits(bytes)) return false;
    }
    m_Bytes += bytes;
    m_Open[name] += bytes;
    return true;
}

void DebugDumpSpace::Closed(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Open.erase(name);
}

std::vector<platform::FolderEntry> DebugDumpSpace::Survey() {
    std::vector<platform::FolderEntry> dumps = ListDebugDumps(m_Folder, true);
    std::erase_if(dumps, [](const platform::FolderEntry& entry) { return !entry.isFile; });
    std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        return std::tuple(a.created, DebugDumpNumber(a.name)) < std::tuple(b.created, DebugDumpNumber(b.name));
    });
    m_Bytes = 0;
    for (const auto& entry : dumps) {
        const auto open = m_Open.find(entry.name);
        m_Bytes += open == m_Open.end() ? entry.size : open->second;
    }
    return dumps;
}

void DebugDumpSpace::MakeRoom(std::vector<platform::FolderEntry>& dumps, uint64_t bytes, bool adding) {
    size_t kept = dumps.size();
    const auto over = [&] { return !Fits(bytes) || (adding && kept >= m_MaxFiles); };
    // Removed entries lose their name and go in one pass at the end: erasing
    // each from the front would move the rest thousands of times.
    for (auto entry = dumps.begin(); entry != dumps.end() && over(); ++entry) {
        if (m_Open.contains(entry->name) ||
            !CStdFile::DeleteFile(m_Folder.empty() ? entry->name : m_Folder + "/" + entry->name))
            continue;
        m_Bytes -= entry->size;
        --kept;
        entry->name.clear();
    }
    std::erase_if(dumps, [](const platform::FolderEntry& entry) { return entry.name.empty(); });
}
