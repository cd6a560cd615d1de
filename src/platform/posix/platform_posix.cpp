#include <langinfo.h>
#include <locale.h>
#include <sched.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <boost/locale/encoding_utf.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace veltrano::platform {

namespace {

// Kept here rather than taken from the support library, which builds on this one.
std::u16string fromUtf8(std::string_view text) {
    namespace conv = boost::locale::conv;
    return conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size(), conv::skip);
}

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

struct LanguageId {
    std::string_view name;
    uint16_t id;
};

// Locale names and their Windows language ids.
constexpr std::array<LanguageId, 49> kTerritories{{
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_IN", 0x4009}, {"ru_RU", 0x0419}, {"ru_MD", 0x0819},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"fr_FR", 0x040C}, {"fr_BE", 0x080C},
    {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"pt_BR", 0x0416},
    {"pt_PT", 0x0816}, {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"uk_UA", 0x0422}, {"be_BY", 0x0423}, {"kk_KZ", 0x043F},
    {"pl_PL", 0x0415}, {"cs_CZ", 0x0405}, {"tr_TR", 0x041F}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412},
    {"sv_SE", 0x041D}, {"fi_FI", 0x040B}, {"da_DK", 0x0406}, {"nb_NO", 0x0414}, {"hu_HU", 0x040E},
    {"ro_RO", 0x0418}, {"bg_BG", 0x0402}, {"el_GR", 0x0408}, {"he_IL", 0x040D}, {"ar_SA", 0x0401},
    {"lt_LT", 0x0427}, {"lv_LV", 0x0426}, {"et_EE", 0x0425}, {"sk_SK", 0x041B},
}};

constexpr uint16_t kEnglishUs = 0x0409;

uint16_t languageIdOf(std::string_view locale) {
    // language[_TERRITORY][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    // Only exact language_TERRITORY pairs count: the sub-language decides
    // (ru_MD is not ru_RU), and anything unknown is English (US).
    for (const auto& entry : kTerritories) {
        if (entry.name == locale) return entry.id;
    }
    return kEnglishUs;
}

// The user's character classes, from the environment. A Windows user's locale
// always lower-cases all of Unicode; here that needs a UTF-8 locale, so a
// "C" or legacy-codeset environment falls back to C.UTF-8. Null when no such
// locale is installed.
locale_t userCaseLocale() {
    static const locale_t loc = [] {
        locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{});
        if (user) {
            if (std::strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0) return user;
            freelocale(user);
        }
        return newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    }();
    return loc;
}

bool isSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

std::u16string ownExecutablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0) return {};
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return fromUtf8(buffer);
        }
        // Possibly cut short: try again with more room.
        if (buffer.size() >= 65536) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string tempFolder() {
    // An empty TMPDIR counts as unset, as it does for the C library.
    std::string text(environment("TMPDIR"));
    if (text.empty()) text = "/tmp";
    std::error_code error;
    if (!std::filesystem::is_directory(text, error)) {
        throw std::runtime_error("no temporary folder at " + text);
    }
    if (text.back() != '/') text.push_back('/');
    return fromUtf8(text);
}

std::u16string downloadFolder() { return tempFolder(); }

std::u16string supportLogPath(const std::u16string& product) {
    return downloadFolder() + u"veltrano-" + product + u"." + fromUtf8(std::to_string(::geteuid())) + u".log";
}

int32_t usableProcessorCount() {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    return std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
}

uint16_t userUiLanguage() {
    // The first of these that is set and not empty decides, as for messages in glibc.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view value = environment(name);
        if (!value.empty()) return languageIdOf(value);
    }
    return kEnglishUs;
}

std::u16string lowerCaseUserLocale(std::u16string text) {
    const locale_t loc = userCaseLocale();
    for (char16_t& unit : text) {
        if (unit < 0x80) {
            if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
        } else if (unit >= 0x100 && !isSurrogate(unit) && loc) {
            const wint_t lower = towlower_l(static_cast<wint_t>(unit), loc);
            if (lower <= 0xFFFF && !isSurrogate(static_cast<char16_t>(lower))) {
                unit = static_cast<char16_t>(lower);
            }
        }
    }
    return text;
}

}  // namespace veltrano::platform
