#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QToolButton;

namespace Ui {
class FindBar;
}

// A small bar that finds text in a memo: typing finds as it goes, Enter
// (or the down arrow) the next match, Shift+Enter (or the up arrow) the
// previous one, both wrapping around; Esc closes it. The matches in view
// are highlighted, the current one is the memo's selection. Case is ignored.
class TFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TFindBar(QWidget *AParent = nullptr);
    ~TFindBar() override;

    // The memo searched.
    void Attach(QPlainTextEdit *AMemo);
    // Shows the bar, its text selected for typing over.
    void Open();
    // Selects the next or previous match from the memo's selection on;
    // false, and the bar says so, when there is none.
    bool FindNext();
    bool FindPrevious();

    // Designed controls.
    QLineEdit *FindEdit = nullptr;
    QToolButton *PreviousButton = nullptr;
    QToolButton *NextButton = nullptr;
    QToolButton *CloseButton = nullptr;
    QLabel *MatchLabel = nullptr;

    // Most matches highlighted at once: those in view are enough, and a
    // view holds no more than a few hundred.
    static constexpr int MaxHighlights = 1000;

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;
    void hideEvent(QHideEvent *AEvent) override;
    void showEvent(QShowEvent *AEvent) override;

private:
    void FindEditChange();
    bool FindEditKeyPress(int AKey, Qt::KeyboardModifiers AShift);
    void CloseButtonClick();

    // AAgain: from the start of the current match, so that a match growing
    // with each typed letter stays where it is.
    bool DoFind(bool ABackward, bool AAgain);
    void DoHighlight();

    std::unique_ptr<Ui::FindBar> FDesign;
    QPointer<QPlainTextEdit> FMemo;
    // The view changes many times in a turn (a flood, a scroll); the
    // highlights follow once after it.
    QTimer *FHighlightSoon = nullptr;
};
