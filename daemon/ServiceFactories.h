#pragma once
// Fills the service table with a factory for every service kind this build has.
void RegisterServiceFactories();
