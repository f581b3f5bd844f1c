#pragma once
// Registers the mail store's per-pass locks (the database lock and the
// virus-scan lock) with the daemon's pass hooks. Called once at start.
void RegisterMailPassLocks();
