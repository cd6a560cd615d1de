#include "app/localised_texts.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veltrano {

namespace {

// One language's texts, by TextIndex. A text left out (empty, or past the
// end of a shorter list) is shown in English.
using Texts = std::array<std::u16string_view, LocalisedTexts::kCount>;

struct Language {
    uint16_t languageId;  // matched whole: 0x0819 (Russian, Moldova) is not 0x0419
    Texts texts;
};

// The fallback for every language the table has no row for. Worded exactly
// as the product has always shown them, punctuation included; the notices
// from index 13 on are this system's own, and like every notice's message
// they end in a blank before "The program will be automatically closed!".
constexpr Texts kEnglish{
    u"Closing of downloader",
    u"Yes",
    u"No, continue",
    u"Do you want to stop download process?",
    u"Error!",
    u"Yes",
    u"No",
    u"The program will be automatically closed!",
    u"%ls installation",
    u"Preparing to Install...",
    u"Version: %ls. Preparing to Install...",
    u"Progress",
    u"Internal Error.",
    u"This network asks you to sign in before you can download. Sign in (for example in your web browser) "
    u"and start the installer again. ",
    u"The proxy server refused the installer: it asks for a sign-in the installer could not give. "
    u"Check your proxy settings or ask your network administrator, and start the installer again. ",
    u"An installation of %ls is already running.",
    u"Not enough free disk space: %ls MB needed, %ls MB free in %ls. ",
    u"The %ls installer has been started.",
    u"The date and time on this computer (%ls) look wrong. Set them correctly and start the installer "
    u"again. ",
};

static_assert(std::all_of(kEnglish.begin(), kEnglish.end(),
                          [](std::u16string_view text) { return !text.empty(); }),
              "every text has its English form, the fallback of every language");

// One row per language. Adding a language is one row here and one case in
// tests/installer/unit/localised_texts_test.cpp.
constexpr std::array kLanguages{
    // The wording as the product has always shown it, the misspelt caption
    // and the missing full stop of "Internal Error" included.
    Language{
        LocalisedTexts::kRussianRussia,
        {
            u"Загрытие программы",
            u"Да",
            u"Нет, продолжить",
            u"Хотите ли вы завершить процесс загрузки?",
            u"Ошибка!",
            u"Да",
            u"Нет",
            u"Программа будет автоматически закрыта!",
            u"Установка %ls",
            u"Подготовка к установке...",
            u"Версия: %ls. Подготовка к установке...",
            u"Прогресс",
            u"Внутренняя ошибка",
            u"Эта сеть требует входа перед загрузкой. Войдите в сеть (например, в браузере) и запустите "
            u"установщик снова. ",
            u"Прокси-сервер отказал установщику в доступе: он требует входа, который установщик не смог "
            u"выполнить. Проверьте настройки прокси-сервера или обратитесь к администратору сети и "
            u"запустите установщик снова. ",
            u"Установка %ls уже выполняется.",
            u"Недостаточно места на диске: нужно %ls МБ, свободно %ls МБ в %ls. ",
            u"Установщик %ls запущен.",
            u"Дата и время на этом компьютере (%ls) выглядят неверными. Установите их правильно и запустите "
            u"установщик снова. ",
        }},
    Language{LocalisedTexts::kUkrainianUkraine,
             {
                 u"Закриття програми",
                 u"Так",
                 u"Ні, продовжити",
                 u"Бажаєте зупинити процес завантаження?",
                 u"Помилка!",
                 u"Так",
                 u"Ні",
                 u"Програму буде автоматично закрито!",
                 u"Встановлення %ls",
                 u"Підготовка до встановлення...",
                 u"Версія: %ls. Підготовка до встановлення...",
                 u"Прогрес",
                 u"Внутрішня помилка.",
                 u"Ця мережа вимагає входу перед завантаженням. Увійдіть у мережу (наприклад, у браузері) і "
                 u"запустіть інсталятор знову. ",
                 u"Проксі-сервер відмовив інсталятору в доступі: він вимагає входу, який інсталятор не зміг "
                 u"виконати. Перевірте налаштування проксі-сервера або зверніться до адміністратора мережі й "
                 u"запустіть інсталятор знову. ",
                 u"Встановлення %ls уже виконується.",
                 u"Недостатньо місця на диску: потрібно %ls МБ, вільно %ls МБ у %ls. ",
                 u"Інсталятор %ls запущено.",
                 u"Дата й час на цьому комп'ютері (%ls) виглядають неправильними. Установіть їх правильно й "
                 u"запустіть інсталятор знову. ",
             }},
};

std::u16string withCode(std::u16string_view before, int32_t code) {
    const std::string digits = std::to_string(code);
    return std::u16string(before) + std::u16string(digits.begin(), digits.end()) + u"). ";
}

}  // namespace

const LocalisedTexts& LocalisedTexts::instance() {
    static const LocalisedTexts texts(platform::userUiLanguage());
    return texts;
}

LocalisedTexts::LocalisedTexts(uint16_t languageId) : languageId_(languageId) {}

std::u16string LocalisedTexts::text(unsigned index) const {
    if (index >= kCount) return {};
    const auto row = std::find_if(kLanguages.begin(), kLanguages.end(), [this](const Language& language) {
        return language.languageId == languageId_;
    });
    if (row != kLanguages.end() && !row->texts[index].empty()) return std::u16string(row->texts[index]);
    return std::u16string(kEnglish[index]);
}

std::u16string downloadErrorMessage(int32_t code) { return withCode(u"Download Error (system code: ", code); }

std::u16string serverErrorMessage(int32_t code) { return withCode(u"Server Error (system code: ", code); }

}  // namespace veltrano
