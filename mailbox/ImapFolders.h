#pragma once
// An IMAP user's mailboxes as folders below the user's mailbox folder (the
// INBOX). A sub-mailbox of INBOX is the folder "INBOX." + name beside the
// others; any other sub-mailbox is a sub-folder. Names are UTF-8, looked up
// ignoring letter case (the exact spelling first), and never lead out of
// the user's folder. Unsubscribed mailboxes are kept in a list of hidden
// folders in the user's folder, replaced as a whole on every change.
#include <optional>
#include <string>
#include <vector>

class ImapFolders {
public:
    // The list of unsubscribed folders, one relative path a line.
    static constexpr const char* kHiddenList = "ImapHidden.lst";

    explicit ImapFolders(std::string userRoot);

    // "INBOX" in any case.
    static bool IsInbox(const std::string& name);
    // A client's mailbox name (unquoted, modified UTF-7) as a folder path
    // relative to the user's folder: decoded, "INBOX/" made "INBOX.", and
    // refused (false) when empty, absolute, with "." or ".." parts, control
    // characters, "\\" or quotes, a part that names a file of the store, or
    // when its folder is listed under another name ("INBOX.x" is "INBOX/x").
    static bool MapName(const std::string& wire, std::string& relative);

    // The folder's path relative to the user's folder as it is spelt on
    // disk; nothing when it is missing or lies outside. "" is the INBOX.
    std::optional<std::string> Find(const std::string& relative) const;
    std::string FullPath(const std::string& found) const { return found.empty() ? root_ : root_ + "/" + found; }
    const std::string& Root() const { return root_; }

    // One level: the parent must exist and no folder of that name (in any
    // case) may. The new mailbox is not subscribed.
    bool Create(const std::string& relative);
    // Refused while the folder holds sub-folders; otherwise its files and the folder go.
    bool Delete(const std::string& relative);
    // Moves the folder with everything below it; never replaces a folder.
    bool Rename(const std::string& from, const std::string& to);
    void SetSubscribed(const std::string& relative, bool subscribed);

    // Mailbox names ("INBOX", "Sent/2010", "INBOX/Drafts") that match the
    // reference and pattern ("*" anything, "%" anything but "/"), INBOX
    // first, then the folders in pre-order.
    std::vector<std::string> List(const std::string& reference, const std::string& pattern,
                                  bool subscribedOnly) const;
    // The attribute text of a listed mailbox from its "XListFlags.lst".
    std::string Attributes(const std::string& listedName) const;

    // "*" and "%" against a name, letter case ignored.
    static bool MatchPattern(const std::string& name, const std::string& pattern);

private:
    std::vector<std::string> ReadHidden() const;
    bool WriteHidden(const std::vector<std::string>& hidden) const;
    bool IsInside(const std::string& path) const;
    void Walk(const std::string& relative, std::vector<std::string>& found) const;

    std::string root_;
};
