// What each FTP command does: dispatch, login, folders, files and transfers.
#include "services/CFtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/FtpUserEntry.h"
#include "foundation/SslBinding.h"
#include "server/CommandRun.h"
#include "foundation/StringHelpers.h"
#include "platform/ConsoleCharset.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/ProcessGlobals.h"
#include "server/ServerClock.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Turns one FTP command line into changes of the session record and a reply text. ExecuteCommand
// looks the word up, answers what needs no login, and hands the rest to LoginCommand until a PASS
// has succeeded, afterwards to UserCommand. The file handlers check the rights where one applies,
// map the client's name with MapArgument and then touch the disk. RETR, STOR, APPE and LIST move
// no data here: they need a PORT or PASV first, leave an open file or a listing in the record and
// set the state from which later steps go on. REST and RNFR likewise only leave a value in the
// record for a later command.
enum Code {
    kUnknown = 0, kUser, kPass, kAcct, kQuit, kCwd, kCdup, kSmnt, kRein, kPort, kPasv, kType, kStru, kMode,
    kRetr, kStor, kStou, kAppe, kAllo, kRest, kRnfr, kRnto, kAbor, kDele, kRmd, kMkd, kPwd, kList, kNlst,
    kSite, kSyst, kStat, kHelp, kNoop, kPbsz, kProt, kAuth, kFeat, kMdtm, kSize,
};

// Pairs a command word with its code; LookUp stops at the entry whose word is null, so that entry
// has to stay last.
struct FtpCommand {
    const char* word;
    int code;
};

// In the order of their codes, ended by an entry without a word.
const FtpCommand FtpCommandTable[] = {
    {"USER", kUser}, {"PASS", kPass}, {"ACCT", kAcct}, {"QUIT", kQuit}, {"CWD", kCwd}, {"CDUP", kCdup},
    {"SMNT", kSmnt}, {"REIN", kRein}, {"PORT", kPort}, {"PASV", kPasv}, {"TYPE", kType}, {"STRU", kStru},
    {"MODE", kMode}, {"RETR", kRetr}, {"STOR", kStor}, {"STOU", kStou}, {"APPE", kAppe}, {"ALLO", kAllo},
    {"REST", kRest}, {"RNFR", kRnfr}, {"RNTO", kRnto}, {"ABOR", kAbor}, {"DELE", kDele}, {"RMD", kRmd},
    {"MKD", kMkd},   {"PWD", kPwd},   {"LIST", kList}, {"NLST", kNlst}, {"SITE", kSite}, {"SYST", kSyst},
    {"STAT", kStat}, {"HELP", kHelp}, {"NOOP", kNoop}, {"PBSZ", kPbsz}, {"PROT", kProt}, {"AUTH", kAuth},
    {"FEAT", kFeat}, {"MDTM", kMdtm}, {"SIZE", kSize}, {nullptr, kUnknown},
};

// These replies go out as they stand, so each text carries its own CRLF; without it the client
// would wait for the end of the line. Clients act on the three digits, the words are for people.
const char* const kBruteForce =
    "530 Brute Force Attack, your IP has been looked, and futher _access is not allowed.\r\n";
const char* const kReady = "220 Ftp service of Ixta-Server ready\r\n";
const char* const kNotTaken = "550 Requested action not taken.\r\n";
const char* const kDone = "250 Requested file action okay, completed.\r\n";
const char* const kBadSequence = "503 Bad sequence of commands.\r\n";
// Answers REST and RNFR, which only prepare the command that follows.
const char* const kPending = "350 Requested file action pending further information.\r\n";
// A first digit of 4 tells the client that trying again later may help, while the 5 of the 550
// replies says that the same command will fail again.
const char* const kFileNotTaken = "450 Requested file action not taken.\r\n";
const char* const kNotImplemented = "502 Command not implemented.\r\n";
const char* const kNoStoreRight = "532 Need account for storing files.\r\n";
const char* const kNoFolderRight = "532 Need account for creating directory.\r\n";
// Opens a transfer; the 226 below is its counterpart at the end, and StartTransfer sets both
// together.
const char* const kOpening = "150 File status okay; about to open data connection.\r\n";
const char* const kClosingData = "226 Closing data connection.\r\n";
const char* const kNotFound = "550 Item not found\r\n";
const char* const kSigningOff = "221 Ftp service signing off\r\n";
const char* const kFileStatus = "213 File status.\r\n";

