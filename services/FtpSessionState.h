#pragma once
// The record of one FTP control connection: where the client stands in its
// folders, what it is allowed, and the transfer under way. The data
// connection itself is the connection's second socket, so the engine sees
// both sockets of a transfer.
#include "foundation/CRunPrg.h"
#include "foundation/CStdFile.h"
#include "foundation/CStdSocket.h"
#include "server/CHostResolver.h"
#include "server/ConnectionState.h"
#include "services/FtpFolderListing.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FtpSessionState : ConnectionState {
    enum Step : int32_t {
        kClosing = -1,
        kGreeting = 0,
        kCommand = 1,
        kOpenData = 2,
        kConnectPending = 3,
        kTransfer = 4,
        kSwitchTls = 5,
        // PASV waits for the address to announce (a name look-up or a program).
        kPassiveAddress = 6,
        // LIST or NLST reads its folder, a slice a step.
        kListing = 7,
    };
    // Rights of a user entry.
    static constexpr int32_t kRightStore = 1;
    static constexpr int32_t kRightFolders = 2;
    static constexpr int32_t kRightDelete = 4;

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    // Each slice of a folder's listing gets on; transfers show by their sockets.
    int64_t ProgressMark() const override { return static_cast<int64_t>(listingSlices); }

    int32_t state = kGreeting;
    // Control bytes received and not yet executed; lines that came together
    // are executed one per step, in order.
    std::string input;
    // The rest of a refused line is dropped as it comes, up to its line end.
    bool skippingLongLine = false;
    // The command word and the text after its first blank.
    std::string line;
    std::string argument;

    int32_t loggedIn = 0;
    std::string user;
    std::string password;
    // The real folder the virtual path is taken from: the home folder or the
    // folder of the virtual folder the client is in.
    std::string baseFolder;
    std::string homeFolder;
    // Name of the virtual folder the client is in; empty in the home tree.
    std::string virtualFolder;
    // "name=real folder" items of the user's entry.
    std::vector<std::string> virtualFolders;
    // "/" or "/a/b", relative to the base folder.
    std::string virtualPath;
    int32_t rights = 0;

    std::string portAddress;
    uint16_t portPort = 0;
    std::string listing;
    // The folder a LIST or NLST is reading (kListing): names only for NLST,
    // the virtual folders after it at the root, its times against the
    // command's time, and the slices read so far.
    std::unique_ptr<FtpFolderListing> folderListing;
    bool listingNames = false;
    bool listingVirtualFolders = false;
    int64_t listingTime = 0;
    size_t listingSlices = 0;
    std::unique_ptr<CStdSocket> passiveSocket;
    bool passive = false;
    // The passive wait was cut short for a client that ended its sending.
    bool dataWaitCut = false;
    std::unique_ptr<CStdFile> file;
    // Where the next byte of a download sent straight from the file lies.
    int64_t fileOffset = 0;
    // Bytes of a download through the step buffer that the last send left:
    // TLS may have begun to write them, so they go again as they were, not
    // as the file, changed meanwhile, may hold them now.
    std::string unsent;
    int64_t restartOffset = 0;
    bool upload = false;
    std::string pendingReply;
    // The real path of the file in transfer; also what RNFR named.
    std::string transferPath;
    int64_t transferStart = 0;
    int64_t bytes = 0;
    bool onDialUp = false;

    // PASV behind a router: the address look-up or program under way.
    std::shared_ptr<CHostResolver::Lookup> addressLookup;
    std::unique_ptr<CRunPrg> addressProgram;
    std::string programOutput;
    std::string passiveLocalAddress;
    uint16_t passivePortNumber = 0;
};
