/*
 * Writes a text dump when the process receives one of a few fatal signals, then lets the signal
 * take its default effect. Installation builds the dump path, loads what backtrace needs and
 * registers the handler on a separate signal stack. In the handler the first crashing thread
 * claims the dump through an atomic flag, and others wait for a second flag. Output goes through a
 * small writer over write(2), which remembers its first failure so that the outcome can be checked
 * once at the end. Alternate stacks belong to single threads, so each further thread has to
 * prepare its own.
 */
#include "platform/CrashHandler.h"

#include "platform/FileSystem.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr size_t kAltStackSize = 64 * 1024;
// SIGABRT is included so that abort(), and with it an uncaught exception, leaves a dump as well.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared at install time: it may not allocate.
char s_DumpPath[4096];
// True until the first crashing thread exchanges it for false; it is not set again, so one process
// writes at most one dump.
std::atomic<bool> s_Armed{true};
std::atomic<bool> s_DumpDone{false};
std::atomic<bool> s_Ask{false};
// Static, so the thread that installs the handler has a signal stack for the whole life of the
// process.
alignas(16) char s_MainAltStack[kAltStackSize];

// Formatted output with nothing but write(2).
class SafeWriter {
public:
    explicit SafeWriter(int fd) : fd_(fd) {}
    SafeWriter& Bytes(const char* data, size_t length) {
        // write may take only part of the data, so the loop carries on with the rest. After a
        // failure all further output is skipped and the first error number is kept.
        while (length > 0 && !failed_) {
            ssize_t written = write(fd_, data, length);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                failed_ = true;
                error_ = errno;
                break;
            }
            data += written;
            length -= static_cast<size_t>(written);
        }
        return *this;
    }
    SafeWriter& Text(const char* text) { return Bytes(text, std::strlen(text)); }
    SafeWriter& Decimal(long long value) {
        char digits[24];
        size_t n = sizeof digits;
        bool negative = value < 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
        // the signed type can't hold. Digits fill the buffer from its end: -42 stores 2, then 4,
        // then the sign.
        unsigned long long rest = negative ? 0ull - static_cast<unsigned long long>(value) : value;
        do {
            digits[--n] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest);
        if (negative) digits[--n] = '-';
        return Bytes(digits + n, sizeof digits - n);
    }
    SafeWriter& Hex(uint64_t value) {
        char digits[18];
        // Sixteen digits at fixed width, lowest first from the right, so that addresses line up in
        // the dump.
        for (int i = 17; i >= 2; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xF];
        digits[0] = '0';
        digits[1] = 'x';
        return Bytes(digits, sizeof digits);
    }
    bool Failed() const { return failed_; }
    int Error() const { return error_; }

private:
    int fd_;
    bool failed_ = false;
    int error_ = 0;
};

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

// The error numbers the dump messages report, in the system's usual numbering.
int ErrorCode(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case ENOENT:
    case ENOTDIR: return 3;
    case ENOSPC: return 112;
    // Errors without an entry above are reported with their errno value unchanged.
    default: return err;
    }
}

// A message for the person or the service's journal: standard error.
void Show(const char* before, int error) {
    SafeWriter(STDERR_FILENO).Text(before).Text(s_DumpPath).Text("' (error ").Decimal(ErrorCode(error)).Text(")\n");
}

bool AnswerIsYes() {
    SafeWriter(STDERR_FILENO)
        .Text("Ein Programmfehler ist aufgetreten. Soll die Diagnose Datei gespeichern werden?")
        .Text(" [j/n] ");
    char answer[16];
    ssize_t got = read(STDIN_FILENO, answer, sizeof answer);
    // Only the first byte counts. End of input or a failed read is taken as a no, so without
    // someone to answer no dump is written.
    return got > 0 && (answer[0] == 'j' || answer[0] == 'J' || answer[0] == 'y' || answer[0] == 'Y');
}

void WriteRegisters(SafeWriter& out, const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!uc) return;
    out.Text("Registers:\n");
#if defined(__x86_64__)
    // The order must match the layout of gregs in ucontext_t, because the loop pairs names and
    // values by index.
    static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                         "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                         "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
    for (int i = 0; i < NGREG; ++i)
        out.Text("  ").Text(kNames[i]).Text(" ").Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i])).Text("\n");
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) out.Text("  x").Decimal(i).Text(" ").Hex(uc->uc_mcontext.regs[i]).Text("\n");
    out.Text("  sp ").Hex(uc->uc_mcontext.sp).Text("\n  pc ").Hex(uc->uc_mcontext.pc).Text("\n");
