#include "admin/PasswordRules.h"

#include "admin/AdminHome.h"
#include "foundation/SettingValues.h"

namespace {

constexpr int64_t kDefaultMinimum = 4;
constexpr int64_t kLongestMinimum = 64;

} // namespace

const std::string& PasswordPlaceholder() {
    static const std::string placeholder(20, '*');
    return placeholder;
}

std::string ShownMinPasswordLength() {
    std::string length = std::to_string(kDefaultMinimum);
    g_AdminConfig.GetValue("ALLGEMEIN", "MinPassLenght", length);
    return length;
}

size_t MinPasswordLength() {
    const auto stored = ParseNumberIn(ShownMinPasswordLength(), 0, kLongestMinimum);
    return static_cast<size_t>(stored.value_or(kDefaultMinimum));
}

std::string PasswordFault(const std::string& password) {
    if (password == PasswordPlaceholder()) return {};
    const size_t minimum = MinPasswordLength();
    if (password.size() >= minimum) return {};
    return "Das Passwort muss mindestens " + std::to_string(minimum) + " Zeichen haben (eingegeben: " +
           std::to_string(password.size()) +
           "); die Mindestl\xE4nge steht auf der Seite \"Allgemeine Parameter\".";
}
