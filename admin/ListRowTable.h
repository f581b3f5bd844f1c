#pragma once
// Which list table a page's marker shows: where its entries come from, which
// are shown, and the HTML of one row. Row formats use our own placeholders,
// filled in order, one per column of the column specification:
//   %s  HTML (values from the configuration are escaped, callback texts are HTML)
//   %i  the row number
//   %j  the value as a script string inside an attribute
//   %u  the value URL-encoded inside an attribute
#include "admin/RowCallbacks.h"

#include <string>

struct ListRow {
    const char* page;    // compared without regard to case
    const char* marker;  // "<!--tabel-->", "<!--tabel1-->" or "<!--tabel2-->"
    const char* source;  // a section, "@Item", or "!SECTION,Key" naming a news data folder
    const char* filter;  // key filter, or the news data file
    const char* format;  // one row
    const char* columns; // comma list, one element per placeholder
    RowCallback callback;
};

const ListRow* FindListRow(const std::string& page, const std::string& marker);
