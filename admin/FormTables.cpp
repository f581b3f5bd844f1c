#include "admin/FormTables.h"

#include <atomic>

namespace {

const AdminTables kNoTables{};
std::atomic<const AdminTables*> g_Tables{&kNoTables};

} // namespace

void SetAdminTables(const AdminTables& tables) { g_Tables = &tables; }

const AdminTables& GetAdminTables() { return *g_Tables.load(); }
