/*
 * Lets users change their own account after proving who they are. A logon is checked against the
 * stored entries under the login guard, then a random token is filed in memory with the user's key
 * and address. Forwarding and responder submits bring that token back, and the proof found for it
 * must match the "org" they want to change; a password change asks for the old password instead.
 * The submit callbacks act in phase 1 only, and refusals reach the page through the parameter
 * "edit".
 */
#include "admin/SelfServiceCallbacks.h"

#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/CIdnaCodec.h"
#include "admin/MailCallbacks.h"
#include "admin/MailStoreFolders.h"
#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

using Clock = platform::SteadyClock;

// Who a logon proved, for a short while.
struct Proof {
    std::string key;
    std::string address;
    Clock::time_point expires;
};

// The tokens handed out by logons; old ones are dropped, and there are never
// more than kMaxTokens.
class TokenStore {
public:
    static constexpr size_t kMaxTokens = 1024;

    // Sixteen random bytes become 32 hex digits. An empty answer means there were no random bytes,
    // and the caller must then refuse the logon.
    std::string Issue(const std::string& key, const std::string& address) {
        unsigned char bytes[16];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
        std::string token;
        char hex[3];
        for (unsigned char b : bytes) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            token += hex;
        }
        std::lock_guard<std::mutex> hold(lock_);
        DropExpired();
        // Room is made before the new token goes in, so the map never grows past kMaxTokens.
        if (tokens_.size() >= kMaxTokens) tokens_.erase(tokens_.begin());
        tokens_[token] = {key, address, Clock::now() + std::chrono::seconds(kSelfServiceTokenSeconds)};
        return token;
    }

    // Expired proofs are dropped first, so a match is still valid. The proof is copied out under
    // the lock; the token stays usable for further submits, but its time is not extended.
    bool Find(const std::string& token, Proof& proof) {
        if (token.size() != 32) return false;
        std::lock_guard<std::mutex> hold(lock_);
        DropExpired();
        for (const auto& [candidate, entry] : tokens_) {
            if (StrSecretEquals(candidate, token)) {
                proof = entry;
                return true;
            }
        }
        return false;
    }

private:
    // The caller must hold lock_; locking it here again would deadlock, as std::mutex is not
    // recursive.
    void DropExpired() {
        const auto now = Clock::now();
        std::erase_if(tokens_, [&](const auto& entry) { return entry.second.expires <= now; });
    }

    std::mutex lock_;
    std::map<std::string, Proof> tokens_;
};

TokenStore& Tokens() {
    static TokenStore store;
    return store;
}

struct Account {
    std::string key;
    std::vector<std::string> items;
};

// The first entry of the section with more than two items whose item 1 (or
// item 0 for mail users) matches the login and whose item 2 is the password.
bool FindAccount(const char* section, const std::string& login, const std::string& password, Account& found) {
    const bool rights = std::string(section) == "USERRIGHTSENTRYS";
    for (const std::string& key : SectionKeys(section)) {
        if (rights && key.find("Domains") != std::string::npos) continue;
        std::vector<std::string> items = EntryItems(section, key);
        // More than two items are required because items 0 to 2 are read below. A rights entry
        // must also have "0" in item 0.
        if (items.size() <= 2 || (rights && items[0] != "0")) continue;
        // A wrong password doesn't end the search, so with two entries of the same login the
        // second can still match.
        if (!StrEqualsNoCase(items[rights ? 1 : 0], login) || !StrSecretEquals(items[2], password)) continue;
        found = {key, std::move(items)};
        return true;
    }
    return false;
}

// A logon of the self-service pages through the daemon's login guard.
bool CheckLogon(CAdminRequest& request, const char* section, const std::string& login, Account& account) {
    // An empty or blocked login ends here and isn't counted; past this point both success and
    // failure are reported to the guard.
    if (login.empty() || request.IsLoginBlocked(login)) return false;
    const bool found = FindAccount(section, login, request.GetParam("T2"), account);
    request.CountLogin(login, found);
    return found;
}

std::string MailLogin(CAdminRequest& request) {
    std::string address = request.GetParam("T1");
    CIdnaCodec().ToAscii(address);
    return address;
}

