/*
 * Passes a finished slice's yield on to the step now running.
 */
#include "server/CommandRun.h"

#include "foundation/StepActivity.h"

void CommandRun::GiveWorkerBack() {
    // Outside a step there is no worker to give back.
    if (StepActivity* step = StepActivity::Current()) step->YieldWorker();
}
