// The news lists and the POP3 bookkeeping files as the forms rewrite them.
#include "FakeHost.h"

#include "admin/AdminLists.h"
#include "admin/NewsFileEditor.h"
#include "admin/UidlFileEditor.h"

#include <ctime>

namespace {

// Works on a program folder of its own whose settings name "news" and "mail" as base folders, so
// the editors find "Groups.adb" and "Uidl.adb" below them.
class DataFileEditorTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        // Replaces the settings AdminFolder::SetUp has just written, so the base call has to come
        // first.
        WriteIni("[NEWSSERVER]\r\nNewsBaseDir=news\r\n[MAILPARAMETER]\r\nMailBaseDir=mail\r\n");
        std::filesystem::create_directories(dir_.File("news"));
        std::filesystem::create_directories(dir_.File("mail"));
    }

    // A request holding the parameters; it lives as long as the test needs it.
    CAdminRequest& Request(const std::string& params) {
        // The host comes before the request, which points into the host's block. Both sit behind
        // unique_ptr, so neither moves when the vectors grow, and a reference returned earlier
        // stays valid.
        hosts_.push_back(std::make_unique<FakeHost>());
        requests_.push_back(std::make_unique<CAdminRequest>(&hosts_.back()->Block()));
        requests_.back()->ParseParams(params);
        // The editors are called directly and not through Dispatch, so the item they work on is
        // set here from the parameter.
        requests_.back()->SetItem(requests_.back()->GetParam("Item"));
        return *requests_.back();
    }

    // The local date as the Uidl file holds it, such as 05.03.2024: tm_mon counts from 0 and
    // tm_year from 1900.
    std::string Today() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char date[40];
        std::snprintf(date, sizeof date, "%02i.%02i.%04i", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
        return date;
    }

    // Declared before requests_, so it is destroyed after them: a request never outlives the host
    // whose block it uses.
    std::vector<std::unique_ptr<FakeHost>> hosts_;
    std::vector<std::unique_ptr<CAdminRequest>> requests_;
};

