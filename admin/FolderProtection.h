#pragma once
// Protecting a folder of the web server or the administration with a user
// file (".htpasswd") and an access file (".htaccess"), and removing its users.
class CAdminRequest;
class CConfig;

void OnProtectFolderSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnRemoveFolderUserSubmit(CConfig& config, CAdminRequest& request, int phase);
