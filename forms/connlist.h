#pragma once

#include "connections.h"

#include <QWidget>

#include <memory>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace Ui {
class ConnectionList;
}

// Every connection of the program in one window: a filter that narrows the
// table as you type (any column, case ignored), a table sorted by a click on
// a column's header, the number of connections, and "Close finished". It
// only asks: the main window raises a connection's window on
// ActivateRequested and closes the finished ones on CloseFinishedRequested.
// The table follows the registry only while the list is shown.
class TConnectionList : public QWidget {
    Q_OBJECT
public:
    // A window of its own even with an owner, which only ties its lifetime.
    explicit TConnectionList(TConnectionRegistry &ARegistry, QWidget *TheOwner = nullptr);
    ~TConnectionList() override;

    // Designed controls.
    QLineEdit *Edit1 = nullptr;
    QTableView *TableView1 = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *Button1 = nullptr;
    QAction *Action1 = nullptr; // Ctrl+Shift+W: Close finished
    QAction *Action2 = nullptr; // Esc: closes the list

    TConnectionModel *Model() const { return FModel; }
    QSortFilterProxyModel *Proxy() const { return FProxy; }

    // The connection of the table's current row; 0 when there is none.
    TConnectionId CurrentId() const;

signals:
    // Enter or a double click on a row.
    void ActivateRequested(TConnectionId AId);
    void CloseFinishedRequested();

protected:
    bool eventFilter(QObject *AWatched, QEvent *AEvent) override;
    void showEvent(QShowEvent *AEvent) override;
    void hideEvent(QHideEvent *AEvent) override;

private:
    void Edit1Change(const QString &AText);
    bool Edit1KeyPress(int AKey);
    bool TableView1KeyPress(int AKey);
    void TableView1DblClick(const QModelIndex &AIndex);
    void Button1Click();

    void DoActivate(const QModelIndex &AIndex);
    // The table keeps a current row while it has rows, so that Enter and
    // the arrows always have something to act on.
    void DoKeepCurrent();
    void DoCount();
    // Column widths and the window's first size, from the fonts in use.
    void DoSize();

    std::unique_ptr<Ui::ConnectionList> FDesign;
    TConnectionModel *FModel = nullptr;
    QSortFilterProxyModel *FProxy = nullptr;
};
