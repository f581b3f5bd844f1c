/*
 * Measures a typed password against the stored minimum length and words the German refusal that a
 * page shows.
 */
#include "admin/PasswordRules.h"

#include "admin/AdminHome.h"
#include "foundation/SettingDefaults.h"
#include "foundation/SettingValues.h"
#include "foundation/StringHelpers.h"

namespace {

const char* const kSection = "ALLGEMEIN";
const char* const kKey = "MinPassLenght";
constexpr int64_t kLongestMinimum = 64;

} // namespace

const std::string& PasswordPlaceholder() {
    static const std::string placeholder(20, '*');
    return placeholder;
}

size_t MinPasswordLength() {
    // A stored 70 or "abc" gives no number here, so the default counts; if that gives none either,
    // the minimum is 0 and every length passes.
    const auto stored = ParseNumberIn(SettingOrDefault(g_AdminConfig, kSection, kKey), 0, kLongestMinimum);
    const auto fallback = ParseNumberIn(SettingDefault(kSection, kKey), 0, kLongestMinimum);
    return static_cast<size_t>(stored.value_or(fallback.value_or(0)));
}

std::string PasswordFault(const std::string& password, const std::string& form) {
    // This test comes before the length test, so the twenty stars pass even under a minimum of 30.
    if (password == PasswordPlaceholder()) return {};
    const size_t minimum = MinPasswordLength();
    if (password.size() >= minimum) return {};
    std::string fault = "Das Passwort muss mindestens " + std::to_string(minimum) + " Zeichen haben (eingegeben: " +
                        std::to_string(password.size()) + ")";
    // A mail user on the own password page can't open the administrator's pages.
    if (StrStartsWithNoCase(form, "admin/")) fault += "; die Mindestl\xE4nge steht auf der Seite \"Allgemeine Parameter\"";
    return fault + ".";
}
