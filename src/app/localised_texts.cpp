#include "app/localised_texts.h"

#include <array>
#include <string_view>

#include "platform/platform.h"

namespace veltrano {

namespace {

struct Entry {
    std::u16string_view russian;
    std::u16string_view english;
};

// Worded exactly as the product has always shown them, punctuation included;
// the last one is this system's own.
constexpr std::array<Entry, LocalisedTexts::kCount> kTexts{{
    {u"Загрытие программы", u"Closing of downloader"},
    {u"Да", u"Yes"},
    {u"Нет, продолжить", u"No, continue"},
    {u"Хотите ли вы завершить процесс загрузки?", u"Do you want to stop download process?"},
    {u"Ошибка!", u"Error!"},
    {u"Да", u"Yes"},
    {u"Нет", u"No"},
    {u"Программа будет автоматически закрыта!", u"The program will be automatically closed!"},
    {u"Установка %ls", u"%ls installation"},
    {u"Подготовка к установке...", u"Preparing to Install..."},
    {u"Версия: %ls. Подготовка к установке...", u"Version: %ls. Preparing to Install..."},
    {u"Прогресс", u"Progress"},
    {u"Внутренняя ошибка", u"Internal Error."},
    // A notice's message: it ends in a blank, as the automatic-close sentence follows.
    {u"Эта сеть требует входа перед загрузкой. Войдите в сеть (например, в браузере) и запустите установщик снова. ",
     u"This network asks you to sign in before you can download. Sign in (for example in your web browser) and "
     u"start the installer again. "},
    // Like the other notices it ends in a blank, before "The program will be
    // automatically closed!".
    {u"Прокси-сервер отказал установщику в доступе: он требует входа, который установщик не смог "
     u"выполнить. Проверьте настройки прокси-сервера или обратитесь к администратору сети и "
     u"запустите установщик снова. ",
     u"The proxy server refused the installer: it asks for a sign-in the installer could not give. "
     u"Check your proxy settings or ask your network administrator, and start the installer again. "},
    {u"Дата и время на этом компьютере (%ls) выглядят неверными. Установите их правильно и запустите "
     u"установщик снова. ",
     u"The date and time on this computer (%ls) look wrong. Set them correctly and start the installer again. "},
}};

}  // namespace

const LocalisedTexts& LocalisedTexts::instance() {
    static const LocalisedTexts texts(platform::userUiLanguage());
    return texts;
}

LocalisedTexts::LocalisedTexts(uint16_t languageId) : languageId_(languageId) {}

std::u16string LocalisedTexts::text(unsigned index) const {
    if (index >= kTexts.size()) return {};
    const Entry& entry = kTexts[index];
    // Only Russian as spoken in Russia; other Russian variants get English.
    return std::u16string(languageId_ == kRussianRussia ? entry.russian : entry.english);
}

}  // namespace veltrano
