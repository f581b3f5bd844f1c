// The menu as data, kept current in the background, and the menu's commands.
#include "tray/TrayFixture.h"

namespace {

// One line per menu: id, '+' enabled or '-' greyed, '*' checked; separators
// as "|", a submenu as its title and its items in brackets.
std::string Describe(const std::vector<MenuItem>& menu) {
    std::string text;
    for (const MenuItem& item : menu) {
        if (!text.empty()) text += ' ';
        if (item.separator) {
            text += '|';
        } else if (!item.submenu.empty()) {
            text += item.text + "[" + Describe(item.submenu) + "]";
        } else {
            text += std::to_string(item.id) + (item.enabled ? "+" : "-") + (item.checked ? "*" : "");
        }
    }
    return text;
}

const MenuItem* Find(const std::vector<MenuItem>& menu, uint32_t id) {
    for (const MenuItem& item : menu) {
        if (item.id == id && !item.separator) return &item;
        if (const MenuItem* inner = Find(item.submenu, id)) return inner;
    }
    return nullptr;
}

TEST(TrayMenu, ItemsFollowDaemonPrivilegeProgramAndAutostart) {
    struct Case {
        MenuFacts facts;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // No daemon known: the daemon's commands greyed, start and autostart offered.
        {{false, false, false, true, false}, "10000- | 10001- | Linux[10004- | 10006+ | 10005+] | 2+"},
        {{false, false, false, true, true}, "10000- | 10001- | Linux[10004- | 10006+ | 10005+] | 2+"},
        {{false, false, false, false, false}, "10000- | 10001- | 2+"},
        // A daemon that grants us its privileged commands.
        {{true, true, false, true, false}, "10000+ | 10001+ | 10002+ 10003+ | Linux[10004+ | 10006+ | 10005-] | 2+"},
        {{true, true, true, true, true}, "10000+ | 10001+ | 10002+* 10003+ | Linux[10004+ | 10006- | 10005-] | 2+"},
        {{true, true, false, false, false}, "10000+ | 10001+ | 10002+ 10003+ | 2+"},
        // A daemon that doesn't.
        {{true, false, true, true, true}, "10000+ | 10001+ | 2+"},
    };
    for (const Case& c : cases) EXPECT_EQ(Describe(BuildTrayMenu(c.facts)), c.expected);
}

TEST(TrayMenu, TextsAndTheAutostartItem) {
    std::vector<MenuItem> menu = BuildTrayMenu({true, true, false, true, false});
    EXPECT_EQ(Find(menu, 10000)->text, "Einstellungen");
    EXPECT_EQ(Find(menu, 10001)->text, "Emails Holen");
    EXPECT_EQ(Find(menu, 10002)->text, "DF\xDC Sperren");
    EXPECT_TRUE(Find(menu, 10002)->checkable);
    EXPECT_EQ(Find(menu, 10003)->text, "DF\xDC Beenden");
    EXPECT_EQ(Find(menu, 10004)->text, "Ixta Beenden");
    EXPECT_EQ(Find(menu, 10005)->text, "Ixta Starten");
    EXPECT_EQ(Find(menu, 10006)->text, "Autostart einrichten");
    EXPECT_EQ(Find(menu, 2)->text, "Beenden");
    EXPECT_EQ(Find(BuildTrayMenu({true, true, false, true, true}), 10006)->text, "Autostart entfernen");
}

class MenuFixture : public TrayFixture {
protected:
    // Answers the menu's two queries (98 with `privileged`, 7 with `lock`).
    void AnswerQueries(uint8_t privileged, uint8_t lock) {
        const SentDatagram* privilege = network.Last(remote::kPrivilegeQuery);
        const SentDatagram* dialLock = network.Last(remote::kDialLock);
        ASSERT_NE(privilege, nullptr);
        ASSERT_NE(dialLock, nullptr);
        FakeNetwork::Answer(*privilege, FakeNetwork::Reply(privilege->Sequence(), 1, "", privileged));
        FakeNetwork::Answer(*dialLock, FakeNetwork::Reply(dialLock->Sequence(), 1, "", lock));
        Tick();
    }
};

TEST_F(MenuFixture, QueriesGoOutOnSocketsOfTheirOwnAndTheMenuFollowsTheAnswers) {
    network.liveState = 0;
    Start();
    EXPECT_EQ(Describe(icon.menu), "10000- | 10001- | Linux[10004- | 10006+ | 10005+] | 2+");
    Connect();
    Tick();
    const SentDatagram* privilege = network.Last(remote::kPrivilegeQuery);
    const SentDatagram* dialLock = network.Last(remote::kDialLock);
    ASSERT_NE(privilege, nullptr);
    ASSERT_NE(dialLock, nullptr);
    EXPECT_EQ(privilege->Sequence(), 0x0909);
    EXPECT_EQ(dialLock->Sequence(), 0x0808);
    EXPECT_NE(privilege->socket, dialLock->socket);
    EXPECT_EQ(privilege->host, "127.0.0.1");
    EXPECT_EQ(Describe(icon.menu), "10000+ | 10001+ | 2+");

    AnswerQueries(1, 1);
    EXPECT_EQ(Describe(icon.menu), "10000+ | 10001+ | 10002+* 10003+ | Linux[10004+ | 10006+ | 10005-] | 2+");

    // Asked again a second later; unchanged answers leave the menu alone.
    const int menus = icon.menus;
    TickFor(CMainWnd::kMenuRefreshMs);
    AnswerQueries(1, 1);
    EXPECT_EQ(icon.menus, menus);
    TickFor(CMainWnd::kMenuRefreshMs);
    AnswerQueries(1, 0);
    EXPECT_EQ(Describe(icon.menu), "10000+ | 10001+ | 10002+ 10003+ | Linux[10004+ | 10006+ | 10005-] | 2+");
}

TEST_F(MenuFixture, UnansweredQueriesCountAsNo) {
    network.liveState = 0;
    Start();
    Connect();
    Tick();
    AnswerQueries(1, 1);
    TickFor(CMainWnd::kMenuRefreshMs + RemoteQuery::kReplyTimeMs + 1); // a round without answers
    ASSERT_TRUE(window->Connected());
    EXPECT_EQ(Describe(icon.menu), "10000+ | 10001+ | 2+");
}

TEST_F(MenuFixture, QueryAnswersFromAnotherSenderAreIgnored) {
    Start();
    Connect();
    Tick();
    const SentDatagram* privilege = network.Last(remote::kPrivilegeQuery);
    FakeNetwork::Answer(*privilege, FakeNetwork::Reply(0x0909, 1, "", 1), "127.0.0.9");
    Tick();
    EXPECT_EQ(Describe(icon.menu), "10000+ | 10001+ | 2+");
}

TEST_F(MenuFixture, DaemonCommandsSendTheirRequestWithSequence0808) {
    const std::vector<std::pair<uint32_t, uint8_t>> table = {
        {10001, remote::kMailNow}, {10002, remote::kToggleDialLock}, {10003, remote::kHangUp},
        {10004, remote::kStop},    {10000, remote::kAdminPort},
    };
    Start();
    for (const auto& [id, command] : table) {
        window->OnCommand(id); // no daemon known: nothing is sent
        EXPECT_EQ(network.Count(command), 0u) << id;
    }
    Connect();
    for (const auto& [id, command] : table) {
        window->OnCommand(id);
        const SentDatagram* sent = network.Last(command);
        ASSERT_NE(sent, nullptr) << id;
        EXPECT_EQ(sent->Sequence(), 0x0808);
        EXPECT_EQ(sent->host, "127.0.0.1");
        EXPECT_EQ(sent->bytes.size(), 3u);
    }
}

// A daemon on another machine refuses stop, hang-up and the dial lock to a
// sender without the right: the click must not pass for done.
TEST_F(MenuFixture, ARefusedPrivilegedCommandIsNamedAndADoneOneIsNot) {
    const struct {
        uint32_t id;
        uint8_t command;
        uint8_t status;
        bool named;
    } cases[] = {
        {10003, remote::kHangUp, 0, true},         {10002, remote::kToggleDialLock, 0, true},
        {10004, remote::kStop, 0, true},           {10003, remote::kHangUp, 1, false},
        {10001, remote::kMailNow, 1, false},
    };
    Start();
    Connect();
    for (const auto& c : cases) {
        dialogs.shown.clear();
        window->OnCommand(c.id);
        const SentDatagram* sent = network.Last(c.command);
        ASSERT_NE(sent, nullptr) << c.id;
        FakeNetwork::Answer(*sent, FakeNetwork::Reply(0x0808, c.status, ""));
        Tick();
        ASSERT_EQ(dialogs.shown.size(), c.named ? 1u : 0u) << c.id;
        if (c.named) {
            EXPECT_NE(dialogs.shown[0].find("Fernsteuerung des Servers"), std::string::npos);
        }
    }
}

TEST_F(MenuFixture, SettingsOpensThePagesTheDaemonNames) {
    struct Case {
        std::string payload;
        const char* url; // null: nothing is opened
    };
    const std::vector<Case> cases = {
        {std::string("\xCA\x09\x00", 3), "http://127.0.0.1:2506/ixta-admin/index.htm"},
        {std::string("\x90\x1F\x01", 3), "https://127.0.0.1:8080/ixta-admin/index.htm"},
        {std::string("\xCA\x09", 2), nullptr},
        {std::string("\x00\x00\x00", 3), nullptr},
    };
    for (const Case& c : cases) {
        launcher.started.clear();
        Start();
        Connect();
        window->OnCommand(10000);
        const SentDatagram* request = network.Last(remote::kAdminPort);
        FakeNetwork::Answer(*request, FakeNetwork::Reply(0x0808, 1, c.payload));
        Tick();
        if (c.url == nullptr) {
            EXPECT_TRUE(launcher.started.empty());
        } else {
            ASSERT_EQ(launcher.started.size(), 1u);
            EXPECT_EQ(launcher.started[0].argv, (std::vector<std::string>{"xdg-open", c.url}));
        }
    }
}

TEST_F(MenuFixture, SettingsWithoutAnAnswerOpensNothing) {
    Start();
    Connect();
    window->OnCommand(10000);
    Tick(RemoteQuery::kReplyTimeMs + 1);
    const SentDatagram* request = network.Last(remote::kAdminPort);
    FakeNetwork::Answer(*request, FakeNetwork::Reply(0x0808, 1, std::string("\xCA\x09\x00", 3)));
    Tick();
    EXPECT_TRUE(launcher.started.empty());
}

TEST_F(MenuFixture, StartingTheDaemonUsesTheServiceWhenInstalledAndPkexecWhenNotRoot) {
    struct Case {
        bool installed;
        bool root;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {true, true, {"/opt/ixta/Ixtad", "-s"}},
        {false, true, {"/opt/ixta/Ixtad", "-f"}},
        {true, false, {"pkexec", "/opt/ixta/Ixtad", "-s"}},
        {false, false, {"pkexec", "/opt/ixta/Ixtad", "-f"}},
    };
    for (const Case& c : cases) {
        daemon.installed = c.installed;
        daemon.root = c.root;
        launcher.started.clear();
        Start();
        window->OnCommand(10005);
        ASSERT_EQ(launcher.started.size(), 1u);
        EXPECT_EQ(launcher.started[0].argv, c.argv);
    }
}

TEST_F(MenuFixture, AutostartMarkFollowsTheCommandAndThenTheUnitFile) {
    daemon.root = false;
    Start();
    window->OnCommand(10006);
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].argv, (std::vector<std::string>{"pkexec", "/opt/ixta/Ixtad", "-i"}));
    EXPECT_TRUE(window->AutostartInstalled());
    EXPECT_EQ(Find(icon.menu, 10006)->text, "Autostart entfernen");
    // The installation was refused: the unit file isn't there, and the user is told.
    launcher.End(126);
    EXPECT_FALSE(window->AutostartInstalled());
    EXPECT_EQ(Find(icon.menu, 10006)->text, "Autostart einrichten");
    EXPECT_EQ(dialogs.shown,
              std::vector<std::string>{
                  "Ixta Server: Autostart einrichten ist fehlgeschlagen (Exit-Code 126). Den Grund nennt "
                  "\"sudo /opt/ixta/Ixtad -i\" in einem Terminal."});
    dialogs.shown.clear();

    window->OnCommand(10006);
    daemon.installed = true;
    launcher.End(0);
    EXPECT_TRUE(window->AutostartInstalled());
    window->OnCommand(10006);
    EXPECT_EQ(launcher.started.back().argv.back(), "-u");
    EXPECT_EQ(Find(icon.menu, 10006)->text, "Autostart einrichten");
    daemon.installed = false;
    launcher.End(0);
    EXPECT_FALSE(window->AutostartInstalled());
    EXPECT_TRUE(dialogs.shown.empty()) << "a command that did what it was asked says nothing";
}

TEST_F(MenuFixture, AutostartMarkIsTakenBackWhenTheProgramCannotStart) {
    launcher.refuse = true;
    Start();
    window->OnCommand(10006);
    EXPECT_FALSE(window->AutostartInstalled());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_NE(dialogs.shown[0].find("Autostart einrichten ist fehlgeschlagen (Exit-Code -1)"), std::string::npos);
}

TEST_F(MenuFixture, ExitAsksFirst) {
    Start();
    window->OnCommand(menu_id::kExit);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0], "Ixta Server: Wollen Sie das Programm beenden ?");
    EXPECT_FALSE(loop.quitPosted);
    EXPECT_TRUE(window->IsWindow());

    dialogs.answerYes = true;
    window->OnCommand(menu_id::kExit);
    EXPECT_TRUE(loop.quitPosted);
    EXPECT_FALSE(icon.shown);
    EXPECT_TRUE(loop.timers.empty());
    EXPECT_FALSE(window->IsWindow());
}

} // namespace
