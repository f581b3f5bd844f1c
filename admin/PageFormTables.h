#pragma once
// The form tables of the administration pages (see PageFormTables.cpp).
#include "admin/FormTables.h"

const AdminTables& PageFormTables();
