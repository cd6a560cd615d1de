/*
 * Checks how a numeric language id picks one of two sets of texts and how a text is then fetched
 * by its index. The id is given when the object is built, so an English and a Russian object can
 * be compared side by side. A text may contain %ls, which formatWide fills in afterwards.
 */
#include "app/localised_texts.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace veltrano {
namespace {

TEST(LocalisedTexts, OnlyRussianOfRussiaGetsRussian) {
    struct Case {
        uint16_t languageId;
        std::u16string title;
    };
    // The whole id has to match. 0x0819 and 0x0019 share their low ten bits, the Windows primary
    // language, with 0x0419, and 0x0422 shares the bits above them, yet all three get English.
    const Case cases[] = {
        {0x0419, u"Установка %ls"},    {0x0409, u"%ls installation"}, {0x0819, u"%ls installation"},
        {0x0422, u"%ls installation"}, {0x0019, u"%ls installation"}, {0x0000, u"%ls installation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalisedTexts(c.languageId).text(kTextTitle), c.title) << std::hex << c.languageId;
    }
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
              u"This network asks you to sign in before you can download. Sign in (for example in your web browser) "
              u"and start the installer again. ");
    EXPECT_EQ(ru.text(kTextSignInRequired),
              u"Эта сеть требует входа перед загрузкой. Войдите в сеть (например, в браузере) и запустите "
              u"установщик снова. ");
    // The Russian source text survives the trip to UTF-8 byte for byte.
    EXPECT_EQ(utf16ToUtf8(ru.text(kTextErrorNo)), "\xD0\x9D\xD0\xB5\xD1\x82");
}

TEST(LocalisedTexts, EveryIndexHasBothFormsAndNothingBeyond) {
    const LocalisedTexts en(0x0409), ru(0x0419);
    for (unsigned i = 0; i < LocalisedTexts::kCount; ++i) {
        EXPECT_FALSE(en.text(i).empty()) << i;
        EXPECT_FALSE(ru.text(i).empty()) << i;
        // An entry left in one language for both would show here. So would a new text that is
        // worded alike in both, which this rule does not allow.
        EXPECT_NE(en.text(i), ru.text(i)) << i;
    }
    // kCount is the first index past the end. -1 becomes the largest unsigned value, which a
    // bounds check that adds one to the index would wrap to 0 and let through.
    for (unsigned i :
         {LocalisedTexts::kCount, LocalisedTexts::kCount + 1, 1000u, static_cast<unsigned>(-1)}) {
        EXPECT_EQ(en.text(i), u"") << i;
        EXPECT_EQ(ru.text(i), u"") << i;
    }
    // Two indexes share one wording, so a change to one Yes has to be made to the other too.
    EXPECT_EQ(en.text(kTextStopYes), en.text(kTextErrorYes));
    EXPECT_EQ(ru.text(kTextStopYes), ru.text(kTextErrorYes));
}

TEST(LocalisedTexts, TitleTakesTheDisplayName) {
    EXPECT_EQ(formatWide(LocalisedTexts(0x0409).text(kTextTitle), u"Veltrano Sweeper"),
              u"Veltrano Sweeper installation");
    EXPECT_EQ(formatWide(LocalisedTexts(0x0419).text(kTextTitle), u"Orvek Navigator"),
              u"Установка Orvek Navigator");
}

TEST(LocalisedTexts, InstanceIsCreatedOnce) {
    const LocalisedTexts& first = LocalisedTexts::instance();
    // Equal addresses show that both calls return the same object, not two equal ones.
    EXPECT_EQ(&first, &LocalisedTexts::instance());
}

}  // namespace
}  // namespace veltrano
