/*
 * Builds a fixed-layout window of six buttons and runs caller-supplied actions from it. The
 * constructor stores the actions, creates the buttons and connects their clicks to the form's
 * slots; RunAction calls an action by index and turns an exception into a message box.
 */
#include "sample/MainFormU.h"

#include <exception>
#include <utility>

#include <QFont>
#include <QMessageBox>
#include <QPalette>

#include "sample/SampleActions.h"

namespace quillon::sample {

// The order matters: RunAction picks an action by its position, counted from 0.
TButtonActions SampleButtonActions() {
    return {&Button1Click, &Button2Click, &Button3Click,
            &Button4Click, &Button5Click, &Button6Click};
}

TMainForm::TMainForm(TButtonActions aActions, QWidget* aParent)
    : QWidget(aParent), fActions(std::move(aActions)) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Quillon SAMPLE"));
    move(0, 0);
    // The right column ends at 437 + 137 = 574 and the lower row at 71 + 57 = 128, which leaves
    // margins of 10 and 4.
    resize(584, 132);

    // A changed copy takes effect only once it is set back.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    // Inside a parent widget the form would otherwise show the parent's background.
    setAutoFillBackground(true);

    // Where Tahoma is missing the font matcher picks the nearest sans-serif face.
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    // Created in tab order.
    Button1 = AddButton("Button1", "DEBUG", 8, 8, 137, 57);
    Button2 = AddButton("Button2", "INFO", 151, 8, 137, 57);
    Button3 = AddButton("Button3", "WARNING", 294, 8, 137, 57);
    Button4 = AddButton("Button4", "ERROR", 437, 8, 137, 57);
    // Spans two columns: 8 + 280 = 288, the right edge of Button2 (151 + 137).
    Button5 = AddButton("Button5", "Multithread logging", 8, 71, 280, 57);
    Button6 = AddButton("Button6", "2000 Info ", 294, 71, 137, 57);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);
    setTabOrder(Button3, Button4);
    setTabOrder(Button4, Button5);
    setTabOrder(Button5, Button6);

    connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TMainForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TMainForm::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TMainForm::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TMainForm::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TMainForm::Button6Click);
}

QPushButton* TMainForm::AddButton(const char* aName, const char* aCaption, int aLeft, int aTop,
                                  int aWidth, int aHeight) {
    auto* button = new QPushButton(QString::fromUtf8(aCaption), this); // owned by the window
    button->setObjectName(QString::fromUtf8(aName));
    button->setGeometry(aLeft, aTop, aWidth, aHeight);
    return button;
}

void TMainForm::RunAction(int aIndex) {
    // Qt lets no exception pass through its event loop: it ends here, reported.
    QString error;
    try {
        // at() checks the range. A wrong index, even a negative one that wraps to a huge value,
        // throws and ends in the message box below.
        fActions.at(static_cast<std::size_t>(aIndex))();
        return;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Unknown error");
    }
    QMessageBox::critical(this, windowTitle(), error);
}

} // namespace quillon::sample
