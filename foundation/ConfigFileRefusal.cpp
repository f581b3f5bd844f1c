/*
 * Turns a refused settings file into text for people. Text joins three German parts, the cause,
 * the consequence and the advice, where the consequence depends on the caller's Then and the
 * advice mainly on the cause. Describe gives a short English form without consequence or advice.
 * The check's verdict matters only when the cause is NotWhole; the other causes are told without
 * it. The two free functions at the end word messages about a file that does read.
 */
#include "foundation/ConfigFileRefusal.h"

#include <cstdio>
#include <cstring>

namespace {

using Verdict = ConfigTextCheck::Verdict;

// Texts are Latin-1, as "Server.log" and the pages are.
const char* const kRestore =
    "Stellen Sie die Datei aus einer Kopie wieder her; \"ixta-ini dump\" zeigt die Zeilen, die sich lesen lassen.";

// Nothing is lost: every line that was saved reads.
const char* const kDumpAll =
    "Ohne Kopie: \"./ixta-ini dump > saved.ini\" schreibt alle ihre Zeilen in \"saved.ini\"; legen Sie diese "
    "Datei an ihre Stelle.";

// Ends in a space, so that each caller continues the sentence with its verb.
std::string Quoted(const std::string& path) { return "Die Datei \"" + path + "\" "; }

// Works in two stages: a cause that speaks for itself returns from the first switch, and NotWhole
// goes on to the second, where the check's verdict picks the sentence. A verdict of Whole yields
// an empty text.
std::string CauseText(const ConfigFileRefusal& refusal, const std::string& path) {
    const std::string line = std::to_string(refusal.check.damagedLine);
    switch (refusal.cause) {
    case ConfigFileRefusal::Cause::Missing: return Quoted(path) + "fehlt.";
    case ConfigFileRefusal::Cause::Empty: return Quoted(path) + "ist leer.";
    case ConfigFileRefusal::Cause::Unreadable:
        return Quoted(path) + "l\xE4sst sich nicht lesen: " + std::strerror(refusal.error) + ".";
    case ConfigFileRefusal::Cause::NotWhole: break;
    }
    switch (refusal.check.verdict) {
    case Verdict::Damaged:
        // The literal is split after \xE4 because a hex escape takes in every hex digit that
        // follows, and the "d" of "digt" is one. Joining the pieces would change the character.
        // The other split literals here keep the same rule.
        return Quoted(path) + "ist ab Zeile " + line +
               " besch\xE4" "digt: sie wurde nach dem Speichern ver\xE4ndert, nichts ab dieser Zeile wird gelesen.";
    case Verdict::Appended:
        return Quoted(path) + "ist nach ihrer letzten Zeile " + line +
               " besch\xE4" "digt: was ihr folgt, ist keine gespeicherte Zeile (ein Editor f\xFCgt beim Speichern "
               "oft ein Zeilenende an), die Zeilen bis " + line + " lesen sich.";
    case Verdict::CutShort:
        return Quoted(path) + "ist in Zeile " + line +
               " abgeschnitten: sie ist k\xFCrzer, als ihre erste Zeile angibt; was ab dieser Zeile gespeichert war, "
               "fehlt.";
    case Verdict::Foreign: {
        // Pads to two hex digits, so a byte of 7 shows as 0x07; snprintf never writes beyond the
        // eight characters, the closing NUL among them.
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", refusal.check.foreignByte);
        return Quoted(path) + "ist keine Einstellungsdatei dieses Programms: ihr Byte " + byte + " an Stelle " +
               std::to_string(refusal.check.foreignOffset) + " (Zeile " + line +
               ") ist kein Text, und kein Speichern des Servers beginnt so; nichts in ihr wird gelesen.";
    }
    case Verdict::WrongKey:
        return Quoted(path) + "l\xE4sst sich mit dem Schl\xFCssel aus IXTA_CRYPT_KEY (oder, wo er nicht gesetzt ist, "
                              "mit dem eingebauten) nicht entschl\xFCsseln, nichts in ihr wird gelesen.";
    case Verdict::Whole: break;
    }
    return {};
}

// The special cases come first; what falls through to the end, such as an empty, damaged or
// cut-short file, gets the advice to restore a copy. The verdict is compared only together with
// NotWhole, since for another cause it says nothing about the file.
std::string WhatToDo(const ConfigFileRefusal& refusal, ConfigFileRefusal::Then then) {
    if (refusal.cause == ConfigFileRefusal::Cause::Missing)
        return "Legen Sie sie wieder an ihre Stelle; wird sie nur ersetzt, ist sie gleich wieder da.";
    if (refusal.cause == ConfigFileRefusal::Cause::Unreadable)
        return "Geben Sie dem Konto des Servers das Recht, sie zu lesen.";
    if (refusal.cause == ConfigFileRefusal::Cause::NotWhole && refusal.check.verdict == Verdict::WrongKey) {
        // Before a start the key can still be set to match the file. In the other situations the
        // advice leaves the key alone and has the file replaced, either by a copy or by its dumped
        // text.
        if (then == ConfigFileRefusal::Then::NoStart)
            return "Setzen Sie IXTA_CRYPT_KEY auf den Schl\xFCssel, mit dem sie gespeichert wurde.";
        return "Sie wurde mit einem anderen Schl\xFCssel gespeichert: stellen Sie sie aus einer Kopie wieder her, oder "
               "lassen Sie sie mit jenem Schl\xFCssel von \"ixta-ini dump\" ausgeben und legen Sie diesen Text an "
               "ihre Stelle.";
    }
    // The saved lines all read here, so a dump recovers the whole content and no copy is needed. A
    // damaged or cut-short file has lost lines, and a dump would give only the rest.
    if (refusal.cause == ConfigFileRefusal::Cause::NotWhole && refusal.check.verdict == Verdict::Appended)
        return kDumpAll;
    // No save of the server: there is no copy of one to restore.
    if (refusal.cause == ConfigFileRefusal::Cause::NotWhole && refusal.check.verdict == Verdict::Foreign)
        return "Legen Sie die \"Ixta.ini\" des Servers oder einen Text mit ihren Zeilen an ihre Stelle.";
    return kRestore;
}

// Pages only ever reach a running daemon, which started on a whole file and
// keeps what it read whole last.
constexpr const char* kDaemonKeeps = "Der Server arbeitet mit den Einstellungen weiter, die er zuletzt ganz gelesen hat";

// NoStart and NothingRead stand apart: their texts must not claim that earlier settings stay in
// force, as those built on kDaemonKeeps do.
std::string Consequence(ConfigFileRefusal::Then then) {
    using Then = ConfigFileRefusal::Then;
    switch (then) {
    case Then::NoStart: return "Der Server startet nicht.";
    case Then::KeepsLast:
        return std::string(kDaemonKeeps) + "; die Seiten und \"ixta-ini set\" speichern nichts, bis sie sich wieder "
                                           "ganz lesen l\xE4sst.";
    case Then::NothingRead:
        return "Der Server hat keine ganz gelesenen Einstellungen: bis sie sich ganz lesen l\xE4sst, gilt keine.";
    case Then::NotSaved: return "Nichts wurde gespeichert. " + std::string(kDaemonKeeps) + ".";
    case Then::Shown:
        return std::string(kDaemonKeeps) + "; die Seiten zeigen diese Einstellungen und speichern "
                                           "nichts, bis sie sich wieder ganz lesen l\xE4sst.";
    case Then::NoneShown:
        return std::string(kDaemonKeeps) + "; die Seiten zeigen keine Einstellungen und speichern nichts, bis sie "
                                           "sich wieder ganz lesen l\xE4sst.";
    }
    return "";
}

} // namespace

