#pragma once
// What the IMAP grammar calls once a command, or a piece of one, is
// complete. The server implements it; tests record the calls.
#include <cstdint>
#include <string>

class ImapParseContext;

class ImapCommands {
public:
    // Commands without arguments, by their token code (CAPABILITY, STARTTLS,
    // LOGOUT, NOOP, IDLE, NAMESPACE, CHECK, CLOSE, EXPUNGE, LOGIN).
    virtual void Simple(ImapParseContext& context, int command) = 0;
    virtual void Authenticate(ImapParseContext& context, const std::string& mechanism) = 0;
    // CREATE, DELETE, SUBSCRIBE, UNSUBSCRIBE, SELECT, EXAMINE.
    virtual void Mailbox(ImapParseContext& context, int command, const std::string& name) = 0;
    virtual void Rename(ImapParseContext& context, const std::string& from, const std::string& to) = 0;
    // LIST, XLIST, LSUB.
    virtual void List(ImapParseContext& context, int command, const std::string& reference,
                      const std::string& pattern) = 0;
    virtual void Status(ImapParseContext& context, const std::string& name, uint32_t items) = 0;
    virtual void Copy(ImapParseContext& context, const std::string& name) = 0;
    virtual void Append(ImapParseContext& context, const std::string& name, uint64_t flags,
                        const std::string& date) = 0;
    virtual void Fetch(ImapParseContext& context) = 0;
    virtual void Store(ImapParseContext& context, int mode, bool silent, uint64_t flags) = 0;
    virtual void Search(ImapParseContext& context) = 0;

    // The items of FETCH, in the order written.
    enum FetchItem { kFlagsItem, kInternalDateItem, kSizeItem, kEnvelopeItem, kBodyStructureItem, kUidItem,
                     kBodySectionItem };
    virtual void AddFetchItem(ImapParseContext& context, FetchItem item, int peek, int section, int rfc822) = 0;

protected:
    ~ImapCommands() = default;
};
