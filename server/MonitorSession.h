#pragma once
// The record of one monitor connection: the log lines written since the
// client's last status record, collected by a log listener from the moment
// the connection is made, and whether the client has passed the password check.
#include "server/ConnectionState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class MonitorSession : public ConnectionState {
public:
    // The log-line area of a status record. A line and its zero byte must fit
    // into all but the area's last byte, so no line longer than 502 characters
    // is ever sent.
    static constexpr size_t kLineAreaSize = 504;
    static constexpr size_t kLongestLine = kLineAreaSize - 2;
    // A client that does not ask for records keeps at most this many bytes of
    // lines waiting; the oldest give way to new ones.
    static constexpr size_t kPendingLimit = 256 * 1024;

    // Registers the record as a listener of g_LogFile.
    MonitorSession();
    // Removes the listener before anything of the record goes away.
    ~MonitorSession() override;
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    // Ends the listening and drops the waiting lines; safe to call again.
    // Must not be called with the record's lock held or from a listener.
    void StopListening();

    // Keeps a copy of one logged line (the listener's work, on the log writer's thread).
    void AddPendingLine(const char* text);
    // Moves lines from the front of the waiting list into `area`
    // (kLineAreaSize bytes, zeroed by the caller), each followed by a zero
    // byte, until the list is empty or the next line does not fit; that line
    // stays first for the next record. Answers the number of lines moved.
    uint32_t TakePendingLines(uint8_t* area);

    bool authorised = false;

private:
    static bool OnLogLine(void* user, const char* text);

    // Taken inside the log queue lock by the listener, so whoever holds it
    // must never log or touch the listener list.
    std::mutex lock_;
    std::deque<std::string> pending_;
    size_t pendingBytes_ = 0;
    bool listening_ = false;
};
