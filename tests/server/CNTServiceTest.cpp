/*
 * Tests the command switches and the service run of CNTService without touching the real system. A
 * shell script placed first in PATH stands in for systemctl, units go into a temporary directory
 * and system log entries are collected in `events`. Main passes switches to ParseArguments and
 * captures the output; the tests then compare it with the recorded calls and the unit file.
 * ServiceNotifyTest adds a datagram socket in the service manager's place and reads the status
 * messages in the order they were sent.
 */
#include "server/CNTService.h"

#include "platform/SystemLog.h"
#include "platform/Systemd.h"
#include "support/TempDir.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <syslog.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Records every call in "calls"; "show" answers the next line of "states"
// (the last one stays); a file "fail-<command>" makes that command fail with
// its text.
const char* const kFakeSystemctl = R"SH(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_DIR/calls"
if [ -f "$FAKE_SYSTEMCTL_DIR/fail-$1" ]; then cat "$FAKE_SYSTEMCTL_DIR/fail-$1"; exit 1; fi
if [ "$1" = show ]; then
  states="$FAKE_SYSTEMCTL_DIR/states"
  if [ -f "$states" ]; then
    head -n 1 "$states"
    if [ "$(wc -l < "$states")" -gt 1 ]; then tail -n +2 "$states" > "$states.next"; mv "$states.next" "$states"; fi
  else
    echo inactive
  fi
fi
exit 0
)SH";

// Replaces the real work with counters and a hook, so a test can act from inside Run. The 5 ms
// poll interval keeps the tests that wait for a state change short.
class TestService : public CNTService {
public:
    TestService() : CNTService("Ixtad", "Ixta Server 2") { m_StatusPoll = std::chrono::milliseconds(5); }
    void Run(int, char**) override {
        ++runs;
        if (onRun) onRun(*this);
    }
    void OnStop() override { ++stops; }
    int RunInForeground(int, char**, bool hidden) override {
        foreground = hidden ? "hidden" : "console";
        return 0;
    }
    using CNTService::RunAsService;

    int runs = 0, stops = 0;
    std::string foreground;
    std::function<void(TestService&)> onRun;
};

} // namespace

// PATH and the other variables belong to the whole process, so they are set before each test and
// PATH is put back afterwards.
class CNTServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.File("bin"));
        std::filesystem::create_directory(dir.File("units"));
        std::string fake = dir.Write("bin/systemctl", kFakeSystemctl);
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        oldPath = std::getenv("PATH");
        // The old PATH stays behind the fake directory because the script itself needs tools such
        // as cat, head and tail.
        setenv("PATH", (dir.File("bin") + ":" + oldPath).c_str(), 1);
        setenv("FAKE_SYSTEMCTL_DIR", dir.Path().c_str(), 1);
        setenv("IXTA_UNIT_DIR", dir.File("units").c_str(), 1);
        // The sink keeps a pointer to this fixture, so TearDown has to remove it before the
        // fixture is destroyed.
        platform::SetSystemLogSink([this](int priority, const std::string& text) {
            events.push_back(std::to_string(priority) + " " + text);
        });
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        platform::SetSystemLogSink({});
    }

    // Runs the frame with these switches; answers the exit code, output in `printed`.
    int Main(std::vector<std::string> args) {
        args.insert(args.begin(), "Ixtad");
        std::vector<char*> argv;
        // argv points into the strings of `args`, so the vector must not change from here on. The
        // program name is therefore inserted first.
        for (std::string& arg : args) argv.push_back(arg.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The same `service` object handles every Main call of a test, so its counters and
        // settings carry over from one call to the next.
        int code = service.ParseArguments(static_cast<int>(argv.size()), argv.data());
        printed = testing::internal::GetCapturedStdout();
        errors = testing::internal::GetCapturedStderr();
        return code;
    }
    // The script appends, so this holds all calls since the test began or since the file was last
    // removed.
    std::string Calls() const { return dir.Read("calls"); }
    std::string Unit() const { return dir.Read("units/Ixtad.service"); }
    bool UnitExists() const { return std::filesystem::exists(dir.File("units/Ixtad.service")); }
    // Overwrites the remaining states, so each call starts a new sequence of answers.
    void States(const std::string& lines) const { dir.Write("states", lines); }

    TempDir dir;
    std::string oldPath;
    TestService service;
    std::string printed, errors;
    std::vector<std::string> events;
};

