#include "app/localised_texts.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace veltrano {
namespace {

// One case per language of the table, and the ids that fall back to English.
TEST(LocalisedTexts, EachLanguageRowIsChosenByItsWholeId) {
    struct Case {
        uint16_t languageId;
        std::u16string title;
        std::u16string willClose;
    };
    const Case cases[] = {
        {0x0419, u"Установка %ls", u"Программа будет автоматически закрыта!"},
        {0x0422, u"Встановлення %ls", u"Програму буде автоматично закрито!"},
        {0x0409, u"%ls installation", u"The program will be automatically closed!"},
        // Russian of Moldova, primary languages alone, and no language: English.
        {0x0819, u"%ls installation", u"The program will be automatically closed!"},
        {0x0019, u"%ls installation", u"The program will be automatically closed!"},
        {0x0022, u"%ls installation", u"The program will be automatically closed!"},
        {0x0000, u"%ls installation", u"The program will be automatically closed!"},
    };
    for (const auto& c : cases) {
        const LocalisedTexts texts(c.languageId);
        EXPECT_EQ(texts.text(kTextTitle), c.title) << std::hex << c.languageId;
        EXPECT_EQ(texts.text(kTextWillClose), c.willClose) << std::hex << c.languageId;
    }
}

// The workflow's three messages are not in the table: no language changes them.
TEST(LocalisedTexts, WorkflowErrorMessagesAreEnglishInEveryLanguage) {
    EXPECT_EQ(downloadErrorMessage(7), u"Download Error (system code: 7). ");
    EXPECT_EQ(serverErrorMessage(-17), u"Server Error (system code: -17). ");
    EXPECT_EQ(std::u16string(kInternalErrorMessage), u"Internal Error.");
}

TEST(LocalisedTexts, ExactWordings) {
    const LocalisedTexts en(0x0409), ru(0x0419);
    EXPECT_EQ(en.text(kTextStopCaption), u"Closing of downloader");
    EXPECT_EQ(ru.text(kTextStopCaption), u"Загрытие программы");
    EXPECT_EQ(en.text(kTextStopQuestion), u"Do you want to stop download process?");
    EXPECT_EQ(ru.text(kTextStopQuestion), u"Хотите ли вы завершить процесс загрузки?");
    EXPECT_EQ(en.text(kTextVersion), u"Version: %ls. Preparing to Install...");
    EXPECT_EQ(ru.text(kTextVersion), u"Версия: %ls. Подготовка к установке...");
    // A full stop in English only.
    EXPECT_EQ(en.text(kTextInternalError), u"Internal Error.");
    EXPECT_EQ(ru.text(kTextInternalError), u"Внутренняя ошибка");
    // A notice's message, followed by the automatic-close sentence.
    EXPECT_EQ(en.text(kTextSignInRequired),
              u"This network asks you to sign in before you can download. Sign in (for example in your web "
              u"browser) "
              u"and start the installer again. ");
    EXPECT_EQ(ru.text(kTextSignInRequired),
              u"Эта сеть требует входа перед загрузкой. Войдите в сеть (например, в браузере) и запустите "
              u"установщик снова. ");
    // The Russian source text survives the trip to UTF-8 byte for byte.
    EXPECT_EQ(utf16ToUtf8(ru.text(kTextErrorNo)), "\xD0\x9D\xD0\xB5\xD1\x82");
}

TEST(LocalisedTexts, EveryLanguageHasEveryTextAndNothingBeyond) {
    const LocalisedTexts en(0x0409), ru(0x0419), uk(0x0422);
    for (unsigned i = 0; i < LocalisedTexts::kCount; ++i) {
        EXPECT_FALSE(en.text(i).empty()) << i;
        EXPECT_NE(en.text(i), ru.text(i)) << i;
        EXPECT_NE(en.text(i), uk.text(i)) << i;
        EXPECT_NE(ru.text(i), uk.text(i)) << i;
    }
    for (unsigned i :
         {LocalisedTexts::kCount, LocalisedTexts::kCount + 1, 1000u, static_cast<unsigned>(-1)}) {
        for (const LocalisedTexts* texts : {&en, &ru, &uk}) EXPECT_EQ(texts->text(i), u"") << i;
    }
    for (const LocalisedTexts* texts : {&en, &ru, &uk})
        EXPECT_EQ(texts->text(kTextStopYes), texts->text(kTextErrorYes));
}

TEST(LocalisedTexts, TitleTakesTheDisplayName) {
    EXPECT_EQ(formatWide(LocalisedTexts(0x0409).text(kTextTitle), u"Veltrano Sweeper"),
              u"Veltrano Sweeper installation");
    EXPECT_EQ(formatWide(LocalisedTexts(0x0419).text(kTextTitle), u"Orvek Navigator"),
              u"Установка Orvek Navigator");
    EXPECT_EQ(formatWide(LocalisedTexts(0x0422).text(kTextTitle), u"Orvek Navigator"),
              u"Встановлення Orvek Navigator");
}

TEST(LocalisedTexts, InstanceIsCreatedOnce) {
    const LocalisedTexts& first = LocalisedTexts::instance();
    // Equal addresses show that both calls return the same object, not two equal ones.
    EXPECT_EQ(&first, &LocalisedTexts::instance());
}

}  // namespace
}  // namespace veltrano
