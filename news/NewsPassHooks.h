#pragma once
// Registers the news store's start-of-pass work with the daemon's pass
// hooks: queue files a crashed send job left claimed go back to the queue
// before the news services accept. Called once at start.
void RegisterNewsPassHooks();
