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
        if (tokens_.size() >= kMaxTokens) tokens_.erase(tokens_.begin());
        tokens_[token] = {key, address, Clock::now() + std::chrono::seconds(kSelfServiceTokenSeconds)};
        return token;
    }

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

template <class Entry>
struct Account {
    std::string key;
    Entry entry;
};

// Mail users log on with their address, the accounts of the user rights with
// their user name.
const std::string& LogonNameOf(const MailUserEntry& user) { return user.address; }
const std::string& LogonNameOf(const UserRightsEntry& rights) { return rights.user; }

// The first login account whose logon name matches and whose password is the one given.
template <class Entry>
bool FindAccount(const std::string& login, const std::string& password, Account<Entry>& found) {
    for (const std::string& key : EntryKeys<Entry>()) {
        Entry entry = ReadEntry<Entry>(key);
        if (!LoginNameOf(entry) || !StrEqualsNoCase(LogonNameOf(entry), login) ||
            !StrSecretEquals(entry.password, password))
            continue;
        found = {key, std::move(entry)};
        return true;
    }
    return false;
}

// A logon of the self-service pages through the daemon's login guard.
template <class Entry>
bool CheckLogon(CAdminRequest& request, const std::string& login, Account<Entry>& account) {
    if (login.empty() || request.IsLoginBlocked(login)) return false;
    const bool found = FindAccount(login, request.GetParam("T2"), account);
    request.CountLogin(login, found);
    return found;
}

std::string MailLogin(CAdminRequest& request) {
    std::string address = request.GetParam("T1");
    CIdnaCodec().ToAscii(address);
    return address;
}

template <class Entry>
void ChangePassword(CConfig& config, CAdminRequest& request,
                    bool (*isFree)(CConfig&, const std::string&, const std::string&), const std::string& login) {
    Account<Entry> account;
    if (!CheckLogon(request, login, account)) {
        request.ReplaceParam("edit", "2");
        return;
    }
    const std::string& password = request.GetParam("T3");
    if (password.empty() || HoldsLineBreak(password) || !isFree(config, *LoginNameOf(account.entry), password)) {
        request.ReplaceParam("edit", "1");
        return;
    }
    account.entry.password = password;
    StoreEntry(config, account.key, account.entry);
}

bool HasProof(CAdminRequest& request, Proof& proof) {
    if (Tokens().Find(request.GetParam("token"), proof)) return true;
    request.ReplaceParam("edit", "2");
    return false;
}

} // namespace

void OnMailUserLogonSubmit(CConfig&, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    Account<MailUserEntry> user;
    const std::string& page = request.GetParam("page");
    if (!CheckLogon(request, MailLogin(request), user) || (page != "umleitung_user" && page != "responder")) {
        request.ReplaceParam("edit", "2");
        return;
    }
    const std::string token = Tokens().Issue(user.key, user.entry.address);
    if (token.empty()) {
        request.ReplaceParam("edit", "2");
        return;
    }
    request.ReplaceParam("token", token);
    const bool forwarding = page == "umleitung_user";
    request.ReplaceParam("Item", forwarding ? user.entry.address : user.key);
    request.ReplaceParam("edit", forwarding ? "1" : "3");
}

void OnMailUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1) ChangePassword<MailUserEntry>(config, request, IsLoginPasswordFree, MailLogin(request));
}

void OnRightsUserPasswordSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1) ChangePassword<UserRightsEntry>(config, request, IsRightsLoginPasswordFree,
                                        request.GetParam("T1"));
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
    MailUserEntry user = ReadEntry<MailUserEntry>(org);
    if (!user.Has(1)) return;
    user.runAutoResp = std::string(request.GetParam("C1") == "ON" ? "1" : "0");
    StoreEntry(config, org, user);
    const std::string base = MailStorePath(config);
    if (base.empty() || !IsPlainName(org)) return;
    const std::string folder = base + "/" + org;
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/Responder.msg";
    const std::string& text = request.GetParam("S1");
    uint32_t error = 0;
    if (text.empty())
        unlink(path.c_str());
    else if (!platform::ReplaceFileContents(path, text, error))
        request.ReportFileError();
}
