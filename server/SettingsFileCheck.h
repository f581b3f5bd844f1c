#pragma once
// "Ixta.ini" is read whole before a pass starts anything, or the pass does
// not start. A file that deciphers only up to a damage, is cut short, or
// does not decipher at all under IXTA_CRYPT_KEY would otherwise run the
// daemon silently with part of its settings or none: mail users unknown,
// whose mail is then refused, services missing, the login guard's switch
// and the user rights at their defaults. Refusing to start, with the place
// of the damage and what to do, loses nothing the copy to restore holds.
// A restart of a running daemon goes on with what its store read whole last,
// as the running daemon does (ConfigLineCache).
#include <string>

// Empty when the pass may start: "Ixta.ini" in the working folder reads
// whole, is missing (which the start names elsewhere) or empty, or a later
// pass finds the store holding what it read whole last. Otherwise a line in
// "Server.log" names the file, the line from which nothing is read and what
// to do, and the answer says the same for the console. What the
// administrator should know of a file that is read ("Server.log"): that it
// is empty, that an older version saved it, and each section named twice.
std::string CheckSettingsFile(const std::string& folder, bool firstPass);

// From now on the daemon's store tells "Server.log" once of each state of
// the file it does not take, and when it takes it again; the state it finds
// now is the start's to name.
void ReportSettingsFileChanges();