TEST_F(CNTServiceTest, InstallWritesANotifyUnitLoadsAndEnablesIt) {
    EXPECT_EQ(Main({"-i", "-lixta", "-p", "secret"}), 0);
    EXPECT_NE(printed.find("Ixta Server 2 installed.\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("secret"), std::string::npos);
    // The order matters: systemd must reload its units before it can enable one that was just
    // written.
    EXPECT_EQ(Calls(), "daemon-reload\nenable Ixtad.service\n");
    std::string unit = Unit();
    for (const char* line : {"Description=Ixta Server 2\n", "Type=notify\n", "User=ixta\n",
                             "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME\n", "Restart=on-failure\n", "LimitNOFILE=65536\n",
                             "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << " in\n" << unit;
    EXPECT_NE(unit.find("ExecStart=\"/"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("secret"), std::string::npos) << "the password is never stored";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::to_string(LOG_INFO) + " Service installed");
}

TEST_F(CNTServiceTest, AccountGluedOrSeparateIsTakenAlike) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "-lixta"}, std::vector<std::string>{"-i", "-l", "ixta"}}) {
        // The unit from the previous round would make the second install fail as already existing.
        std::filesystem::remove(dir.File("units/Ixtad.service"));
        // A new object for each round, so the account can't be left over from the other spelling.
        TestService fresh;
        testing::internal::CaptureStdout();
        std::vector<std::string> words{"Ixtad"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        EXPECT_EQ(fresh.ParseArguments(static_cast<int>(argv.size()), argv.data()), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fresh.Account(), "ixta");
        EXPECT_NE(Unit().find("User=ixta\n"), std::string::npos);
    }
}

TEST_F(CNTServiceTest, HelpAndUnknownSwitchesPrintTheUsageAndExitWith2) {
    for (const char* help : {"-h", "--help", "-x", "-?"}) {
        // The install switch comes first and still nothing is installed, so the switches are all
        // read before any action runs.
        EXPECT_EQ(Main({"-i", help}), 2) << help;
        EXPECT_NE(errors.find("Usage: Ixtad -d | -f"), std::string::npos) << help;
        EXPECT_EQ(service.runs, 0);
        EXPECT_FALSE(UnitExists()) << help;
    }
}

TEST_F(CNTServiceTest, InstallRefusals) {
    // A line break in the name could add lines of its own to the unit file. The name is refused
    // before anything is written, and the message shows the break as \n.
    EXPECT_EQ(Main({"-i", "-l", "bad\nname"}), 1);
    EXPECT_EQ(errors, "CreateService failed - The account name is invalid or does not exist, or the password is "
                       "invalid for the account name specified. (\"bad\\nname\" can't name an account here.)\n");
    EXPECT_FALSE(UnitExists());

    // Enabling comes after the unit has been written, so a failure here has to undo that. The
    // empty account name passes the name check and gets as far as this step.
    dir.Write("fail-enable", "Failed to enable unit: access denied\n");
    EXPECT_EQ(Main({"-i", "-l", ""}), 1);
    EXPECT_EQ(errors, "CreateService failed - Failed to enable unit: access denied\n");
    EXPECT_FALSE(UnitExists()) << "a unit the manager refused is taken away";
    std::filesystem::remove(dir.File("fail-enable"));

    // The first install succeeds and leaves its unit file, which is what the second one trips
    // over.
    EXPECT_EQ(Main({"-i"}), 0);
    EXPECT_EQ(Main({"-i"}), 1);
    EXPECT_EQ(errors, "CreateService failed - The specified service already exists. (The systemd unit " +
                          dir.File("units/Ixtad.service") + " is there; \"Ixtad -u\" removes it.)\n");
}

TEST_F(CNTServiceTest, WithoutSystemctlNothingIsInstalled) {
    // The units directory is empty, so with nothing else in PATH no systemctl can be found.
    setenv("PATH", dir.File("units").c_str(), 1);
    EXPECT_EQ(Main({"-i"}), 1);
    EXPECT_EQ(errors, "OpenSCManager failed - The service process could not connect to the service controller. "
                      "(systemctl was not found: this system runs without systemd.)\n");
    EXPECT_FALSE(UnitExists());
}

TEST_F(CNTServiceTest, LastActionSwitchWinsAndForegroundSwitchesEndTheParsing) {
    ASSERT_EQ(Main({"-i"}), 0);
    // Clears the calls of the install, so the comparison below sees only those of the removal.
    std::filesystem::remove(dir.File("calls"));
    EXPECT_EQ(Main({"-i", "-u"}), 0);
    // With no states file the script answers "inactive", so no stop call appears between the query
    // and the disable.
    EXPECT_EQ(Calls(), "show -p ActiveState --value Ixtad.service\ndisable Ixtad.service\ndaemon-reload\n");
    EXPECT_EQ(printed, "Ixta Server 2 removed.\n") << "a service that is not running is not stopped";
    EXPECT_FALSE(UnitExists());

    // -d ends the parsing, so the unknown -x is not rejected and -i is not carried out.
    EXPECT_EQ(Main({"-d", "-x", "-i"}), 0);
    EXPECT_EQ(service.foreground, "console");
    EXPECT_EQ(Main({"-f"}), 0);
    EXPECT_EQ(service.foreground, "hidden");
}

TEST_F(CNTServiceTest, RemoveStopsARunningServiceFirstAndDeletesItEvenWhenItDoesNotStop) {
    ASSERT_EQ(Main({"-i"}), 0);
    // The first answer shows that the service runs, and the others are polls after the stop
    // request. One dot is printed at the start and one for each "deactivating", which makes three
    // before "inactive" ends the wait.
    States("active\ndeactivating\ndeactivating\ninactive\n");
    EXPECT_EQ(Main({"-u"}), 0);
    EXPECT_EQ(printed, "Stopping Ixta Server 2...\nIxta Server 2 stopped.\nIxta Server 2 removed.\n");
    // With --no-block systemctl returns at once, and the polling does the waiting and prints the
    // dots.
    EXPECT_NE(Calls().find("stop --no-block Ixtad.service\n"), std::string::npos);

    ASSERT_EQ(Main({"-i"}), 0);
    // Still "active" after the stop request is not a pending state, so the wait ends with its
    // first dot. The removal goes on all the same and the exit code stays 0.
    States("active\nactive\n");
    EXPECT_EQ(Main({"-u"}), 0);
    EXPECT_EQ(printed, "Stopping Ixta Server 2.\nIxta Server 2 failed to stop.\nIxta Server 2 removed.\n");
    EXPECT_FALSE(UnitExists());
}

TEST_F(CNTServiceTest, StartWaitsWhileStartingAndReportsTheOutcome) {
    ASSERT_EQ(Main({"-i"}), 0);
    // One dot at the start and one for each "activating" make three; "active" then ends the wait
    // as a success.
    States("activating\nactivating\nactive\n");
    EXPECT_EQ(Main({"-s"}), 0);
    EXPECT_EQ(printed, "Starting up Ixta Server 2...\nIxta Server 2 started.\n");

    // A pending state followed by "failed" ends the wait at once, with two dots and exit code 1.
    States("activating\nfailed\n");
    EXPECT_EQ(Main({"-s"}), 1);
    EXPECT_EQ(printed, "Starting up Ixta Server 2..\nIxta Server 2 failed to start.\n");

    // Here the start command itself fails, so no state is polled: only the first dot appears,
    // followed by the text systemctl gave.
    dir.Write("fail-start", "Job for Ixtad.service failed.\n");
    EXPECT_EQ(Main({"-s"}), 1);
    EXPECT_EQ(printed, "Starting up Ixta Server 2.\nIxta Server 2 failed to start: Job for Ixtad.service failed.\n");
}

TEST_F(CNTServiceTest, StopSucceedsOnlyWhenTheServiceStopped) {
    EXPECT_EQ(Main({"-e"}), 1);
    // The service manager's words, then the reason on this system and what to do.
    EXPECT_EQ(errors, "OpenService failed - The specified service does not exist as an installed service. (There is "
                      "no systemd unit " + dir.File("units/Ixtad.service") + "; \"Ixtad -i\" installs it.)\n");
    ASSERT_EQ(Main({"-i"}), 0);
    // The unit exists but does not run. Only the exit code tells the caller so.
    States("inactive\n");
    EXPECT_EQ(Main({"-e"}), 1);
    EXPECT_EQ(printed, "") << "a service that does not run refuses the stop silently";
    // The first "active" lets the stop go ahead; the single "deactivating" adds the second dot.
    States("active\ndeactivating\ninactive\n");
    EXPECT_EQ(Main({"-e"}), 0);
    EXPECT_EQ(printed, "Stopping Ixta Server 2..\nIxta Server 2 stopped.\n");
}

// ---- running as a service ------------------------------------------------------------

class ServiceNotifyTest : public CNTServiceTest {
protected:
    void SetUp() override {
        CNTServiceTest::SetUp();
        socketPath = dir.File("notify");
        // A datagram socket keeps message borders, so each recv returns exactly one status report.
        // It is bound before the service runs, and reports wait in it until the test reads them.
        receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A report that never comes gives an empty string after two seconds instead of blocking
        // the test forever.
        timeval wait{2, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    void TearDown() override {
        close(receiver);
        // Later tests must not find a name whose socket is gone.
        unsetenv("NOTIFY_SOCKET");
        CNTServiceTest::TearDown();
    }
    std::string Receive() {
        char buffer[512];
        ssize_t got = recv(receiver, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

    std::string socketPath;
    int receiver = -1;
};

TEST_F(ServiceNotifyTest, ServiceReportsStartRunningStopAndStoppedAsDatagrams) {
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    // RunAsService reports "Start pending" itself before it calls Run, so the same report from
    // this hook arrives as the second datagram. Control code 1 shows only in the stop count, while
    // code 4 sends the current state again. Times are given in milliseconds and sent in
    // microseconds: 5000 becomes 5000000.
    service.onRun = [](TestService& self) {
        self.SetStatus(CNTService::kStartPending, 10000, 0);
        self.SetStatus(CNTService::kRunning, 10000, 0);
        CNTService::ControlHandler(1);
        self.SetStatus(CNTService::kStopPending, 5000, 0);
        CNTService::ControlHandler(4);
    };
    EXPECT_EQ(service.RunAsService(), 0);
    EXPECT_EQ(service.runs, 1);
    EXPECT_EQ(service.stops, 1);
    EXPECT_EQ(Receive(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(Receive(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(Receive(), "READY=1\nSTATUS=Running\n");
    EXPECT_EQ(Receive(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000\n");
    EXPECT_EQ(Receive(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=10000000\n")
        << "an interrogation reports the current state again";
    // Sent by RunAsService after Run has returned; the hook never sets this state.
    EXPECT_EQ(Receive(), "STATUS=Stopped\n");
    EXPECT_TRUE(events.empty());
}

TEST_F(ServiceNotifyTest, RunThatCouldNotServeEndsWithItsReasonAndAFailureCode) {
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    // Run returns normally here, so the recorded failure alone turns the exit code into 1.
    service.onRun = [](TestService& self) { self.ReportStartFailure("no service could be started"); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(service.RunAsService(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ixta Server 2: no service could be started\n");
}

TEST_F(ServiceNotifyTest, FailedReportIsLoggedAndTheRunSkipped) {
    // No socket is bound to this name, so the very first report fails and Run is never called.
    setenv("NOTIFY_SOCKET", dir.File("nobody-listens").c_str(), 1);
    EXPECT_EQ(service.RunAsService(), 0);
    EXPECT_EQ(service.runs, 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], std::to_string(LOG_ERR) + " SetServiceStatus() failed");
}

TEST_F(ServiceNotifyTest, WithoutTheServiceManagerTheProgramSaysSoAndEnds) {
    unsetenv("NOTIFY_SOCKET");
    // systemd sets this variable for its services, and the tests may themselves run under systemd,
    // so it is removed as well.
    unsetenv("INVOCATION_ID");
    // Without any switch the program tries to run as a service, which is impossible here, so it
    // shows the usage.
    EXPECT_EQ(Main({}), 2);
    EXPECT_NE(errors.find("Usage: Ixtad"), std::string::npos);
    EXPECT_EQ(service.runs, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              std::to_string(LOG_ERR) + " The service process could not connect to the service controller.");
}

TEST_F(ServiceNotifyTest, AbstractSocketNamesAreReached) {
    int abstract = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract names are shared by the processes of a network namespace, so the process id keeps
    // parallel test runs apart.
    std::string name = "ixta-test-" + std::to_string(getpid());
    // The first byte of sun_path stays zero, which marks the name as abstract. Every byte within
    // the given length belongs to such a name, so bind gets the exact length and not the size of
    // the structure.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(abstract, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    // The environment variable can't hold a zero byte, so a leading @ stands for it.
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    EXPECT_TRUE(platform::systemd::Notify("READY=1\n"));
    char buffer[64];
    // A local datagram is already queued when the send returns, so no waiting is needed, and a
    // missing one fails at once.
    ssize_t got = recv(abstract, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "READY=1\n");
    close(abstract);
}
