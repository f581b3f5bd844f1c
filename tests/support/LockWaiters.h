#pragma once
// Whether someone waits for an flock on a file, as the kernel's table of
// locks shows ("->" marks a waiter): a test that lets another thread or
// process run into a lock it holds knows by this when it got there.
#include <fstream>
#include <string>
#include <sys/stat.h>

inline bool SomeoneWaitsToLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string device = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(device) != std::string::npos) return true;
    return false;
}

inline bool SomeoneWaitsToLock(const std::string& path) {
    struct stat file {};
    return stat(path.c_str(), &file) == 0 && SomeoneWaitsToLock(file.st_ino);
}
