#pragma once
// The named values of a request that extensions and filters ask for with
// GetServerVariable, and the rule that copies one into the caller's buffer.
// Values are computed at each call; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CConnection;
class CHttpHeader;

// Where the values come from.
struct ServerVariableSource {
    const CConnection& connection;
    CHttpHeader& header;
    // Without double quotes.
    std::string translatedPath;
    // The document root the URL was mapped below.
    std::string root;
    // The library that asks (extensions only).
    std::string modulePath;
    // The request's user (REMOTE_USER of filters).
    std::string user;
};

enum class ServerVariableCaller { Extension, Filter, ProxyFilter };

// The value, or nothing when the name is unknown to this caller or has no
// value (the caller then reports ERROR_NO_DATA).
std::optional<std::string> ServerVariableValue(const ServerVariableSource& source, std::string_view name,
                                               ServerVariableCaller caller);

// Copies a value with its NUL when it fits. Answers TRUE, or FALSE with errno
// set to ERROR_NO_DATA (no value) or ERROR_INSUFFICIENT_BUFFER (the size then
// tells what is needed).
int32_t CopyServerVariable(const std::optional<std::string>& value, void* buffer, uint32_t* size);
