#pragma once
// The pages below "email/" where mail users log on, change their password,
// forward their mail and set their auto-responder. A logon hands the next
// page a short-lived token ("token") that proves the user; forwarding and
// responder changes are made only with it.
#include <string>

class CAdminRequest;
class CConfig;

void OnMailUserLogonSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnMailUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnRightsUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnResponderSubmit(CConfig& config, CAdminRequest& request, int phase);
// The forwarding row of "email/umleitung_user": the token must prove "org"; else "edit" 2.
bool ValidateOwnRedirect(CConfig& config, CAdminRequest& request);

// Tokens live this long after the logon.
constexpr int kSelfServiceTokenSeconds = 15 * 60;