// Letter case is ignored, so "retr" finds RETR. An empty or unlisted word gives kUnknown, which
// ExecuteCommand answers with 502 outside a transfer.
int LookUp(const std::string& word) {
    for (const FtpCommand* entry = FtpCommandTable; entry->word; ++entry)
        if (strcasecmp(entry->word, word.c_str()) == 0) return entry->code;
    return kUnknown;
}

// Status of a real path, not following the last link's target into a
// device or pipe: only regular files and folders count.
bool StatusOf(const std::string& path, struct stat& st) {
    // Tests the type as well as the existence, so SIZE and MDTM report a pipe, socket or device as
    // not found.
    return stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// "/srv/a.txt" gives "/srv", "/a.txt" gives "/" and a bare "a.txt" gives ".", so the result is
// never empty and can go straight to stat or mkdir.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : path.substr(0, slash);
}

// [FTPSERVER] BannerText: lines separated by the bytes 0xAE 0xBF. The
// settings keep text in Latin-1 (or in UTF-8, where an editor saved it);
// FTP clients read the control connection as UTF-8, so each line goes out
// in UTF-8.
std::string BannerLines() {
    // A missing setting leaves the text empty and the result too, so the login reply is then its
    // single 230 line.
    std::string text;
    CConfig().GetValue("FTPSERVER", "BannerText", text);
    std::string lines;
    for (;;) {
        // Each round drops the first 0xAE and cuts at the first 0xBF. "Hi", AE, BF, "there"
        // becomes "Hi", BF, "there"; that yields "230-Hi", and the next round "230-there". A
        // separator at the very end leaves an empty text and so adds no blank line.
        const size_t mark = text.find('\xAE');
        if (mark != std::string::npos) text.erase(mark, 1);
        if (text.empty()) break;
        const size_t end = text.find('\xBF');
        // The hyphen after 230 marks a line of a multi-line reply; LoginCommand closes it with a
        // "230 " line. Without a further 0xBF, substr takes the whole rest and the loop ends
        // below.
        lines += "230-" + platform::Latin1ToUtf8(std::string_view(text).substr(0, end), true) + "\r\n";
        if (end == std::string::npos) break;
        text.erase(0, end + 1);
    }
    return lines;
}

} // namespace

