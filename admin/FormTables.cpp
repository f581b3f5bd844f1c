/*
 * Holds the form engine's current tables behind one atomic pointer and splits field references
 * into their parts.
 */
#include "admin/FormTables.h"

#include "foundation/StringHelpers.h"

#include <atomic>

namespace {

const AdminTables kNoTables{};
std::atomic<const AdminTables*> g_Tables{&kNoTables};

} // namespace

// Only the address is kept, so the tables must outlive their use.
void SetAdminTables(const AdminTables& tables) { g_Tables = &tables; }

const AdminTables& GetAdminTables() { return *g_Tables.load(); }

FieldReference ParseFieldReference(std::string text) {
    FieldReference ref;
    if (StrStartsWithNoCase(text, "(P)")) {
        ref.toAscii = true;
        text.erase(0, 3);
    }
    const size_t colon = text.find(':');
    const size_t eq = text.find('=');
    // An '=' after the first ':' sets no condition. "(P)R1=admin:T5" gives toAscii, condition R1 =
    // "admin" and name "T5".
    if (colon != std::string::npos && eq != std::string::npos && eq < colon) {
        ref.conditional = true;
        ref.conditionName = text.substr(0, eq);
        ref.conditionValue = text.substr(eq + 1, colon - eq - 1);
        text.erase(0, colon + 1);
    }
    ref.name = text;
    return ref;
}

bool IsCheckBoxField(const std::string& name) { return !name.empty() && name[0] == 'C'; }
