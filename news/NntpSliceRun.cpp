#include "news/NntpSliceRun.h"

#include "platform/Clocks.h"

bool NntpSliceRun::Slice(size_t units, const std::function<bool()>& next) {
    const auto deadline = platform::SteadyNow() + kSliceTime;
    ++progress_;
    for (size_t done = 0; done < units; ++done) {
        if (!next()) return true;
        if (platform::SteadyNow() >= deadline) break;
    }
    return false;
}
