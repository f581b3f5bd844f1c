#pragma once
// The message texts are ISO-8859-1, as "Texte.dat" is; GTK wants UTF-8.
#include <string>

std::string Utf8FromLatin1(const std::string& text);
