/*
 * Hooks the send queue's claim recovery in; the second hook does nothing.
 */
#include "news/NewsPassHooks.h"

#include "news/CSendNews.h"
#include "server/PassHooks.h"

void RegisterNewsPassHooks() {
    PassHooks::Register([] { CSendNews::ReclaimStaleClaims(); }, [] {});
}
