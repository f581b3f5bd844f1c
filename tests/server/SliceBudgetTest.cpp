// One slice's budget: its units and its time, whichever ends first, and
// never a slice without its first unit.
#include "server/SliceBudget.h"

#include "support/ShiftedClocks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Units run until the budget says no; how many ran, with the clock moved
// on by `late` after the unit numbered `lateAfter` (from 1).
size_t UnitsRun(size_t units, size_t lateAfter, std::chrono::milliseconds late, bool restartLate = false) {
    ShiftedClocks clocks;
    SliceBudget budget(units);
    size_t ran = 0;
    budget.Run([&] {
        if (++ran == lateAfter) {
            clocks.Advance(late);
            if (restartLate) budget.Restart();
        }
        return ran < 1000;
    });
    return ran;
}

TEST(SliceBudgetTest, ASliceEndsAtItsUnitsOrItsTimeAndNeverBeforeItsFirstUnit) {
    using std::chrono::milliseconds;
    const struct Case {
        const char* what;
        size_t units, lateAfter;
        milliseconds late;
        bool restart;
        size_t ran;
    } cases[] = {
        {"units left, time left", 5, 0, milliseconds(0), false, 5},
        {"the first unit took all the time", 5, 1, milliseconds(50), false, 1},
        {"time up in the middle", 5, 3, milliseconds(50), false, 3},
        {"no units: the first all the same", 0, 0, milliseconds(0), false, 1},
        {"time counted again after an opening", 5, 1, milliseconds(50), true, 5},
        {"work that ends first", 2000, 0, milliseconds(0), false, 1000},
    };
    for (const Case& c : cases) EXPECT_EQ(UnitsRun(c.units, c.lateAfter, c.late, c.restart), c.ran) << c.what;
}

} // namespace
