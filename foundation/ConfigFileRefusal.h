#pragma once
// Why a settings file, as it stands, is not taken: it is missing, empty,
// can't be read, or its text is not the store's whole save (ConfigTextCheck).
// A file is missing for a moment whenever it is replaced by moving the old
// one away first (mv and cp, rm and a restore, rsync --delete-before, an
// editor that renames the old file to keep it). A
// store that had read the file whole before keeps answering from that
// reading and saves nothing over the file until it reads whole again: the
// lines before a damage, or none at all, would drop mail users, services
// and rights without a word, and a save would keep only what read.
//
// What is said of it names the file, what is not read, what the one who
// reads the text goes on with, and what to do.
#include "foundation/ConfigTextCheck.h"

#include <string>

struct ConfigFileRefusal {
    enum class Cause {
        Missing,
        Empty,
        Unreadable, // the file can't be opened or read: `error`
        NotWhole,   // its text: `check`
    };
    Cause cause = Cause::NotWhole;
    ConfigTextCheck check;
    int error = 0;

    // Where the one who was refused goes on.
    enum class Then {
        NoStart,     // a daemon's start
        KeepsLast,   // a running daemon, which keeps what it read whole last
        NothingRead, // a running daemon that has nothing it read whole
        NotSaved,    // a page's save
        Shown,       // a page, which shows the settings the daemon applies, its last whole reading
        NoneShown,   // a page, when the pages have read nothing whole
    };

    // Why `path` is not taken and what to do (English: the console, ixta-ini).
    std::string Describe(const std::string& path) const;
    // The same in German ("Server.log", the pages), with what follows from it.
    std::string Text(const std::string& path, Then then) const;
};

// What a running daemon says once a file it refused reads whole again.
// `firstWhole`: nothing of it was read whole before (it was missing or
// empty at the start), so the daemon runs on the defaults and starts its
// services anew with the file's adapters, ports and services.
std::string ConfigFileReadAgainText(const std::string& path, bool firstWhole = false);
// What it says of a file it reads that an older version saved (ConfigTextCheck::unmarked).
std::string ConfigFileUnmarkedText(const std::string& path);
