#pragma once
// For tests that open hundreds of descriptors: the soft limit is raised to
// the hard one, as the daemon raises its own when it starts, and the room
// left above the highest descriptor now open is measured. Such a test then
// depends neither on the limit the user's shell or the CI handed down nor on
// the descriptors the process inherited; it is skipped only where the hard
// limit itself leaves too little room:
//     if (!DescriptorRoom(600)) GTEST_SKIP() << DescriptorRoom::kTooLow;
#include "platform/ProcessControl.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

class DescriptorRoom {
public:
    static constexpr const char* kTooLow = "the hard limit of descriptors leaves too little room";

    explicit DescriptorRoom(size_t count) {
        platform::RaiseDescriptorLimit();
        enough_ = platform::DescriptorLimit() > HighestOpen() + count;
    }
    explicit operator bool() const { return enough_; }

private:
    static size_t HighestOpen() {
        size_t highest = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            const std::string name = entry.path().filename().string();
            highest = std::max<size_t>(highest, std::strtoul(name.c_str(), nullptr, 10));
        }
        return highest;
    }

    bool enough_ = false;
};