bool CFtpServer::ExecuteCommand(CConnection* connection, FtpSessionState& record, std::string& reply, int& transfer) {
    if (g_DebugMode) {
        const bool secret = strcasecmp(record.line.c_str(), "PASS") == 0;
        // The client's text is passed as an argument of "%s", so a percent sign in it is not read
        // as a format. Word and argument are cut to 255 bytes each.
        g_LogFile.AddLineText("Debug.log", "%s",
                              (record.line.substr(0, 255) + " " + (secret ? "****" : record.argument.substr(0, 255)))
                                  .c_str());
    }
    // Telnet interrupt sequences in front of ABOR.
    while (!record.line.empty() && static_cast<unsigned char>(record.line[0]) == 0xFF)
        record.line.erase(0, std::min<size_t>(2, record.line.size()));
    // The loop above has taken two bytes for each leading 0xFF: FF F4 FF F2 "ABOR" loses two pairs
    // and is looked up as "ABOR".
    const int code = LookUp(record.line);

    // Comes before all other handling, so that a second RETR or a REIN cannot change the record
    // while a running transfer still uses it.
    if (transfer == 1) return TransferCommand(code, reply, transfer);
    // The cases of this switch are answered with or without a login, and so also for a client
    // whose login is blocked, since that test is made in LoginCommand.
    switch (code) {
    case kUnknown:
        reply = kNotImplemented;
        return true;
    case kQuit:
        reply = kSigningOff;
        return false;
    // Home folder, virtual folders and virtual path keep their old values, but UserCommand is not
    // reached while loggedIn is 0, and the next successful PASS sets them all again.
    case kRein:
        record.loggedIn = 0;
        record.user.clear();
        record.password.clear();
        record.baseFolder.clear();
        record.rights = 0;
        record.portAddress.clear();
        record.portPort = 0;
        reply = kReady;
        return true;
    case kSyst:
        reply = "215 UNIX\r\n";
        return true;
    case kHelp:
        reply = "214 Help messages\r\n";
        return true;
    case kNoop:
        reply = "200 Command okay\r\n";
        return true;
    case kPbsz:
    case kProt:
        reply = "200 OK\r\n";
        return true;
    case kAuth:
        // A connection already in TLS, or a server without it, stays as it is.
        if ((strcasecmp(record.argument.c_str(), "TLS") == 0 || strcasecmp(record.argument.c_str(), "SSL") == 0) &&
            !connection->clientSocket.sslOn && IsSslReady()) {
            // Only the state changes here. The client begins its handshake after reading the 234,
            // so the switch itself is left to the kSwitchTls step.
            reply = "234 Security data exchange complete\r\n";
            record.state = FtpSessionState::kSwitchTls;
        } else {
            reply = "534 Request denied for policy reasons\r\n";
        }
        return true;
    default:
        break;
    }
    // The gate for everything that touches files: UserCommand may rely on the folders and rights
    // that a successful PASS has put into the record.
    if (!record.loggedIn) return LoginCommand(connection, record, code, reply);
    UserCommand(connection, record, code, reply);
    return true;
}

// During a transfer only QUIT and ABOR (which end it) and STAT count; the
// rest is ignored without a reply.
bool CFtpServer::TransferCommand(int code, std::string& reply, int& transfer) {
    switch (code) {
    case kQuit:
        reply = kSigningOff;
        return false;
    // `transfer` stays 1, which tells the caller to end the transfer; the other cases that return
    // true set it to 0 and let it run on.
    case kAbor:
        reply = kClosingData;
        return true;
    case kStat:
        transfer = 0;
        reply = kFileStatus;
        return true;
    default:
        transfer = 0;
        reply.clear();
        return true;
    }
}

// ---- login ------------------------------------------------------------------

bool CFtpServer::LoginCommand(CConnection* connection, FtpSessionState& record, int code, std::string& reply) {
    // Tested for each command that arrives here, USER included, so a blocked client is cut off
    // before a password is looked at.
    if (IsLoginBlocked(connection, "FTP")) {
        reply = kBruteForce;
        return false;
    }
    // The name is only kept. The answer is the same whether or not it exists, so USER does not
    // reveal which users there are.
    if (code == kUser) {
        record.user = record.argument;
        reply = "331 User name okay, need password\r\n";
        return true;
    }
    if (code != kPass) {
        reply = "530 Not logged in.\r\n";
        return true;
    }
    record.password = record.argument;
    // Name and password are checked together here; a PASS without a USER before it fails because
    // the name is empty.
    auto login = CheckLogin(record.user, record.password, connection->peerAddress);
    if (!login) {
        reply = "530 Not logged in\r\n";
        WriteAccessLog(connection, record, kWrongPassword);
        // Counts the failure under the same "FTP" key that IsLoginBlocked asks for above and that
        // a successful login clears.
        AddLoginFailure(connection, "FTP");
        return true;
    }
    // Both start out equal. baseFolder is the one paths are mapped against; homeFolder keeps the
    // way back, which UpDirectoryCommand takes when it leaves a virtual folder.
    record.homeFolder = record.baseFolder = login->homeFolder;
    record.virtualFolders = login->virtualFolders;
    record.virtualFolder.clear();
    record.rights = login->rights;
    record.virtualPath = "/";
    reply = BannerLines() + "230 User logged in, proceed\r\n";
    record.loggedIn = 1;
    WriteAccessLog(connection, record, kLoggedIn);
    ClearLoginFailures(connection, "FTP");
    return true;
}

