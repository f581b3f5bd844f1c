#pragma once
// The FTP server: one service per listening address and port. Each control
// connection carries an FtpSessionState through greeting, login, commands,
// opening the data connection (passive or active), moving data and the
// switch to TLS, and leaves its lines in "Ftp.log" and "Ftp_Access.log".
#include "server/CServerFunktion.h"
#include "services/FtpSessionState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CFtpServer : public CServerFunktion {
public:
    // Idle time-out of the control connection and of data transfers.
    static constexpr uint64_t kIdleSeconds = 600;
    // Longest wait for the address announced by PASV behind a router.
    static constexpr uint64_t kPassiveAddressSeconds = 60;
    // How long a passive data connection is still waited for once the
    // client has ended its sending: one already under way comes within it.
    static constexpr uint64_t kEndedClientDataSeconds = 2;
    // One control read, one data read or send of a step.
    static constexpr uint32_t kControlRead = 65535;
    static constexpr uint32_t kDataChunk = 65536;
    // Most file bytes one step sends straight from the file on a plain data
    // connection. Each call takes only what the network takes now; the bound
    // makes a client that reads as fast as the disk serves share the worker.
    static constexpr int64_t kDirectStep = 4 << 20;
    // Longest command line; a longer one is refused and dropped.
    static constexpr size_t kMaxLine = 8192;

    // Kinds of an "Ftp_Access.log" line.
    enum AccessKind { kLoggedIn = 1, kWrongPassword = 2, kLoggedOut = 3, kEnter = 4 };

    CFtpServer(uint32_t address, uint16_t port);
    ~CFtpServer() override = default;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // One command line (word in record.line, argument in record.argument).
    // `reply` receives the text to send (empty: nothing); false closes the
    // connection after sending. `transfer` is 1 while a transfer runs and
    // comes back 1 only for QUIT or ABOR during a transfer.
    bool ExecuteCommand(CConnection* connection, FtpSessionState& record, std::string& reply, int& transfer);

    struct Login {
        std::string homeFolder;
        std::vector<std::string> virtualFolders;
        int32_t rights = 0;
    };
    // The [FTPUSER] entry that lets the user in with the password from that
    // peer address; nothing when none does.
    static std::optional<Login> CheckLogin(const std::string& user, const std::string& password,
                                           const std::string& peerAddress);

    static void WriteTransferLog(CConnection* connection, FtpSessionState& record, bool complete);
    static void WriteAccessLog(CConnection* connection, FtpSessionState& record, AccessKind kind);

    // Paths (CFtpServerPaths.cpp). Real paths use '/'.
    static std::string MapPath(const std::string& baseFolder, const std::string& virtualPath,
                               const std::string& argument);
    // Where a client path lands: the real path with the names found on disk
    // (letter case ignored), and the real folder it must stay inside. Nothing
    // when the path climbs out, leads out through a link, or holds '\' or NUL.
    struct Mapped {
        std::string path;
        std::string root;
    };
    static std::optional<Mapped> MapArgument(const FtpSessionState& record, const std::string& argument);
    // -1 outside the folder, 0 the folder itself, 1 below it; `real` receives
    // the path as found on disk.
    static int CheckPathInside(const std::string& folder, const std::string& path, std::string& real);
    static bool ChangeDirectory(FtpSessionState& record, const std::string& ftpPath);
    static std::vector<std::string> SplitPath(const std::string& path);
    // Name and real folder of a "name=folder" item; false for a malformed one.
    static bool SplitAtEquals(const std::string& item, std::string& name, std::string& folder);
    static std::string CurrentDirectory(const FtpSessionState& record);

    // Listings (CFtpServerListing.cpp).
    using DirectoryEntry = FtpFolderListing::Entry;
    // The entries of a folder (or the one file) without hidden and system
    // entries; ".." only when `showParent`. False when there is nothing to list.
    static bool FindDirectoryEntries(const std::string& path, bool showParent, std::vector<DirectoryEntry>& entries,
                                     bool& singleFile);
    static std::string FormatLongListing(const std::vector<DirectoryEntry>& entries, int64_t now);
    static std::string FormatNameListing(const std::vector<DirectoryEntry>& entries);
    static std::string ListVirtualFolders(const FtpSessionState& record, int64_t now);
    // "h1,h2,h3,h4,p1,p2": false when it is no such list.
    static bool ParsePortArgument(const std::string& argument, std::string& address, uint16_t& port);
    // [FTPSERVER] PassivePorts: "2000-2002,2010" in the order to try.
    static std::vector<uint16_t> ParsePassivePorts(const std::string& list);

