/*
 * Buffers log lines for one monitor connection. The log writer's thread enters through OnLogLine
 * and AddPendingLine appends a copy; TakePendingLines later moves the oldest lines into a status
 * record. Both change pending_ and pendingBytes_ together under lock_.
 */
#include "server/MonitorSession.h"

#include "foundation/CLogFile.h"

#include <cstring>

MonitorSession::MonitorSession() {
    g_LogFile.AddListener(&MonitorSession::OnLogLine, this);
    listening_ = true;
}

MonitorSession::~MonitorSession() { StopListening(); }

void MonitorSession::StopListening() {
    // Under the log queue lock: once this returns, the writer thread is not in
    // the listener and never calls it again.
    if (listening_) g_LogFile.RemoveListener(this);
    listening_ = false;
    // Taken only after RemoveListener has returned: the listener takes lock_ inside the log queue
    // lock, so the opposite order could deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    pending_.clear();
    pendingBytes_ = 0;
}

bool MonitorSession::OnLogLine(void* user, const char* text) {
    static_cast<MonitorSession*>(user)->AddPendingLine(text);
    return true;
}

void MonitorSession::AddPendingLine(const char* text) {
    const size_t length = std::strlen(text);
    if (length > kLongestLine) return; // could never be sent
    std::lock_guard<std::mutex> guard(lock_);
    pending_.emplace_back(text, length);
    pendingBytes_ += length + 1;
    // Cannot drop the line just added, since one line costs at most 503 bytes.
    while (pendingBytes_ > kPendingLimit) {
        pendingBytes_ -= pending_.front().size() + 1;
        pending_.pop_front();
    }
}

uint32_t MonitorSession::TakePendingLines(uint8_t* area) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t used = 0;
    uint32_t count = 0;
    while (!pending_.empty()) {
        const std::string& line = pending_.front();
        // With 400 bytes used, 104 remain: a line of 102 characters fits, one of 103 waits.
        if (line.size() + 1 >= kLineAreaSize - used) break;
        std::memcpy(area + used, line.data(), line.size());
        area[used + line.size()] = 0;
        used += line.size() + 1;
        pendingBytes_ -= line.size() + 1;
        ++count;
        pending_.pop_front();
    }
    return count;
}