// Finds the entry in two stages: the user's own one decides alone if it exists, and a wrong
// password there does not fall back to an "ANY" entry. The address list is applied afterwards,
// then the entry is turned into folders and rights.
std::optional<CFtpServer::Login> CFtpServer::CheckLogin(const std::string& user, const std::string& password,
                                                        const std::string& peerAddress) {
    // A PASS without a user name never logs in, not even through "ANY".
    if (user.empty()) return std::nullopt;
    CConfig config;
    FtpUserEntry entry;
    std::string value;
    if (config.GetValue(FtpUserEntry::kSection, user.c_str(), value)) {
        entry = FtpUserEntry::Parse(value);
        // An entry that lacks its login items lets nobody in, whatever the password.
        if (!entry.Has(FtpUserEntry::kLoginItems) ||
            !(entry.TakesAnyPassword() || StrSecretEquals(entry.password, password)))
            return std::nullopt;
    } else {
        // A user without an entry of his own comes in through the first "ANY" entry.
        std::string keys;
        // With a null key GetValue delivers the names of the section's keys, separated by commas.
        if (!config.GetValue(FtpUserEntry::kSection, nullptr, keys)) return std::nullopt;
        std::vector<std::string> names;
        StrSplit(keys, names, ",");
        for (const std::string& name : names) {
            std::string stored;
            if (!config.GetValue(FtpUserEntry::kSection, name.c_str(), stored)) continue;
            FtpUserEntry candidate = FtpUserEntry::Parse(stored);
            // An "ANY" entry without its login items is passed over and the search goes on, so the
            // first usable one in the order of the keys wins.
            if (candidate.Has(FtpUserEntry::kLoginItems) && candidate.TakesAnyPassword()) {
                entry = std::move(candidate);
                break;
            }
        }
        // Still the empty entry when no candidate fitted.
        if (!entry.Has(FtpUserEntry::kLoginItems)) return std::nullopt;
    }
    // The address list applies only to entries that take any password, whether the user's own or
    // one found by the search. Addresses are compared as whole text, so an item has to be written
    // exactly as the peer address is.
    if (entry.TakesAnyPassword()) {
        std::string locked;
        if (config.GetValue("FTPSERVER", "LokedDomains", locked)) {
            std::vector<std::string> addresses;
            CConfig::SplitConfigList(locked, addresses);
            for (const std::string& address : addresses)
                if (address == peerAddress) return std::nullopt;
        }
    }
    Login login;
    // Only the exact text "1" grants a right; an empty or different value leaves it off.
    if (entry.mayStore == "1") login.rights |= FtpSessionState::kRightStore;
    if (entry.mayMakeFolders == "1") login.rights |= FtpSessionState::kRightFolders;
    if (entry.mayDelete == "1") login.rights |= FtpSessionState::kRightDelete;
    // The loop below then takes trailing slashes away: "/srv/ftp//" becomes "/srv/ftp", while a
    // lone "/" stays, because an empty folder name would no longer mean the root.
    login.homeFolder = platform::SettingPath(entry.homeFolder);
    while (login.homeFolder.size() > 1 && login.homeFolder.back() == '/') login.homeFolder.pop_back();
    login.virtualFolders = entry.VirtualFolders();
    return login;
}

// ---- commands after login ---------------------------------------------------

