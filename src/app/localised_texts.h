#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// Indexes of the localised texts, with the English wording.
enum TextIndex : unsigned {
    kTextStopCaption = 0,     // "Closing of downloader"
    kTextStopYes = 1,         // "Yes"
    kTextStopNo = 2,          // "No, continue"
    kTextStopQuestion = 3,    // "Do you want to stop download process?"
    kTextErrorCaption = 4,    // "Error!"
    kTextErrorYes = 5,        // "Yes"
    kTextErrorNo = 6,         // "No"
    kTextWillClose = 7,       // "The program will be automatically closed!"
    kTextTitle = 8,           // "%ls installation"
    kTextPreparing = 9,       // "Preparing to Install..."
    kTextVersion = 10,        // "Version: %ls. Preparing to Install..."
    kTextProgress = 11,       // "Progress"
    kTextInternalError = 12,  // "Internal Error."
    // "This network asks you to sign in before you can download. Sign in (for
    // example in your web browser) and start the installer again. "
    kTextSignInRequired = 13,
    // "The proxy server refused the installer: it asks for a sign-in ..."
    kTextProxyRefused = 14,
    // "An installation of %ls is already running."
    kTextAlreadyRunning = 15,
    // "Not enough free disk space: %ls MB needed, %ls MB free in %ls. "
    kTextDiskSpaceShortage = 16,
    kTextInstallerStarted = 17,  // "The %ls installer has been started."
    // "The date and time on this computer (%ls) look wrong. Set them
    // correctly and start the installer again. "
    kTextClockWrong = 18,
};

// The texts the installer shows in its own windows, in the user's interface
// language where the table has a row for it (localised_texts.cpp), else in
// English. A row may leave a text out; English stands in for it.
class LocalisedTexts {
public:
    static constexpr uint16_t kEnglishUnitedStates = 0x0409;
    static constexpr uint16_t kRussianRussia = 0x0419;
    static constexpr uint16_t kUkrainianUkraine = 0x0422;
    static constexpr unsigned kCount = 19;

    // The process-wide object; the user's language is read on the first call
    // and never again.
    static const LocalisedTexts& instance();

    explicit LocalisedTexts(uint16_t languageId);

    // Text `index` in this object's language; empty for an index past the table.
    std::u16string text(unsigned index) const;
    uint16_t languageId() const { return languageId_; }

private:
    uint16_t languageId_;
};

// The workflow's own error messages, English in every interface language.
// Each ends in a blank, as the automatic-close sentence follows.
std::u16string downloadErrorMessage(int32_t code);  // "Download Error (system code: %i). "
std::u16string serverErrorMessage(int32_t code);    // "Server Error (system code: %i). "
inline constexpr char16_t kInternalErrorMessage[] = u"Internal Error.";

}  // namespace veltrano
