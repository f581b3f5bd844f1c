#pragma once
// The one rule for every request of the configuration port that changes
// something (a save, a delete, the restart, a dial-up command): it must come
// from a page of this server. A browser tells where a request came from in
// its Origin, its Referer and its Sec-Fetch-Site fields; another website that
// sends the administrator's browser here (a form, a link, a navigation, which
// carry his cached login) names itself in them and is refused.
#include <functional>
#include <optional>
#include <string>

class ChangeOrigin {
public:
    // The request's fields as received (empty when absent).
    struct Request {
        std::string origin;
        std::string referer;
        std::string fetchSite; // Sec-Fetch-Site
        std::string host;      // the Host field
        bool tls = false;      // the request came in over TLS
        std::string serverPort; // the port it came in on, as text
    };
    // How the refusal names what was asked and what did not happen.
    struct Wording {
        const char* subject; // "Die Änderung"
        const char* refused; // "wurde nicht gespeichert"
    };
    static const Wording kSave;
    static const Wording kAction;

    // The daemon's own names beside addresses, "localhost" and the machine's
    // name: whether a name is one, and all of them for the refusal text.
    struct OwnNames {
        std::function<bool(const std::string&)> contains;
        std::function<std::string()> list;
    };

    // Why the request is not taken from where it came; nothing when it is.
    static std::optional<std::string> Refusal(const Request& request, const Wording& wording, const OwnNames& own);
};
