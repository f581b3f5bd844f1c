#pragma once
// The news server: newsreaders select groups, read articles, overviews and
// group lists, log in and post. Each connection carries an NntpSessionState
// through greeting, commands, multi-line replies, article and overview
// streaming and the receiving of a posted article.
#include "news/CNewsBaseFunktion.h"
#include "news/NntpArticleLookup.h"
#include "news/NntpSessionState.h"
#include "server/CServerFunktion.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CNntpServer : public CServerFunktion {
public:
    // One read of a step; one piece of output or one article block.
    static constexpr uint32_t kReadBlock = 65535;
    static constexpr size_t kSendBlock = 65536;
    // Longest command line; longest text kept while a line waits for its LF.
    static constexpr size_t kMaxLine = 512;
    static constexpr size_t kMaxPendingLine = 4096;
    // Largest posted article.
    static constexpr uint64_t kMaxArticle = 16u * 1024 * 1024;
    // Idle seconds before a silent session is closed.
    static constexpr uint64_t kIdleSeconds = 60;
    // XOVER lines per step, and output bytes per step.
    static constexpr int kOverviewLinesPerStep = 1000;
    static constexpr size_t kOverviewBytesPerStep = 8000;

    CNntpServer(uint32_t address, uint16_t port);
    ~CNntpServer() override = default;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // One command (session.command, session.argument); the reply in `reply`,
    // multi-line data in session.output. False after QUIT.
    bool DispatchCommand(CConnection* connection, NntpSessionState& session, std::string& reply);

    // Access rules.
    static bool CheckGroupAccess(const std::string& user, const std::string& group);
    static bool IsAuthenticationRequired(const std::string& group);
    static bool CheckNewsUser(const std::string& user, const std::string& password);
    // In "Groups.adb" (imported false) or "Import.adb": the first entry for
    // the group (case ignored) decides; `listed` receives its name as listed.
    static bool IsPostingAllowed(const std::string& group, bool imported, std::string* listed = nullptr);

    // Article ranges: "n", "n-", "n-m", "" (the current article). An open
    // end is the largest number.
    static void ParseArticleRange(const std::string& argument, int64_t current, uint64_t& start, uint64_t& end);
    static bool InRange(uint64_t number, uint64_t start, uint64_t end);
    static std::vector<std::string> SplitWords(const std::string& text);

    // Reading the store (CNntpServerArticles.cpp).
    struct FoundArticle {
        std::string path;
        std::string messageId;
        int64_t number = 0;
    };
    // By number in the current group (which becomes the current article), or
    // by message-id anywhere on the server.
    static bool FindArticle(NntpSessionState& session, const std::string& argument, FoundArticle& found);
    // The current group first, with the article's number there; then every
    // group the client may read, with number 0. The current article stays.
    static bool FindByMessageId(const NntpSessionState& session, const std::string& messageId, FoundArticle& found);
    // The files that list the groups: "Groups.adb" and "Import.adb".
    static std::vector<std::string> GroupListPaths();
    // The fields of a group line of those files (at least three, the third
    // the name); none for a comment or a line too short.
    static std::vector<std::string> GroupLineFields(const std::string& line);
    // The look-up of `messageId` in the groups `session` may read.
    static std::unique_ptr<NntpArticleLookup> LookUpMessageId(const NntpSessionState& session,
                                                              const std::string& messageId,
                                                              NntpArticleLookup::Answer answer);
    // The article a look-up found; false when none.
    static bool FoundById(const std::optional<NntpArticleLookup::Hit>& hit, const std::string& messageId,
                          FoundArticle& found);
    // Answers `status` and the group lines of those files: the active list,
    // or with `descriptions` name and description; `since` is a NEWGROUPS
    // argument.
    static std::unique_ptr<NntpSliceRun> ListGroups(std::string status, const std::string* since, bool descriptions,
                                                    const std::string* wildmat);
    // Runs `run` from the next step on, a slice a step.
    static void StartRun(NntpSessionState& session, std::unique_ptr<NntpSliceRun> run);
    static bool FindHeaderInFile(const std::string& path, const std::string& name, std::string& value);

    // Posting (CNntpServerPost.cpp).
    struct PostedHeaders {
        std::string newsgroups, messageId, references, subject, from, date, lines, control;
        bool hasNewsgroups = false;
    };
    static PostedHeaders ParseArticleHeaders(const std::string& article);
    // "hash.time@Ixta-Server" from the article's first 4,096 bytes.
    static std::string MakeMessageId(const std::string& article, int64_t now);
    // The copy stored in a group: a generated Message-ID after the Date line
    // (or at the end of the head), a Date line when there was none; every
    // line ends in CR LF. `date` and `lines` are filled in when empty.
    static std::string BuildStoredCopy(const std::string& article, const std::string& messageId, bool addMessageId,
                                       std::string& date, std::string& lines);
    static bool StorePostedArticle(const std::string& article, const std::string& group, const PostedHeaders& headers,
                                   const std::string& messageId, bool addMessageId);
    static bool QueueForUpstream(const std::string& article, const std::string& group);

