// The access-file reader and every question asked of its lines, with the
// same bytes read as a password file as well.
#include "FuzzFolder.h"
#include "http/CHttpServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[HTTPSERVER]\r\n");
    const std::string file = dir.Write(".htaccess", FuzzText(data, size));
    CHttpServer::AccessLines lines;
    CHttpServer::ReadAccessFile(file, lines);
    std::string text;
    CHttpServer::IsServerParsed(lines, "shtml");
    CHttpServer::IsServerParsed(lines, "");
    CHttpServer::NeedsLogin(lines, text);
    CHttpServer::GetRequiredUser(lines, text);
    CHttpServer::GetAuthUserFile(lines, text);
    CHttpServer::GetDefaultDocument(lines, text);
    for (int32_t status : {401, 403, 404, 500}) CHttpServer::GetErrorDocument(lines, status, text);
    CHttpServer::AllowsExecCgi(lines);
    CHttpServer::DecideLogin(lines, "demo", "demo", text);
    CHttpServer::DecideLogin(lines, "", "", text);
    CHttpServer::CheckUserPassword(file, "demo", "demo");
    return 0;
}
