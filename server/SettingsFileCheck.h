#pragma once
// "Ixta.ini" is read whole before a pass starts anything, or the pass does
// not start. A file that deciphers only up to a damage, or not at all under
// IXTA_CRYPT_KEY, would otherwise run the daemon silently with part of its
// settings or none: mail users unknown, whose mail is then refused, services
// missing, the login guard's switch and the user rights at their defaults.
// Refusing to start, with the place of the damage and what to do, loses
// nothing the copy to restore holds.
#include <string>

// Empty when "Ixta.ini" in the working folder reads whole, or is missing or
// empty (which the start names elsewhere). Otherwise a line in "Server.log"
// names the file, the line from which nothing is read and what to do, and
// the answer says the same for the console.
std::string UnreadableSettingsFile(const std::string& folder);