void CFtpServer::UserCommand(CConnection* connection, FtpSessionState& record, int code, std::string& reply) {
    // Asked first, so a code with a set answer does not get to the switch below. USER and PASS are
    // among them: changing the user takes a REIN before.
    if (const char* fixed = FixedReply(code, record.argument)) {
        reply = fixed;
        return;
    }
    switch (code) {
    case kRest:
        RestartCommand(record, reply);
        return;
    // The name is kept as the client sent it; RNTO maps it, so a missing file shows only there.
    // RETR, STOR and APPE write their real path into the same field, so RNTO has to come before
    // any of them.
    case kRnfr:
        record.transferPath = record.argument;
        reply = kPending;
        return;
    case kPwd:
        reply = "257 \"" + CurrentDirectory(record) + "\" is current directory.\r\n";
        return;
    case kCwd:
        ChangeDirectoryCommand(connection, record, reply);
        return;
    case kCdup:
        UpDirectoryCommand(connection, record, reply);
        return;
    case kPort:
        PortCommand(connection, record, reply);
        return;
    case kPasv:
        PassiveCommand(connection, record, reply);
        return;
    case kRetr:
        RetrieveCommand(record, reply);
        return;
    // Both share one handler; APPE differs in that it writes at the end of the file.
    case kStor:
    case kAppe:
        StoreCommand(record, code == kAppe, reply);
        return;
    case kRnto:
        RenameCommand(record, reply);
        return;
    case kDele:
        DeleteCommand(record, reply);
        return;
    case kRmd:
        RemoveFolderCommand(record, reply);
        return;
    case kMkd:
        MakeFolderCommand(record, reply);
        return;
    case kMdtm:
    case kSize:
        FileStatusCommand(record, code == kSize, reply);
        return;
    case kList:
    case kNlst:
        ListCommand(record, code == kNlst, reply);
        return;
    default:
        reply = kNotImplemented;
        return;
    }
}

// A null result means that the command has work to do and UserCommand must run it, so a code that
// gets a case there must not have one here.
const char* CFtpServer::FixedReply(int code, const std::string& argument) {
    switch (code) {
    case kUser:
    case kPass:
        return kBadSequence;
    case kAcct:
    case kSite:
        return "202 Command not implemented, superfluous at this site.\r\n";
    case kSmnt:
    case kStou:
        return kNotImplemented;
    case kType:
        return "200 Command okay.\r\n";
    case kStru:
        return "504 Command not implemented for that parameter.\r\n";
    case kMode:
        return !argument.empty() && argument[0] == 'S' ? "200 MODE S okay.\r\n"
                                                       : "504 Command not implemented for that parameter.\r\n";
    case kAllo:
        return "200 Command okay\r\n";
    case kAbor:
        return kClosingData;
    case kStat:
        return kFileStatus;
    case kFeat:
        // The "211-" opens a multi-line reply, each feature line begins with a blank, and "211 "
        // closes it.
        return "211-Extensions supported:\r\n SIZE\r\n MDTM\r\n211 END\r\n";
    default:
        return nullptr;
    }
}

void CFtpServer::RestartCommand(FtpSessionState& record, std::string& reply) {
    // A bad offset must never turn a resumed upload into an overwrite.
    int64_t offset = 0;
    const char* begin = record.argument.c_str();
    const char* end = begin + record.argument.size();
    // The whole argument has to be one number from 0 up: "100x" stops before the end, "-5" is
    // negative, and an empty or too large one comes back as an error. A good offset waits in the
    // record for the next RETR, STOR or APPE.
    auto [stop, error] = std::from_chars(begin, end, offset);
    if (error != std::errc() || stop != end || offset < 0) {
        record.restartOffset = 0;
        reply = "501 Syntax error in parameters or arguments.\r\n";
        return;
    }
    record.restartOffset = offset;
    reply = kPending;
}

void CFtpServer::PortCommand(CConnection* connection, FtpSessionState& record, std::string& reply) {
    std::string address;
    uint16_t port = 0;
    // Done before the argument is checked, so even a refused PORT ends an earlier passive mode.
    record.passive = false;
    // Data goes only to the client itself, and never to a privileged port.
    if (!ParsePortArgument(record.argument, address, port) || address != connection->peerAddress || port < 1024) {
        reply = "500 illegal PORT command.\r\n";
        return;
    }
    record.portAddress = address;
    record.portPort = port;
    reply = "200 PORT command successful.\r\n";
}

