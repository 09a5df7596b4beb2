/*
 * Exceptions that escape a handler run by Application->Dispatch are followed to the message box
 * the user sees. The wording and title rules are first checked alone, as tables over ErrorBoxText
 * and ApplicationTitle. The Dispatch tests then run a throwing handler under ModalBoxCatcher,
 * whose Run returns what was seen of the box.
 */
#include "components/application.h"
#include "modal_box.h"

#include <gtest/gtest.h>

#include <stdexcept>

struct TextCase {
    const char* message;
    const char* shown;
};

class ErrorBoxTextRule : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorBoxTextRule, AppendsAFullStopAfterCharactersSortingAfterIt)
{
    EXPECT_EQ(ErrorBoxText(GetParam().message), GetParam().shown);
}

// The last character decides: one that sorts after '.' (0x2E) gets a full stop. So '-' (0x2D)
// stays bare while '/' (0x2F) gains one. The last byte of "caf\xc3\xa9" is 0xA9, negative as a
// signed char, so a signed comparison would wrongly leave that text bare.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorBoxTextRule,
    ::testing::Values(TextCase{"", ""}, TextCase{"Done.", "Done."}, TextCase{"Stop!", "Stop!"}, TextCase{"(x)", "(x)"},
                      TextCase{"a,", "a,"}, TextCase{"a ", "a "}, TextCase{"a-", "a-"},
                      TextCase{"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
                      TextCase{"Why?", "Why?."}, TextCase{"Note:", "Note:."}, TextCase{"x/", "x/."},
                      TextCase{"7", "7."}, TextCase{"caf\xc3\xa9", "caf\xc3\xa9."}));

struct TitleCase {
    const char* path;
    const char* title;
};

class ApplicationTitleRule : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ApplicationTitleRule, ComesFromTheProgramFileName)
{
    EXPECT_EQ(ApplicationTitle(GetParam().path), GetParam().title);
}

// The title is what follows the last slash, cut at the first dot, with the first letter kept and
// the rest in lower case: "MyProg.v2.bin" gives "Myprog". Nothing is left of ".hidden" or of a
// path ending in a slash.
INSTANTIATE_TEST_SUITE_P(Table, ApplicationTitleRule,
                         ::testing::Values(TitleCase{"/usr/bin/harbor", "harbor"}, TitleCase{"courier", "courier"},
                                           TitleCase{"./build/HARBOR.EXE", "Harbor"},
                                           TitleCase{"/opt/x.y/MyProg.v2.bin", "Myprog"}, TitleCase{"/a/b/", ""},
                                           TitleCase{".hidden", ""}, TitleCase{"", ""}));

TEST(Dispatch, ShowsAnEscapedExceptionInAModalStopBoxTitledWithTheApplicationTitle)
{
    auto seen = ModalBoxCatcher().Run(
        [] { Application->Dispatch([] { throw EConvertError("'abc' is not a valid integer value"); }); });
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.title, QString::fromStdString(Application->Title()));
    EXPECT_EQ(seen.text, "'abc' is not a valid integer value.");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttonCount, 1);
}

TEST(Dispatch, EscapeClosesTheBoxToo)
{
    auto seen = ModalBoxCatcher().Run([] { Application->Dispatch([] { throw Exception("x"); }); }, Qt::Key_Escape);
    EXPECT_TRUE(seen.shown);
}

TEST(Dispatch, NeverShowsEAbort)
{
    // A derived class shows that the silence covers whatever is an EAbort, not just that exact
    // type.
    class ESubAbort : public EAbort {
    public:
        using EAbort::EAbort;
    };
    auto seen = ModalBoxCatcher().Run([] {
        Application->Dispatch([] { throw EAbort("quiet"); });
        Application->Dispatch([] { throw ESubAbort("quiet too"); });
    });
    EXPECT_FALSE(seen.shown);
}

TEST(Dispatch, ShowsAnythingElseAsAnEmptyBoxAndGoesOn)
{
    bool ranAfter = false;
    auto seen = ModalBoxCatcher().Run([&] {
        Application->Dispatch([] { throw std::runtime_error("not ours"); });
        // Reached only if Dispatch swallows the exception; one that got out would leave the flag
        // false.
        ranAfter = true;
    });
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "");
    EXPECT_TRUE(ranAfter);
}
