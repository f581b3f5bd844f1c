/*
 * Builds the shared set on first use, its factories still empty.
 */
#include "server/SchedulerJobs.h"

SchedulerJobFactories& SchedulerJobFactories::Registered() {
    static SchedulerJobFactories factories;
    return factories;
}