void CFtpServer::ChangeDirectoryCommand(CConnection* connection, FtpSessionState& record, std::string& reply) {
    // ChangeDirectory works on the record itself, before it is known whether the folder exists, so
    // the three fields it may change are kept for the way back.
    const std::string keptFolder = record.virtualFolder, keptPath = record.virtualPath, keptBase = record.baseFolder;
    std::string path = record.argument;
    // A relative name is joined to the current directory: "a" in "/docs" gives "/docs/a", and at
    // the top "/a" without a doubled slash.
    if (path.empty() || path[0] != '/') {
        path = CurrentDirectory(record);
        if (path.back() != '/') path += '/';
        path += record.argument;
    }
    std::string real;
    struct stat st{};
    // The length 2 makes the NUL part of the searched set; without it only the backslash would be
    // found. The order of the tests matters: the path is mapped only after ChangeDirectory has set
    // the new folder, and stat needs the `real` that CheckPathInside fills in.
    if (record.argument.find_first_of(std::string("\\\0", 2)) != std::string::npos ||
        !ChangeDirectory(record, path) ||
        CheckPathInside(record.baseFolder, MapPath(record.baseFolder, record.virtualPath, ""), real) < 0 ||
        stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // All three go back together, since the virtual path has a meaning only with its own base
        // folder.
        record.virtualFolder = keptFolder;
        record.virtualPath = keptPath;
        record.baseFolder = keptBase;
        reply = kNotTaken;
        return;
    }
    WriteAccessLog(connection, record, kEnter);
    reply = kDone;
}

void CFtpServer::UpDirectoryCommand(CConnection* connection, FtpSessionState& record, std::string& reply) {
    // At the top of a virtual folder the way up leads to the home folder; at the top of the home
    // folder nothing moves and the answer is still 200.
    if (record.virtualPath == "/") {
        if (!record.virtualFolder.empty()) {
            record.virtualFolder.clear();
            record.baseFolder = record.homeFolder;
        }
    } else {
        // "/a/b" becomes "/a"; for "/a" the slash is at 0 and cutting there would leave nothing,
        // hence "/". This relies on a virtual path without a trailing slash.
        const size_t slash = record.virtualPath.rfind('/');
        record.virtualPath = slash == 0 ? "/" : record.virtualPath.substr(0, slash);
    }
    WriteAccessLog(connection, record, kEnter);
    reply = "200 Command okay\r\n";
}

// The common end of the commands that move data. File or listing must be ready before the call,
// since the 150 reply announces the transfer and the state leads on to the data connection. The
// 226 is laid by in pendingReply meanwhile.
void CFtpServer::StartTransfer(FtpSessionState& record, bool upload, std::string& reply) {
    reply = kOpening;
    record.pendingReply = kClosingData;
    record.upload = upload;
    record.transferStart = ServerTimeNow();
    record.bytes = 0;
    record.state = FtpSessionState::kOpenData;
}

void CFtpServer::RetrieveCommand(FtpSessionState& record, std::string& reply) {
    // Taken and cleared before any test, so an offset counts for one RETR only, even for one that
    // fails.
    const int64_t offset = record.restartOffset;
    record.restartOffset = 0;
    if (!record.portPort && !record.passive) {
        reply = kBadSequence;
        return;
    }
    auto mapped = MapArgument(record, record.argument);
    if (!mapped) {
        reply = kNotTaken;
        return;
    }
    // Opened before StartTransfer, so a missing file is answered with 550 and no data connection
    // is opened for it.
    auto file = std::make_unique<CStdFile>(mapped->path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file->IsOpen()) {
        reply = kNotTaken;
        return;
    }
    if (offset != 0) file->Seek(offset, win::FILE_BEGIN);
    record.fileOffset = offset;
    // The record owns the open file from here on; transferPath now holds the real path instead of
    // the client's name.
    record.file = std::move(file);
    record.transferPath = mapped->path;
    StartTransfer(record, false, reply);
}

