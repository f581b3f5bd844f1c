#include "proxy/CGopherProxy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Request(CGopherProxy& gopher) {
    char buffer[65536];
    const int32_t length = gopher.GetRequest(buffer, sizeof buffer);
    return std::string(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

std::string Drain(CGopherProxy& gopher) {
    std::string output;
    char buffer[65536];
    for (int32_t count; (count = gopher.ReadOutput(buffer, sizeof buffer)) > 0;) output.append(buffer, count);
    return output;
}

TEST(CGopherProxy, PathsBecomeSelectorLinesAndHeads) {
    struct Case {
        const char* path;
        const char* line;
        bool menu;
        const char* head;
    };
    const Case cases[] = {
        {"", "\r\n", true, nullptr},
        {"/", "\r\n", true, nullptr},
        {"/1/pub", "/pub\r\n", true, nullptr},
        {"/0/notes%20list.txt", "/notes list.txt\r\n", false, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"},
        {"/h/page", "/page\r\n", false, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"},
        {"/9/tool.zip", "/tool.zip\r\n", false, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"},
        {"/Inotes%20list.txt", "notes list.txt\r\n", false, nullptr},
        {"/I/%zz", "/%zz\r\n", false, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"},
    };
    for (const Case& c : cases) {
        CGopherProxy gopher(c.path);
        EXPECT_EQ(Request(gopher), c.line) << c.path;
        EXPECT_EQ(gopher.IsNotMenu(), !c.menu) << c.path;
        if (c.head) {
            EXPECT_EQ(Drain(gopher), c.head) << c.path;
        }
    }
}

TEST(CGopherProxy, SelectorsThatWouldSplitTheRequestAreRefused) {
    for (const char* path : {"/0/a%0D%0Ab", "/0/a%0Ab", "/0/a%09search", "/0/a%00b", "/0/a\r\nb",
                             "/7/find%09a%09b", "/7/find%09a%0D%0Ab", "/7/find%09a%00"}) {
        EXPECT_FALSE(CGopherProxy::IsSafeRequest(path)) << path;
        CGopherProxy gopher(path);
        EXPECT_EQ(Request(gopher), "") << path;
    }
    EXPECT_TRUE(CGopherProxy::IsSafeRequest("/0/a%20b"));
    // A search's words follow one tab.
    CGopherProxy search("/7/find%09two words");
    EXPECT_EQ(Request(search), "/find\ttwo words\r\n");
}

TEST(CGopherProxy, DocumentsStreamPieceByPiece) {
    CGopherProxy gopher("/9/tool.zip");
    Request(gopher);
    EXPECT_TRUE(gopher.IsComplete());
    const std::string binary("\0\1\2.\r\n", 6);
    gopher.AddData(binary.data(), binary.size());
    gopher.AddData("more", 4);
    EXPECT_EQ(Drain(gopher), "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + binary + "more");
}

TEST(CGopherProxy, AMenuIsHeldUntilItsEndLineThenShownAsAPage) {
    CGopherProxy gopher("/1/arch");
    gopher.SetIconHost("ixta.intern", 8081);
    Request(gopher);
    const std::string menu = "1Archives\t/arch\t10.0.0.9\t70\r\n"
                             "iJust <words>\tfake\t(NULL)\t0\r\n"
                             "0Three fields\t/x\thost\r\n"
                             "\r\n"
                             "0<b>\"bold\"\t/a b\"<\tevil\"host\t70\"x\t+\r\n";
    gopher.AddData(menu.data(), 20);
    EXPECT_FALSE(gopher.IsComplete());
    gopher.AddData(menu.data() + 20, menu.size() - 20);
    gopher.AddData(".\r\nafter the end", 16);
    EXPECT_TRUE(gopher.IsComplete());
    const std::string output = Drain(gopher);
    const size_t bodyAt = output.find("\r\n\r\n") + 4;
    const std::string page = output.substr(bodyAt);
    EXPECT_EQ(output.substr(0, bodyAt),
              "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContens-Size: " + std::to_string(page.size()) + "\r\n\r\n");
    EXPECT_EQ(page,
              "<HTML><HEAD><TITLE>Gopher Respons</TITLE></HEAD>\r\n<BODY><H1>Gopher Respons</H1>\r\n<PRE>\r\n"
              "<IMG BORDER=0 SRC=\"http://ixta.intern:8081/ixta-intern/dir.gif\"> "
              "<A HREF=\"gopher://10.0.0.9:70/1/arch\">Archives</A>\r\n"
              "\tJust &lt;words&gt;\n"
              "<IMG BORDER=0 SRC=\"http://ixta.intern:8081/ixta-intern/text.gif\"> "
              "<A HREF=\"gopher://evil&quot;host:70&quot;x/0/a%20b%22%3C\">&lt;b&gt;&quot;bold&quot;</A>\r\n"
              "</BODY>\r\n</HTML>\r\n");
}

TEST(CGopherProxy, AMenuCutShortIsShownAsFarAsItCame) {
    CGopherProxy gopher("/");
    Request(gopher);
    const std::string menu = "9Tool\t/t.zip\thost\t70\r\n";
    gopher.AddData(menu.data(), menu.size());
    EXPECT_FALSE(gopher.IsComplete());
    EXPECT_NE(Drain(gopher).find("binary.gif\"> <A HREF=\"gopher://host:70/9/t.zip\">Tool</A>"), std::string::npos);
}

TEST(CGopherProxy, AnEndlessMenuStopsAtItsBound) {
    CGopherProxy gopher("/");
    Request(gopher);
    const std::string line = "iline\tx\th\t70\r\n";
    std::string block;
    while (block.size() < 65536) block += line;
    for (size_t fed = 0; fed <= CGopherProxy::kMaxMenu; fed += block.size()) {
        EXPECT_FALSE(gopher.IsComplete());
        gopher.AddData(block.data(), block.size());
    }
    EXPECT_TRUE(gopher.IsComplete());
    EXPECT_LT(Drain(gopher).size(), CGopherProxy::kMaxMenu + 4096);
}

} // namespace
