#pragma once
// One read-change-write of a settings file: from construction to destruction
// the store's cache and the file's named mutex are held, the file is read
// afresh, and every read, change and save in between (on any handle of the
// same store, in this thread) works on that reading alone. Every writer of
// "Ixta.ini" changes it within one: otherwise another process's save between
// a change and its save is lost, or drops the change.
#include "foundation/ConfigStore.h"

class ConfigEdit {
public:
    explicit ConfigEdit(const ConfigStore& store);
    ~ConfigEdit();
    ConfigEdit(const ConfigEdit&) = delete;
    ConfigEdit& operator=(const ConfigEdit&) = delete;

    // False when the file's lock could not be taken: nothing may be changed.
    bool Held() const { return held_; }

private:
    ConfigLineCache& cache_;
    const bool held_;
};
