#include "foundation/CTimer.h"

#include <chrono>

int64_t CTimer::NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}
