#pragma once
// Whole-file rewrites of the small line files the administration edits (the
// news group, import and user lists, the POP3 bookkeeping files). Each runs
// under the named mutex that the daemon's writers of the file take too, and
// replaces the file atomically, so no reader ever sees half of it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

class DataFile {
public:
    // Without a mutex name the caller holds the file's mutex itself.
    DataFile(std::string path, const char* mutexName) : path_(std::move(path)), mutexName_(mutexName) {}

    // The lines without their line ends (CR dropped); nothing when the file
    // cannot be read, no line when it is missing.
    std::optional<std::vector<std::string>> ReadLines() const;
    // Under the mutex: the lines are read, handed to `edit`, and when it
    // answers true written back, each ended by CR LF. False when the file
    // could not be read or written.
    bool Rewrite(const std::function<bool(std::vector<std::string>& lines)>& edit) const;
    // Replaces the file with the lines; the caller holds the mutex.
    bool WriteLines(const std::vector<std::string>& lines) const;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    const char* mutexName_;
};

// True for the comment lines of the news data files: '#', ';' or "//" first.
bool IsNewsComment(const std::string& line);
