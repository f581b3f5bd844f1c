#pragma once
// The record of one news send run: the queue file claimed now, the
// connection to its group's server and the dialogue, and the files whose
// posting failed, given back to the queue when the run ends.
#include "foundation/CStdFile.h"
#include "mail/DotFrameWriter.h"
#include "mail/QueueListing.h"
#include "news/NewsUpstreamLink.h"
#include "news/NntpReplyReader.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NewsSendState : ConnectionState {
    enum ReadMode : int32_t { kFinished = -1, kClaim = 0, kConnecting = 1, kReply = 2, kSendArticle = 3 };
    // Where the NNTP dialogue stands: the command whose answer is awaited.
    // The numbers are those the state dump prints.
    enum class CommandState : int32_t {
        kGreeting = 0,
        kModeReader = 1,
        kGroup = 2,
        kPost = 3,
        kArticle = 4,
        kAuthUser = 5,
        kAuthPass = 6,
        kQuit = 10,
    };

    std::string StateDump() const override {
        return " ReadMode: " + std::to_string(readMode) +
               " CommandState: " + std::to_string(static_cast<int32_t>(commandState));
    }
    int64_t ProgressMark() const override { return int64_t{readMode} * 100 + static_cast<int32_t>(commandState); }

    int32_t readMode = kClaim;
    // The queue files the run listed and has not tried yet (ClaimQueueFile).
    QueueListing listedQueue;
    std::unique_ptr<CStdFile> queueFile;
    // The article part of the queue file goes out in its stored wire form.
    DotFrameWriter articleWriter{DotFrameWriter::Source::kStuffed};
    // The claimed file (".inp"); empty once it was posted or deleted.
    std::string claimedName;
    NntpReplyReader reply;
    std::string host;
    std::string group;
    uint16_t port = 0;
    CommandState commandState = CommandState::kGreeting;
    bool tls = false;
    std::string user;
    std::string password;
    std::vector<std::string> returnedFiles;
    NewsUpstreamLink link;
};
