/*
 * Holds the edit for its lifetime; EndEdit follows only a successful BeginEdit.
 */
#include "foundation/ConfigEdit.h"

ConfigEdit::ConfigEdit(const ConfigStore& store) : cache_(store.Cache()), held_(cache_.BeginEdit()) {}

ConfigEdit::~ConfigEdit() {
    if (held_) cache_.EndEdit();
}