// "edit" becomes "2" for a failed logon and "1" for a refused new password; on success it is left
// alone. isFree is asked about item 1 in both sections, although a mail user logs on with item 0.
void ChangePassword(CConfig& config, CAdminRequest& request, const char* section,
                    bool (*isFree)(CConfig&, const std::string&, const std::string&), const std::string& login) {
    Account account;
    if (!CheckLogon(request, section, login, account)) {
        request.ReplaceParam("edit", "2");
        return;
    }
    const std::string& password = request.GetParam("T3");
    if (password.empty() || HoldsLineBreak(password) || !isFree(config, account.items[1], password)) {
        request.ReplaceParam("edit", "1");
        return;
    }
    account.items[2] = password;
    // The whole entry is written back, with the items other than the password as they were read.
    config.SetValue(section, account.key.c_str(), JoinStoredItems(account.items));
}

// Sets "edit" to "2" itself when the token proves nothing, so callers just return.
bool HasProof(CAdminRequest& request, Proof& proof) {
    if (Tokens().Find(request.GetParam("token"), proof)) return true;
    request.ReplaceParam("edit", "2");
    return false;
}

} // namespace

void OnMailUserLogonSubmit(CConfig&, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    Account user;
    const std::string& page = request.GetParam("page");
    // The logon is checked first, so it counts with the guard even when the page asked for is
    // neither of the two.
    if (!CheckLogon(request, "MAILUSER", MailLogin(request), user) || (page != "umleitung_user" && page != "responder")) {
        request.ReplaceParam("edit", "2");
        return;
    }
    const std::string token = Tokens().Issue(user.key, user.items[0]);
    if (token.empty()) {
        request.ReplaceParam("edit", "2");
        return;
    }
    request.ReplaceParam("token", token);
    const bool forwarding = page == "umleitung_user";
    // Forwarding is identified by address and the responder by key, matching what
    // ValidateOwnRedirect and OnResponderSubmit later compare with the proof.
    request.ReplaceParam("Item", forwarding ? user.items[0] : user.key);
    request.ReplaceParam("edit", forwarding ? "1" : "3");
}

void OnMailUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1) ChangePassword(config, request, "MAILUSER", IsLoginPasswordFree, MailLogin(request));
}

void OnRightsUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1) ChangePassword(config, request, "USERRIGHTSENTRYS", IsRightsLoginPasswordFree, request.GetParam("T1"));
}

bool ValidateOwnRedirect(CConfig& config, CAdminRequest& request) {
    Proof proof;
    if (!HasProof(request, proof)) return false;
    if (!StrEqualsNoCase(proof.address, request.GetParam("org"))) {
        request.ReplaceParam("edit", "2");
        return false;
    }
    // The chain is checked from the user's own address.
    request.ReplaceParam("D1", "");
    return ValidateRedirect(config, request);
}

void OnResponderSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    const std::string& org = request.GetParam("org");
    Proof proof;
    if (!HasProof(request, proof)) return;
    if (proof.key != org) {
        request.ReplaceParam("edit", "2");
        return;
    }
    std::vector<std::string> items = EntryItems("MAILUSER", org);
    // A user deleted since the logon has no items; stopping here keeps the submit from creating
    // the entry anew.
    if (items.empty()) return;
    // Item 8 is the responder switch. An entry of five items gets four empty ones, so the switch
    // lands in its place.
    if (items.size() < 9) items.resize(9);
    items[8] = std::string(request.GetParam("C1") == "ON" ? "1" : "0");
    config.SetValue("MAILUSER", org.c_str(), JoinStoredItems(items));
    const std::string base = MailStorePath(config);
    // The switch is stored by now, whatever becomes of the text. The user's key serves as a folder
    // name, so it must be a plain one.
    if (base.empty() || !IsPlainName(org)) return;
    const std::string folder = base + "/" + org;
    // The result isn't looked at: the folder usually exists, and if it can't be made, writing the
    // text fails and is reported.
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/Responder.msg";
    const std::string& text = request.GetParam("S1");
    uint32_t error = 0;
    // An empty text removes the message file; having none to remove is no error.
    if (text.empty())
        unlink(path.c_str());
    else if (!platform::ReplaceFileContents(path, text, error))
        request.ReportFileError();
}