void CFtpServer::StoreCommand(FtpSessionState& record, bool append, std::string& reply) {
    if (!(record.rights & FtpSessionState::kRightStore)) {
        record.restartOffset = 0;
        reply = kNoStoreRight;
        return;
    }
    if (!record.portPort && !record.passive) {
        record.restartOffset = 0;
        reply = kBadSequence;
        return;
    }
    auto mapped = MapArgument(record, record.argument);
    // Refuses a name that leads to the top folder itself, such as "/", as there is no file name to
    // write to.
    if (!mapped || mapped->path == mapped->root) {
        record.restartOffset = 0;
        reply = kNotTaken;
        return;
    }
    // A missing parent folder is made on the way, for which the folder right is needed besides the
    // store right. mkdir makes one level only, so with two levels missing the upload is refused.
    const std::string parent = ParentOf(mapped->path);
    struct stat st{};
    if (stat(parent.c_str(), &st) != 0) {
        if (!(record.rights & FtpSessionState::kRightFolders)) {
            reply = kNoFolderRight;
            return;
        }
        if (mkdir(parent.c_str(), 0777) != 0) {
            record.restartOffset = 0;
            reply = kNotTaken;
            return;
        }
    }
    const int64_t offset = record.restartOffset;
    record.restartOffset = 0;
    // CREATE_ALWAYS empties an existing file, OPEN_ALWAYS keeps its bytes. A plain STOR replaces
    // the file, whereas REST 500 and then STOR keep it and write from byte 500. For APPE the end
    // of the file wins over an offset.
    const uint32_t disposition = append || offset != 0 ? win::OPEN_ALWAYS : win::CREATE_ALWAYS;
    auto file = std::make_unique<CStdFile>(mapped->path, disposition, win::GENERIC_WRITE, win::FILE_SHARE_READ);
    if (!file->IsOpen()) {
        reply = kNotTaken;
        return;
    }
    if (append)
        file->Seek(0, win::FILE_END);
    else if (offset != 0)
        file->Seek(offset, win::FILE_BEGIN);
    // A negative position means that the place to write at is not known; the local pointer then
    // closes the file and no transfer begins.
    if (file->GetPosition() < 0) {
        reply = kNotTaken;
        return;
    }
    record.file = std::move(file);
    record.transferPath = mapped->path;
    StartTransfer(record, true, reply);
}

void CFtpServer::RenameCommand(FtpSessionState& record, std::string& reply) {
    if (!(record.rights & FtpSessionState::kRightStore)) {
        reply = kNoStoreRight;
        return;
    }
    // Both names are mapped now, so a relative source counts from the folder that is current at
    // RNTO, not at RNFR.
    auto source = MapArgument(record, record.transferPath);
    auto target = MapArgument(record, record.argument);
    uint32_t error = 0;
    // The null tests have to stay in front, because the later ones look into both results. Neither
    // side may be the top folder of its tree.
    if (!source || !target || source->path == source->root || target->path == target->root ||
        !platform::RenameNoReplace(source->path, target->path, error)) {
        reply = "553 Requested action not taken.\r\n";
        return;
    }
    reply = kDone;
}