TEST_F(DataFileEditorTest, SavesEditsAndDeletesNewsGroups) {
    Put("news/Groups.adb", "# groups\r\n\r\n010101 101010 other Y N \"Other group\"\r\n");
    // "+test+" decodes to " test ", and the blanks are cut off before the name is stored. C1 set
    // and C2 missing give "Y N".
    OnNewsGroupSubmit(g_AdminConfig, Request("T1=+test+&C1=ON&T2=My+group"), 1);
    std::string text = dir_.Read("news/Groups.adb");
    // Appending keeps the file as it was; rewriting drops its empty lines.
    EXPECT_EQ(text.rfind("# groups\r\n\r\n010101 101010 other Y N \"Other group\"\r\n", 0), 0u);
    EXPECT_NE(text.find(" test Y N \"My group\"\r\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("news/test")));
    std::vector<std::string> fields;
    // The first two fields are the stamps written at creation. They are kept to show below that an
    // edit leaves them as they were.
    ASSERT_TRUE(FindNewsFileEntry(g_AdminConfig, "test", fields, "Groups.adb"));
    const std::string stamp = fields[0] + " " + fields[1];

    // The other way round: C1 missing gives N, and C2 gives Y although its "on" is in lower case.
    OnNewsGroupSubmit(g_AdminConfig, Request("T1=test&C2=on&T2=Renamed"), 1);
    text = dir_.Read("news/Groups.adb");
    EXPECT_NE(text.find(stamp + " test N Y \"Renamed\"\r\n"), std::string::npos);
    EXPECT_EQ(text.find("My group"), std::string::npos);

    // With an article inside, the group's folder goes only if its contents go too.
    Put("news/test/1", "article");
    DeleteNewsGroupEntry(g_AdminConfig, Request("Item=test"));
    EXPECT_EQ(dir_.Read("news/Groups.adb"), "# groups\r\n010101 101010 other Y N \"Other group\"\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("news/test")));
}

TEST_F(DataFileEditorTest, ImportFlagDefaultsToPosting) {
    // Without C1 the flag is Y; the posted value N is what turns it off.
    OnNewsImportSubmit(g_AdminConfig, Request("T1=a.b&T2=x"), 1);
    OnNewsImportSubmit(g_AdminConfig, Request("T1=c.d&C1=N&T2=y"), 1);
    const std::string text = dir_.Read("news/Import.adb");
    EXPECT_NE(text.find(" a.b Y N \"x\""), std::string::npos);
    EXPECT_NE(text.find(" c.d N N \"y\""), std::string::npos);
}

TEST_F(DataFileEditorTest, GroupNamesAndLineTextAreChecked) {
    // A name that climbs out of the news folder, one with a slash, one with a blank ("+" decodes
    // to it), and a description whose line break would begin a second entry.
    for (const char* params : {"T1=../escape&T2=x", "T1=a/b&T2=x", "T1=a+b&T2=x", "T1=ok&T2=x%0D%0Ay"}) {
        CAdminRequest& request = Request(params);
        EXPECT_FALSE(SaveNewsFileEntry(g_AdminConfig, request, "Groups.adb")) << params;
    }
    // Neither a folder nor the list itself may come from a refused entry.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("escape")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("news/Groups.adb")));
}

TEST_F(DataFileEditorTest, DeletingAGroupRemovesLinksNotTheirTargets) {
    Put("outside/keep", "kept");
    Put("news/Groups.adb", "010101 101010 g Y N \"\"\r\n");
    std::filesystem::create_directories(dir_.File("news/g"));
    // The link points outside the group's folder; a removal that followed it would take
    // "outside/keep" along.
    std::filesystem::create_symlink(dir_.File("outside/keep"), dir_.File("news/g/link"));
    DeleteNewsGroupEntry(g_AdminConfig, Request("Item=g"));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("news/g")));
    EXPECT_EQ(dir_.Read("outside/keep"), "kept");
    // A group folder that is itself a link goes as a link.
    Put("news/Groups.adb", "010101 101010 h Y N \"\"\r\n");
    // Here a removal that went through the link would empty "outside" itself.
    std::filesystem::create_directory_symlink(dir_.File("outside"), dir_.File("news/h"));
    DeleteNewsGroupEntry(g_AdminConfig, Request("Item=h"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.File("news/h")));
    EXPECT_EQ(dir_.Read("outside/keep"), "kept");
    // A folder whose group is not in the list stays.
    std::filesystem::create_directories(dir_.File("news/unlisted"));
    DeleteNewsGroupEntry(g_AdminConfig, Request("Item=unlisted"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("news/unlisted")));
}

TEST_F(DataFileEditorTest, NewsUsersKeepTheirHashBehindThePlaceholder) {
    // The empty line after the heading shows the rewrite: it is gone from the text expected below.
    Put("news/Users.adb", "// users\r\n\r\nanna:0123\r\n");
    OnNewsUserSubmit(g_AdminConfig, Request("T1=bob&T2=secret"), 1);
    // Twenty stars mean the password was not retyped, and "org" names the entry whose hash stays:
    // anna keeps 0123.
    OnNewsUserSubmit(g_AdminConfig, Request("T1=anna&T2=********************&org=anna"), 1);
    EXPECT_EQ(dir_.Read("news/Users.adb"), "// users\r\nanna:0123\r\nbob:5ebe2294ecd0e0f08eab7690d2a6ee69\r\n");
    // No entry is called "nobody", so there is no hash to keep, and the line must not be written
    // with the stars' own hash.
    CAdminRequest& orphan = Request("T1=carl&T2=********************&org=nobody");
    OnNewsUserSubmit(g_AdminConfig, orphan, 1);
    EXPECT_EQ(dir_.Read("news/Users.adb").find("carl"), std::string::npos);
    DeleteNewsUserEntry(g_AdminConfig, Request("Item=anna"));
    EXPECT_EQ(dir_.Read("news/Users.adb"), "// users\r\nbob:5ebe2294ecd0e0f08eab7690d2a6ee69\r\n");
}

TEST_F(DataFileEditorTest, UidlRecordsFollowTheirAccount) {
    // "ann" is the beginning of "anna" and appears at two servers, so a match has to compare
    // server and user as whole fields.
    Put("mail/Uidl.adb", "pop.a ann u1 01.01.2020\r\npop.a anna u2 02.01.2020\r\npop.b ann u3 03.01.2020\r\n");
    EXPECT_TRUE(UidlRenameServer(g_AdminConfig, "pop.a", "ann", "pop.c"));
    EXPECT_EQ(dir_.Read("mail/Uidl.adb"),
              "pop.c ann u1 01.01.2020\r\npop.a anna u2 02.01.2020\r\npop.b ann u3 03.01.2020\r\n");
    EXPECT_TRUE(UidlRenameUser(g_AdminConfig, "pop.c", "ann", "bea"));
    // Moving to "Uidl.tmp" takes the record out of "Uidl.adb" and drops its date.
    EXPECT_TRUE(UidlMoveAccountToTmp(g_AdminConfig, "pop.c", "bea"));
    EXPECT_EQ(dir_.Read("mail/Uidl.tmp"), "pop.c bea u1\r\n");
    EXPECT_EQ(dir_.Read("mail/Uidl.adb"), "pop.a anna u2 02.01.2020\r\npop.b ann u3 03.01.2020\r\n");
    // Moving back appends the record at the end under today's date, not the old 01.01.2020.
    EXPECT_TRUE(UidlMoveAccountFromTmp(g_AdminConfig, "pop.c", "bea"));
    EXPECT_EQ(dir_.Read("mail/Uidl.tmp"), "");
    EXPECT_EQ(dir_.Read("mail/Uidl.adb"),
              "pop.a anna u2 02.01.2020\r\npop.b ann u3 03.01.2020\r\npop.c bea u1 " + Today() + "\r\n");
    // A line break in the new name would split the record in two.
    EXPECT_FALSE(UidlRenameUser(g_AdminConfig, "pop.a", "anna", "x\r\ny"));
}

TEST(AdminListsTest, SplitsQuotedGroupsAndStoredCommas) {
    // An empty item between commas is dropped, while a quoted empty one is kept. Byte B6 is a
    // stored comma and becomes one after splitting. Its literal is broken before "b", which would
    // otherwise be read as part of the hex escape.
    const struct {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"a,,b", {"a", "b"}},
        {"\"x,y\",z", {"x,y", "z"}},
        {"\"\",b", {"", "b"}},
        {"a\xB6" "b,c", {"a,b", "c"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> items;
        SplitList(c.text, ',', items);
        EXPECT_EQ(items, c.items) << c.text;
    }
}

} // namespace
