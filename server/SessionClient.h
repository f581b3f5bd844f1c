#pragma once
// How a session of a command protocol (IMAP, POP3, NNTP, FTP) treats the end
// of its client, whatever command runs; one rule for all of them:
// - The client's end of sending (a half-close: a script that writes its
//   commands and shuts its side) ends nothing. Every command it sent before
//   is read, answered and carried out, also one that runs over many steps
//   (CommandRun); the session closes after its last answer, when its next
//   read finds the end.
// - A client that vanished (its connection reset or failed, or a send to it
//   failed) ends the session at its next step, which frees all it held.
// A TLS stream keeps ending both ways at the peer's end: its close notice
// is the client's last word.
#include "foundation/CStdSocket.h"

class SessionClient {
public:
    // For a client just accepted.
    static void Accepted(CStdSocket& client) { client.AllowHalfClose(); }
    // True once the client has vanished; never for its end of sending alone.
    static bool Vanished(CStdSocket& client) { return client.IsConnectionDropped(); }
    // The client's end of sending has been read: no more will come, and a
    // read only finds the end again.
    static bool Ended(const CStdSocket& client) { return client.PeerEnded(); }
};
