// The sample's window on Qt's offscreen platform: its layout, what each click logs, closing
// it while threads still log, and an action that raises.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "sample/MainFormU.h"
#include "sample/QuillonConfig.h"
#include "sample/SampleActions.h"
#include "sample/SampleTestSupport.h"

namespace quillon::test {
namespace {

using namespace quillon::sample;

// One expected button: Name is the object name used for the lookup, and Geometry is relative to
// the form.
struct ButtonLayout {
    const char* Name;
    const char* Caption;
    QRect Geometry;
};

// The order matters twice: it is the expected tab order, and entry n - 1 belongs to test parameter
// n. Gaps are 6 pixels, so Button2 starts at 8 + 137 + 6 = 151, and Button5 spans two columns, 2 *
// 137 + 6 = 280.
const ButtonLayout cButtons[] = {
    {"Button1", "DEBUG", QRect(8, 8, 137, 57)},
    {"Button2", "INFO", QRect(151, 8, 137, 57)},
    {"Button3", "WARNING", QRect(294, 8, 137, 57)},
    {"Button4", "ERROR", QRect(437, 8, 137, 57)},
    {"Button5", "Multithread logging", QRect(8, 71, 280, 57)},
    {"Button6", "2000 Info ", QRect(294, 71, 137, 57)},
};

// Null when no child has that object name, so a caller that can't rely on the name must check
// before using the result.
QPushButton* ButtonOf(TMainForm& aForm, const char* aName) {
    return aForm.findChild<QPushButton*>(QString::fromUtf8(aName));
}

TEST(MainForm, ShowsTheSixButtonsInTheirPlacesAndTabOrder) {
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    EXPECT_EQ(form.windowTitle(), "Quillon SAMPLE");
    EXPECT_EQ(form.size(), QSize(584, 132));
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    EXPECT_EQ(form.font().family(), "Tahoma");
    EXPECT_EQ(form.font().pointSize(), 8);
    for (const ButtonLayout& expected : cButtons) {
        QPushButton* button = ButtonOf(form, expected.Name);
        // Fatal on purpose: the checks below dereference the button.
        ASSERT_NE(button, nullptr) << expected.Name;
        EXPECT_EQ(button->text(), QString::fromUtf8(expected.Caption)) << expected.Name;
        EXPECT_EQ(button->geometry(), expected.Geometry) << expected.Name;
    }

    // Tab walks the buttons in order.
    form.activateWindow();
    // Keyboard focus exists only in an active window; without it focusWidget() could be null when
    // the key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ButtonOf(form, "Button1")->setFocus();
    // Starts at 1 because Button1 already has the focus: five Tabs reach the other five buttons.
    for (std::size_t i = 1; i < std::size(cButtons); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), ButtonOf(form, cButtons[i].Name)) << i;
    }
}

/// A run folder with the process-wide writer, as the program has it before its window.
class MainFormLogging : public ::testing::TestWithParam<int> {
protected:
    // The folder member is constructed before SetUp and destroyed after TearDown, so it outlives
    // the writer.
    void SetUp() override { InitializeQuillonConfig(); }
    // Also runs after a failed assertion. When the test body has finished, this is the second call
    // of both functions, so they must tolerate being repeated.
    void TearDown() override {
        FinalizeQuillonConfig();
        WaitForButton5Threads();
    }
    SampleRunFolder fFolder;
};

TEST_P(MainFormLogging, AClickLogsTheRowsOfItsButton) {
    const int button = GetParam();
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(ButtonOf(form, cButtons[button - 1].Name), Qt::LeftButton);

    // Button5 logs from its own threads, so they must end before the writer is released, and the
    // release must come before the file is read.
    WaitForButton5Threads();
    FinalizeQuillonConfig();
    ExpectRowsOfPresses(ReadSampleRows(fFolder.OnlyFile()), {button});
}

// Range excludes its end, so the parameters are 1 to 6.
INSTANTIATE_TEST_SUITE_P(Buttons, MainFormLogging, ::testing::Range(1, 7));

TEST(MainFormClosing, WhileButton5ThreadsRunEndsTheProgramQuietly) {
    SampleRunFolder folder;
    TQuillonConfig config;
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Fires once exec() runs its loop. Click and close share one handler, so no other event of
    // this loop comes between them.
    QTimer::singleShot(0, &form, [&form] {
        QTest::mouseClick(form.Button5, Qt::LeftButton);
        form.close();
    });
    QTimer::singleShot(20000, qApp, &QCoreApplication::quit); // never hang the suite
    EXPECT_EQ(QApplication::exec(), 0);
    // The 20-second timer also makes exec() return 0, so this check is what tells a closed window
    // from a timeout.
    EXPECT_FALSE(form.isVisible());

    // The program's own ending: release the writer while the window exists, then exit.
    config.Release();
    EXPECT_EQ(Log(), nullptr);
    WaitForButton5Threads();
    // How many rows were written before the release depends on timing, possibly none, so only
    // their tag is checked.
    for (const SampleRow& row : folder.RowsIfAny()) {
        EXPECT_EQ(row.Tag, "MULTITHREADING");
    }
}

TEST(MainFormErrors, AnActionThatRaisesIsReportedAndTheWindowStaysUsable) {
    int secondClicks = 0;
    TButtonActions actions;
    actions[0] = [] { throw std::runtime_error("The main queue is full"); };
    actions[1] = [&secondClicks] { ++secondClicks; };
    TMainForm form(actions);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    QString shownText;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    QTimer closer;
    // The click below blocks in the message box's own event loop, so a timer started beforehand
    // has to close the box from inside it. A tick that finds no box does nothing and the next one
    // tries again.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownText = box->text();
            shownIcon = box->icon();
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(10);
    QTest::mouseClick(form.Button1, Qt::LeftButton); // returns once the box is closed
    closer.stop();

    EXPECT_EQ(shownText, "The main queue is full");
    EXPECT_EQ(shownIcon, QMessageBox::Critical);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_EQ(secondClicks, 1);
}

} // namespace
} // namespace quillon::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No display needed: the offscreen platform unless the caller chose one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Reads the platform variable while being constructed, so it comes after qputenv, and it must
    // exist before any test creates a widget.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
