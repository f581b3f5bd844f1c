#pragma once
// Form callbacks, validators and hooks of the mail pages: the mail store's
// folder, POP3 accounts and their UIDL records, distribution, mail users and
// their folders, and forwarding chains.
#include <string>

class CAdminRequest;
class CConfig;

void OnMailParametersSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnPop3ServersSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnPop3AccountSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnDistributionSubmit(CConfig& config, CAdminRequest& request, int phase);

// "edit" 2: another user has the address; 3: another user has the login and password.
bool ValidateMailUser(CConfig& config, CAdminRequest& request);
// "edit" 1: the forwarding would lead back to its source.
bool ValidateRedirect(CConfig& config, CAdminRequest& request);
// Makes the user's mail folder, the address file and "Responder.msg"; false with "edit" 1.
bool AfterMailUserWrite(CConfig& config, CAdminRequest& request, const std::string& key);
// Deletes the folder of the mail user "delete": only a direct child of MailBaseDir.
void DeleteMailUserFolder(CConfig& config, CAdminRequest& request);

// False when a mail user has this login and password (case-blind).
bool IsLoginPasswordFree(CConfig& config, const std::string& login, const std::string& password);
// The same over the rights accounts with login and password.
bool IsRightsLoginPasswordFree(CConfig& config, const std::string& login, const std::string& password);