// Settles the causes that need no look at the content and leaves NotWhole to the check's own
// description.
std::string ConfigFileRefusal::Describe(const std::string& path) const {
    switch (cause) {
    case Cause::Missing: return path + " does not exist";
    case Cause::Empty: return path + " is empty";
    case Cause::Unreadable: return path + " cannot be read: " + std::strerror(error);
    case Cause::NotWhole: break;
    }
    return check.Describe(path);
}

// A missing file at start reads: Die Datei "Ixta.ini" fehlt. Der Server startet nicht. Then the
// advice follows. The parts are full sentences, so single spaces join them.
std::string ConfigFileRefusal::Text(const std::string& path, Then then) const {
    return CauseText(*this, path) + " " + Consequence(then) + " " + WhatToDo(*this, then);
}

// With firstWhole the text announces a restart of the services; this function only words it, so
// the caller has to pass true just when that restart follows.
std::string ConfigFileReadAgainText(const std::string& path, bool firstWhole) {
    if (firstWhole)
        return Quoted(path) + "l\xE4sst sich wieder ganz lesen. Der Server lief bisher mit den Vorgaben; Adapter, "
                              "Ports und Dienste liest er nur beim Start: er startet seine Dienste jetzt mit ihren "
                              "Einstellungen neu.";
    return Quoted(path) + "l\xE4sst sich wieder ganz lesen; der Server arbeitet mit ihren Einstellungen.";
}

std::string ConfigFileUnmarkedText(const std::string& path) {
    return Quoted(path) + "wurde von einer \xE4lteren Version gespeichert, ohne die erste Zeile, die ihre L\xE4nge "
                          "angibt: eine Kopie, die an einem Zeilenende abgeschnitten ist, lie\xDF" "e sich von ihr nicht "
                          "unterscheiden. Das n\xE4" "chste Speichern f\xFCgt die Zeile hinzu.";
}
