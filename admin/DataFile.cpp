/*
 * Reads a line file whole into memory and writes it back whole. Rewrite ties the two together: it
 * takes the mutex if one was named, reads, lets the callback edit the lines in place and stores
 * them if it says so.
 */
#include "admin/DataFile.h"

#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The data files are lists of a few thousand lines at most.
constexpr size_t kMaxFileSize = 64 * 1024 * 1024;

} // namespace

std::optional<std::vector<std::string>> DataFile::ReadLines() const {
    std::vector<std::string> lines;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return lines;
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    ssize_t got = 0;
    // The size test ends the loop at most one chunk beyond the cap.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() <= kMaxFileSize)
        text.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    if (got < 0 || text.size() > kMaxFileSize) return std::nullopt;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Drops any CR in the line, not just one at its end.
        std::erase(line, '\r');
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool DataFile::Rewrite(const std::function<bool(std::vector<std::string>& lines)>& edit) const {
    // Declared before the lock and so destroyed after it; both last until the return, which keeps
    // reading and writing in one locked step.
    std::optional<platform::NamedMutex> mutex;
    std::optional<platform::NamedMutexLock> hold;
    if (mutexName_) {
        mutex.emplace(mutexName_);
        hold.emplace(*mutex);
        if (!hold->Held()) return false;
    }
    auto lines = ReadLines();
    if (!lines) return false;
    // An edit that answers false leaves the file alone and still counts as success.
    return !edit(*lines) || WriteLines(*lines);
}

bool DataFile::WriteLines(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    uint32_t winError = 0;
    return platform::ReplaceFileContents(path_, text, winError);
}

bool IsNewsComment(const std::string& line) {
    return !line.empty() && (line[0] == '#' || line[0] == ';' || line.compare(0, 2, "//") == 0);
}
