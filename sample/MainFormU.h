#pragma once

// The sample's main window: six buttons, each producing one kind of log traffic.
//
//   +------------------------------------------------------------+
//   | [ DEBUG ]  [ INFO ]  [ WARNING ]  [ ERROR ]                |
//   | [ Multithread logging  ]  [ 2000 Info  ]                   |
//   +------------------------------------------------------------+
//
// Client area 584 x 132, button-face background, Tahoma 8 pt (the toolkit's nearest face
// where Tahoma is missing). An exception escaping a click is shown in a message box and the
// window stays usable.

#include <array>
#include <functional>

#include <QPushButton>
#include <QWidget>

namespace quillon::sample {

/// What a click on each button runs, Button1 first.
using TButtonActions = std::array<std::function<void()>, 6>;

/// Button1Click to Button6Click of SampleActions.
TButtonActions SampleButtonActions();

class TMainForm : public QWidget {
    Q_OBJECT

public:
    explicit TMainForm(TButtonActions aActions = SampleButtonActions(), QWidget* aParent = nullptr);

    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QPushButton* Button6;

public slots:
    void Button1Click() { RunAction(0); }
    void Button2Click() { RunAction(1); }
    void Button3Click() { RunAction(2); }
    void Button4Click() { RunAction(3); }
    void Button5Click() { RunAction(4); }
    void Button6Click() { RunAction(5); }

private:
    QPushButton* AddButton(const char* aName, const char* aCaption, int aLeft, int aTop, int aWidth,
                           int aHeight);
    /// Runs one action; what it raises ends there, shown to the user.
    void RunAction(int aIndex);

    TButtonActions fActions;
};

} // namespace quillon::sample