private:
    // States of a step (CFtpServer.cpp).
    int Greet(CConnection* connection, FtpSessionState& record);
    int ReadCommand(CConnection* connection, FtpSessionState& record);
    int OpenDataConnection(CConnection* connection, FtpSessionState& record);
    int AwaitConnect(CConnection* connection, FtpSessionState& record);
    int Transfer(CConnection* connection, FtpSessionState& record);
    int SwitchToTls(CConnection* connection, FtpSessionState& record);
    int AwaitPassiveAddress(CConnection* connection, FtpSessionState& record);
    // The next slice of a folder's listing; once it is whole, the transfer
    // of the listing begins. The worker is given back between slices.
    int ContinueListing(CConnection* connection, FtpSessionState& record);

    // Reads control bytes into the record; false once the client has ended
    // its sending.
    bool ReadControl(CConnection* connection, FtpSessionState& record, bool& arrived);
    // While a data connection opens or a listing is read the control
    // channel is still read, so the commands that come meanwhile wait in
    // the input, bounded. The client's end of sending ends nothing here: the
    // command state meets it once what the client asked for is done.
    void ReadControlMeanwhile(CConnection* connection, FtpSessionState& record);
    void RefuseWhatDoesNotWait(CConnection* connection, FtpSessionState& record);
    // Takes the next complete line off the input into line and argument.
    bool NextLine(CConnection* connection, FtpSessionState& record, bool trace);
    void SendReply(CConnection* connection, FtpSessionState& record, const std::string& reply);
    void MoveData(CConnection* connection, FtpSessionState& record);
    void SendListing(CConnection* connection, FtpSessionState& record);
    void SendFileChunk(CConnection* connection, FtpSessionState& record);
    // A plain data connection: straight from the file, no byte through the process.
    void SendStraightFromFile(CConnection* connection, FtpSessionState& record);
    // TLS sees every byte: read into the step buffer, then sent; what a send
    // leaves goes first in the next step, from the record.
    void SendThroughBuffer(CConnection* connection, FtpSessionState& record);
    void CountSent(CConnection* connection, FtpSessionState& record, int64_t sent);
    // The client closed the data connection before it had the file.
    void ClientLeftDownload(CConnection* connection, FtpSessionState& record);
    void ReceiveFileChunk(CConnection* connection, FtpSessionState& record);
    // Ends the transfer: the file closes and the line goes to "Ftp.log".
    void EndTransfer(CConnection* connection, FtpSessionState& record, bool complete);
    // Aborts the transfer with the 426 reply.
    void AbortTransfer(CConnection* connection, FtpSessionState& record);
    // Back to commands with no data connection: the reply goes out first.
    void DataFailed(CConnection* connection, FtpSessionState& record, const std::string& reply);

    // Commands (CFtpServerCommands.cpp).
    static bool TransferCommand(int code, std::string& reply, int& transfer);
    bool LoginCommand(CConnection* connection, FtpSessionState& record, int code, std::string& reply);
    void UserCommand(CConnection* connection, FtpSessionState& record, int code, std::string& reply);
    // The reply of a command that answers with a set text; nullptr for the others.
    static const char* FixedReply(int code, const std::string& argument);
    static void RestartCommand(FtpSessionState& record, std::string& reply);
    void PortCommand(CConnection* connection, FtpSessionState& record, std::string& reply);
    void ChangeDirectoryCommand(CConnection* connection, FtpSessionState& record, std::string& reply);
    void UpDirectoryCommand(CConnection* connection, FtpSessionState& record, std::string& reply);
    void RetrieveCommand(FtpSessionState& record, std::string& reply);
    void StoreCommand(FtpSessionState& record, bool append, std::string& reply);
    void RenameCommand(FtpSessionState& record, std::string& reply);
    void DeleteCommand(FtpSessionState& record, std::string& reply);
    void RemoveFolderCommand(FtpSessionState& record, std::string& reply);
    void MakeFolderCommand(FtpSessionState& record, std::string& reply);
    void FileStatusCommand(FtpSessionState& record, bool size, std::string& reply);
    void ListCommand(FtpSessionState& record, bool names, std::string& reply);
    void StartTransfer(FtpSessionState& record, bool upload, std::string& reply);

    // PASV (CFtpServerPassive.cpp).
    void PassiveCommand(CConnection* connection, FtpSessionState& record, std::string& reply);
    // Starts the search for the address behind a router at a source of
    // [FTPSERVER] UsePassiveIp (1 PassiveIp, 2 PassiveDomain, 3
    // PassiveExecute, each falling to the next); false when the address is
    // known at once.
    static bool StartPassiveAddress(CConnection* connection, FtpSessionState& record, int32_t source);
    static void CollectProgramOutput(FtpSessionState& record);
    static std::string PassiveReply(const std::string& address, uint16_t port);
    // A listening data socket on the control connection's address.
    static std::unique_ptr<CStdSocket> OpenListener(const std::string& address, uint16_t port, bool tls);

    // Message 200 to "Server.log".
    static void LogNetworkError(const CSocketError& error);
};