private:
    // States of a step (CNntpServer.cpp).
    int Greet(CConnection* connection, NntpSessionState& session);
    int ReadCommand(CConnection* connection, NntpSessionState& session);
    int SendOutput(CConnection* connection, NntpSessionState& session);
    int SendArticle(CConnection* connection, NntpSessionState& session);
    int SendOverview(CConnection* connection, NntpSessionState& session);
    // The next slice of the running command; its answer once it is done.
    int RunSlice(CConnection* connection, NntpSessionState& session);
    int ReceiveArticle(CConnection* connection, NntpSessionState& session);
    int Close(CConnection* connection);

    // Reads what arrived into session.input: false when the client has gone
    // or the time-out has passed; `arrived` tells whether bytes came.
    bool ReadInput(CConnection* connection, NntpSessionState& session, bool& arrived);
    // Takes the next line off session.input; `reply` gets the too-long reply.
    bool NextLine(NntpSessionState& session, std::string& reply);
    void Send(CConnection* connection, NntpSessionState& session, const std::string& text);
    void MarkActivity(NntpSessionState& session);

    // Commands (CNntpServerCommands.cpp).
    void GroupCommand(NntpSessionState& session, std::string& reply);
    void AuthInfoCommand(CConnection* connection, NntpSessionState& session, std::string& reply);
    // GROUP's rule, also for LISTGROUP: 411 or 480 in `reply` when refused.
    static bool MaySelect(const NntpSessionState& session, const std::string& group, GroupIndexRecord& index,
                          std::string& reply);
    // The same, told whether the group's list entry asks for a login (none:
    // the lists are read for it).
    static bool MaySelectListed(const NntpSessionState& session, const std::string& group,
                                std::optional<bool> loginRequired, GroupIndexRecord& index, std::string& reply);

    // Articles and lists (CNntpServerArticles.cpp).
    void ArticleCommand(NntpSessionState& session, int id, std::string& reply);
    // ARTICLE, HEAD, BODY or STAT (`id`) of the article found.
    static void AnswerArticle(NntpSessionState& session, int id, const FoundArticle& found, std::string& reply);
    // ARTICLE and BODY: the file from its read position on, then the end line.
    static void StartSendingFile(NntpSessionState& session, platform::UniqueFd fd);
    void MoveCommand(NntpSessionState& session, bool next, std::string& reply);
    void ListCommand(NntpSessionState& session, std::string& reply);
    void ListGroupCommand(NntpSessionState& session, std::string& reply);
    void XoverCommand(NntpSessionState& session, std::string& reply);
    void XroverCommand(NntpSessionState& session, std::string& reply);
    void CmdXhdr(NntpSessionState& session, std::string& reply);
    void CmdXpat(NntpSessionState& session, std::string& reply);
    void HeaderLines(NntpSessionState& session, const std::vector<std::string>& words, bool pattern,
                     std::string& reply);

    // Posting (CNntpServerPost.cpp).
    void StartPost(NntpSessionState& session);
    void FinishPost(CConnection* connection, NntpSessionState& session, std::string& reply);
    std::string DistributeArticle(CConnection* connection, NntpSessionState& session, const std::string& article);
    void DropTempFile(NntpSessionState& session);

    CNewsBaseFunktion m_Store;
};
