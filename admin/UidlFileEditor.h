#pragma once
// The POP3 fetch records in [MAILPARAMETER] MailBaseDir: "Uidl.adb" (server,
// user, UIDL and the date of the first fetch, blank-separated) and
// "Uidl.tmp" (the same without the date). An account's lines begin with its
// server, a blank, its user and a blank. The mail jobs take the named mutex
// "IxtaUidl" too.
#include <string>

class CConfig;

// False when a file could not be written; nothing happens without MailBaseDir.
bool UidlRenameServer(CConfig& config, const std::string& oldServer, const std::string& user,
                      const std::string& newServer);
bool UidlRenameUser(CConfig& config, const std::string& server, const std::string& oldUser,
                    const std::string& newUser);
bool UidlMoveAccountToTmp(CConfig& config, const std::string& server, const std::string& user);
bool UidlMoveAccountFromTmp(CConfig& config, const std::string& server, const std::string& user);
