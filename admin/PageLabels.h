#pragma once
// The pages' own words for their fields, read from the templates: what a
// message names when it speaks of a field, on its own page or on another.
#include <optional>
#include <string>

// The template of a page ("admin/portnumbers") below the administration
// folder; nothing when the name is unsafe or the file can't be read.
std::optional<std::string> ReadPageTemplate(const std::string& page);

// The label of a field: the template's cell in front of the field's own
// ("<td>Label</td><td><input ... name="T1" ..."), as the template's HTML;
// for a switch box "address/Key" of the switch page its row's label and the
// address ("Proxy auf 0.0.0.0"); the field's name, escaped, when the
// template has none.
std::string FieldLabel(const std::string& content, const std::string& field);

// The label of a field on a page with that page's title, as HTML:
// `HTTP (Seite "Portnummern")`. Empty when the page or the label is missing.
std::string FieldLabelOnPage(const std::string& page, const std::string& field);

// The title of a page: the text of its first <h1>, as HTML; empty when none.
std::string PageTitle(const std::string& page);

// The row label of a service switch on the page "admin/ipbinding" (the cell
// in front of the marker "<!--cell = checkbox KEY-->"), as HTML; empty when none.
std::string SwitchLabel(const std::string& switchKey);

// What the pages call a setting "[SECTION] Key", as HTML: the label of the
// field that stores it with its page's title, a service switch with its
// address, an entry of a list page with that page's title; where no page
// shows it, the setting in "Ixta.ini".
std::string SettingLabel(const std::string& setting);
