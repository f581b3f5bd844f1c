// The library installs the form tables of the administration pages.
#include "admin/PageFormTables.h"

const AdminTables& InstalledAdminTables() { return PageFormTables(); }