#else
    out.Text("  (not recorded on this processor)\n");
#endif
}

void CopyMemoryMap(SafeWriter& out) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    // The map is copied in pieces through the signal stack, since its length is unknown and the
    // handler may not allocate.
    char buffer[4096];
    for (;;) {
        ssize_t got = read(maps, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.Bytes(buffer, static_cast<size_t>(got));
    }
    close(maps);
}

void WriteDump(int sig, const siginfo_t* info, const void* context) {
    // Asked before the file is opened, so a no leaves an earlier dump untouched.
    if (s_Ask && !AnswerIsYes()) return;
    int fd = open(s_DumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Show("Failed to create dump file '", errno);
        return;
    }
    SafeWriter out(fd);
    out.Text("Signal: ").Decimal(sig).Text(" (").Text(SignalName(sig)).Text(")\n");
    out.Text("Code: ").Decimal(info ? info->si_code : 0).Text("\n");
    // Codes of zero or below mark signals sent by a process, such as through kill or raise, for
    // which siginfo holds the sender's id; positive codes come from the kernel, and for a fault
    // the address is the useful field.
    if (info && info->si_code <= 0)
        out.Text("Sent by process: ").Decimal(info->si_pid).Text("\n");
    else
        out.Text("Fault address: ").Hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0).Text("\n");
    out.Text("Process: ").Decimal(getpid()).Text(" Thread: ").Decimal(gettid()).Text("\n");
    WriteRegisters(out, context);
    out.Text("Backtrace:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    // Writes straight to the descriptor without allocating, unlike backtrace_symbols. It bypasses
    // the writer, so a failure in it is not recorded there.
    if (!out.Failed()) backtrace_symbols_fd(frames, count, fd);
    out.Text("Memory map:\n");
    CopyMemoryMap(out);
    // close can report a write error that was held back, so its result counts towards success.
    int closed = close(fd);
    if (out.Failed() || closed != 0) Show("Failed to save dump file to '", out.Failed() ? out.Error() : errno);
}

// The dump is written once: a thread that crashes while another writes it
// waits for that, and then every crashing thread takes the default action.
void OnCrash(int sig, siginfo_t* info, void* context) {
    int savedErrno = errno;
    // The exchange lets exactly one thread see true, even when several crash at the same moment.
    if (s_Armed.exchange(false)) {
        WriteDump(sig, info, context);
        // Also reached when the question was declined or the file could not be created, so the
        // waiting threads are released in those cases too.
        s_DumpDone = true;
    } else {
        // Waiting threads look again every 10 milliseconds.
        timespec step{0, 10'000'000};
        while (!s_DumpDone) nanosleep(&step, nullptr);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // Without the default action back in place, the signal raised below would enter this handler
    // again instead of ending the process.
    sigaction(sig, &fallback, nullptr);
    errno = savedErrno;
    // Delivered once the handler returns; a fault would also recur by itself.
    raise(sig);
}

// Applies to the calling thread only; the memory must hold kAltStackSize bytes and outlive its use
// as a signal stack.
void SetAltStack(void* memory) {
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);
}

struct ThreadAltStack {
    std::unique_ptr<char[]> memory{new char[kAltStackSize]};
    ThreadAltStack() { SetAltStack(memory.get()); }
    ~ThreadAltStack() {
        // The destructor's body runs before the member is freed, so the kernel lets go of the
        // stack while its memory still exists.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
};

} // namespace

void InstallCrashHandler(const char* caption, const std::string& folder) {
    std::string path = (folder.empty() ? ProgramFolder() : folder) + "/" + (caption ? caption : "Application") + ".dmp";
    // At most 4095 bytes are copied; the last byte of the static buffer stays zero, so a longer
    // path is cut but still terminated.
    std::strncpy(s_DumpPath, path.c_str(), sizeof s_DumpPath - 1);
    // The first backtrace loads what it needs; later ones in the handler then don't allocate.
    void* frame[1];
    backtrace(frame, 1);
    SetAltStack(s_MainAltStack);
    struct sigaction action {};
    action.sa_sigaction = OnCrash;
    // SA_ONSTACK lets the handler run after a stack overflow, when the thread's own stack has no
    // room left for it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

// To be called on the thread that needs the stack: the first call there sets it up, later ones do
// nothing, and the thread's end releases it.
void PrepareCrashStack() { thread_local ThreadAltStack stack; }

void SetCrashQuestion(bool ask) { s_Ask = ask; }

} // namespace platform