void CFtpServer::DeleteCommand(FtpSessionState& record, std::string& reply) {
    if (!(record.rights & FtpSessionState::kRightDelete)) {
        reply = "532 Need account for deleting files.\r\n";
        return;
    }
    auto mapped = MapArgument(record, record.argument);
    struct stat st{};
    // lstat looks at the link itself, so a link to a folder does not count as a folder here. Real
    // folders are refused and left to RMD.
    if (!mapped || lstat(mapped->path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        !CStdFile::DeleteFile(mapped->path)) {
        reply = kFileNotTaken;
        return;
    }
    reply = kDone;
}

void CFtpServer::RemoveFolderCommand(FtpSessionState& record, std::string& reply) {
    if (!(record.rights & FtpSessionState::kRightFolders)) {
        reply = "532 Need account for deleting directory.\r\n";
        return;
    }
    auto mapped = MapArgument(record, record.argument);
    // rmdir takes only an empty folder, so a folder with content gives 550 and loses nothing.
    if (!mapped || mapped->path == mapped->root || rmdir(mapped->path.c_str()) != 0) {
        reply = kNotTaken;
        return;
    }
    reply = kDone;
}

void CFtpServer::MakeFolderCommand(FtpSessionState& record, std::string& reply) {
    if (!(record.rights & FtpSessionState::kRightFolders)) {
        reply = kNoFolderRight;
        return;
    }
    auto mapped = MapArgument(record, record.argument);
    if (!mapped) {
        reply = kNotTaken;
        return;
    }
    // The new folder as PWD would show it.
    std::string shown = record.argument;
    if (shown.empty() || shown[0] != '/') {
        shown = CurrentDirectory(record);
        if (shown.back() != '/') shown += '/';
        shown += record.argument;
    }
    struct stat st{};
    // Anything that already has this name, a file as well, gets the 521 reply. The second 521,
    // with a blank after the digits, ends the two-line answer.
    if (stat(mapped->path.c_str(), &st) == 0) {
        reply = "521-\"" + shown + "\" directory already exists\r\n521 taking no action.\r\n";
        return;
    }
    // The process's umask takes bits away from 0777.
    if (mkdir(mapped->path.c_str(), 0777) != 0) {
        reply = kNotTaken;
        return;
    }
    reply = "257 \"" + shown + "\" directory created.\r\n";
}

void CFtpServer::FileStatusCommand(FtpSessionState& record, bool size, std::string& reply) {
    auto mapped = MapArgument(record, record.argument);
    struct stat st{};
    if (!mapped || !StatusOf(mapped->path, st)) {
        reply = kNotFound;
        return;
    }
    if (size) {
        reply = "213 " + std::to_string(static_cast<uint64_t>(st.st_size)) + "\r\n";
        return;
    }
    std::tm utc{};
    const std::time_t modified = st.st_mtime;
    // MDTM times are in UTC, so local time would be off by the zone. The variant with its own
    // buffer keeps workers from overwriting each other's result.
    gmtime_r(&modified, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    reply = std::string("213 ") + text + "\r\n";
}

void CFtpServer::ListCommand(FtpSessionState& record, bool names, std::string& reply) {
    if (!record.portPort && !record.passive) {
        reply = kBadSequence;
        return;
    }
    // Options as "ls" knows them are dropped up to the first blank: "-la docs" lists "docs", and
    // "-la" alone the current folder.
    std::string argument = record.argument;
    if (!argument.empty() && argument[0] == '-') {
        const size_t blank = argument.find(' ');
        argument = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
    }
    auto mapped = MapArgument(record, argument);
    if (!mapped) {
        reply = kFileNotTaken;
        return;
    }
    // ".." leads nowhere at the top of a tree.
    const bool atTop = mapped->path == mapped->root ||
                       (argument.empty() || argument[0] != '/' ? record.virtualPath == "/" : argument == "/");
    // Clears what an earlier transfer may have left, so that the record holds just this listing.
    record.file.reset();
    record.listing.clear();
    record.listingNames = names;
    // Taken once, so all lines of a listing are formatted against the same moment even when it is
    // read over several steps.
    record.listingTime = ServerTimeNow();
    struct stat st{};
    if (stat(mapped->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder is read a slice a step (ContinueListing).
        auto listing = std::make_unique<FtpFolderListing>(mapped->path, !atTop);
        if (!listing->IsOpen()) {
            reply = kFileNotTaken;
            return;
        }
        record.folderListing = std::move(listing);
        // Virtual folders are added only to LIST, not to NLST, and only at the top of the home
        // folder, outside any virtual folder.
        record.listingVirtualFolders = !names && record.virtualFolder.empty() && record.virtualPath == "/" &&
                                       (argument.empty() || argument == "/");
        // No reply is set on this path: the 150 comes from StartTransfer, once the folder has been
        // read to its end.
        record.state = FtpSessionState::kListing;
        ++record.listingSlices;
        CommandRun::GiveWorkerBack();
        return;
    }
    // What is not a folder makes a short listing, so it is built at once and the transfer starts
    // in the same step.
    std::vector<DirectoryEntry> entries;
    bool singleFile = false;
    if (!FindDirectoryEntries(mapped->path, !atTop, entries, singleFile)) {
        reply = kFileNotTaken;
        return;
    }
    record.listing = names ? FormatNameListing(entries) : FormatLongListing(entries, record.listingTime);
    StartTransfer(record, false, reply);
}
