#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QToolButton;
class TLineView;

namespace Ui {
class FindBar;
}

// A small bar that finds text in a line view: typing finds as it goes, Enter
// (or the down arrow) the next match, Shift+Enter (or the up arrow) the
// previous one, both wrapping around; Esc closes it. The matches in view
// are highlighted, the current one is the view's selection. Case is ignored.
// Its controls are made when it is first opened: most windows never search.
class TFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TFindBar(QWidget *AParent = nullptr);
    ~TFindBar() override;

    // The view searched.
    void Attach(TLineView *AView);
    // Shows the bar, its text selected for typing over.
    void Open();
    // Selects the next or previous match from the view's selection on;
    // false, and the bar says so, when there is none.
    bool FindNext();
    bool FindPrevious();

    // Designed controls, there once the bar was first opened.
    QLineEdit *FindEdit = nullptr;
    QToolButton *PreviousButton = nullptr;
    QToolButton *NextButton = nullptr;
    QToolButton *CloseButton = nullptr;
    QLabel *MatchLabel = nullptr;

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;
    void hideEvent(QHideEvent *AEvent) override;
    void showEvent(QShowEvent *AEvent) override;

private:
    void DoCreate();
    void FindEditChange();
    bool FindEditKeyPress(int AKey, Qt::KeyboardModifiers AShift);
    void CloseButtonClick();

    // AAgain: from the start of the current match, so that a match growing
    // with each typed letter stays where it is.
    bool DoFind(bool ABackward, bool AAgain);
    // The view highlights what the bar finds while the bar is open.
    void DoHighlight();

    std::unique_ptr<Ui::FindBar> FDesign;
    QPointer<TLineView> FView;
};
