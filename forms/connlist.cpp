#include "connlist.h"

#include "statustime.h"
#include "ui_connlist.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>

#include <algorithm>

namespace {

bool IsEnter(int AKey)
{
    return AKey == Qt::Key_Return || AKey == Qt::Key_Enter;
}

// Rows the list has room for when it opens.
constexpr int FirstRows = 12;

} // namespace

TConnectionList::TConnectionList(TConnectionRegistry &ARegistry, QWidget *TheOwner)
    : QWidget(TheOwner, Qt::Window), FDesign(std::make_unique<Ui::ConnectionList>())
{
    FDesign->setupUi(this);
    Edit1 = FDesign->Edit1;
    TableView1 = FDesign->TableView1;
    Label1 = FDesign->Label1;
    Button1 = FDesign->Button1;
    Action1 = FDesign->Action1;
    Action2 = FDesign->Action2;

    FModel = new TConnectionModel(ARegistry, this);
    FProxy = new QSortFilterProxyModel(this);
    FProxy->setSourceModel(FModel);
    FProxy->setSortRole(TConnectionModel::SortRole);
    FProxy->setFilterKeyColumn(-1);
    FProxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    TableView1->setModel(FProxy);

    // Opens in the order the connections were made; a third click on a
    // header goes back to it.
    QHeaderView *header = TableView1->horizontalHeader();
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorClearable(true);
    TableView1->setSortingEnabled(true);

    connect(Edit1, &QLineEdit::textChanged, this, &TConnectionList::Edit1Change);
    connect(TableView1, &QAbstractItemView::doubleClicked, this, &TConnectionList::TableView1DblClick);
    connect(Button1, &QPushButton::clicked, this, &TConnectionList::Button1Click);
    connect(Action1, &QAction::triggered, this, &TConnectionList::Button1Click);
    connect(Action2, &QAction::triggered, this, &QWidget::close);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(FProxy, signal, this, [this] {
            DoCount();
            DoKeepCurrent();
        });
    // Rows the filter hides count too.
    connect(FModel, &QAbstractItemModel::rowsInserted, this, &TConnectionList::DoCount);
    connect(FModel, &QAbstractItemModel::rowsRemoved, this, &TConnectionList::DoCount);
    connect(FModel, &QAbstractItemModel::modelReset, this, &TConnectionList::DoCount);
    connect(FProxy, &QAbstractItemModel::layoutChanged, this, &TConnectionList::DoCount);
    Edit1->installEventFilter(this);
    TableView1->installEventFilter(this);

    DoSize();
    DoCount();
    DoKeepCurrent();
    // Typing filters at once.
    Edit1->setFocus();
}

TConnectionList::~TConnectionList() = default;

TConnectionId TConnectionList::CurrentId() const
{
    const QModelIndex current = TableView1->currentIndex();
    return current.isValid() ? current.data(TConnectionModel::IdRole).value<TConnectionId>() : 0;
}

bool TConnectionList::eventFilter(QObject *AWatched, QEvent *AEvent)
{
    if (AEvent->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(AEvent)->key();
        if (AWatched == Edit1 && Edit1KeyPress(key))
            return true;
        if (AWatched == TableView1 && TableView1KeyPress(key))
            return true;
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

void TConnectionList::showEvent(QShowEvent *AEvent)
{
    // Also when it comes back from being minimized: the table catches up
    // with what changed while nobody looked.
    FModel->SetWatched(true);
    QWidget::showEvent(AEvent);
}

void TConnectionList::hideEvent(QHideEvent *AEvent)
{
    FModel->SetWatched(false);
    QWidget::hideEvent(AEvent);
}

void TConnectionList::Edit1Change(const QString &AText)
{
    // Literally: addresses are full of dots, and IPv6 ones of brackets.
    FProxy->setFilterFixedString(AText);
    DoCount();
    DoKeepCurrent();
}

bool TConnectionList::Edit1KeyPress(int AKey)
{
    if (!IsEnter(AKey))
        return false;
    // Typed until one row is left: Enter goes to it without a Tab first.
    DoActivate(TableView1->currentIndex());
    return true;
}

bool TConnectionList::TableView1KeyPress(int AKey)
{
    if (!IsEnter(AKey))
        return false;
    DoActivate(TableView1->currentIndex());
    return true;
}

void TConnectionList::TableView1DblClick(const QModelIndex &AIndex)
{
    DoActivate(AIndex);
}

void TConnectionList::Button1Click()
{
    emit CloseFinishedRequested();
}

void TConnectionList::DoActivate(const QModelIndex &AIndex)
{
    if (!AIndex.isValid())
        return;
    const auto id = AIndex.data(TConnectionModel::IdRole).value<TConnectionId>();
    if (id != 0)
        emit ActivateRequested(id);
}

void TConnectionList::DoKeepCurrent()
{
    // A filtered-out current row hands the current to a neighbour without
    // selecting it: Enter would then act on a row that does not look chosen.
    QModelIndex current = TableView1->currentIndex();
    if (!current.isValid()) {
        if (FProxy->rowCount() == 0)
            return;
        current = FProxy->index(0, 0);
    }
    QItemSelectionModel *selection = TableView1->selectionModel();
    if (selection->currentIndex() != current || !selection->isRowSelected(current.row()))
        selection->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TConnectionList::DoCount()
{
    const int all = FModel->rowCount();
    const int shown = FProxy->rowCount();
    const QString noun = all == 1 ? QStringLiteral("connection") : QStringLiteral("connections");
    if (shown == all)
        Label1->setText(QStringLiteral("%1 %2").arg(all).arg(noun));
    else
        Label1->setText(QStringLiteral("%1 of %2 %3").arg(shown).arg(all).arg(noun));
}

void TConnectionList::DoSize()
{
    ensurePolished();
    const QFontMetrics metrics = TableView1->fontMetrics();
    const QLocale locale;
    // The widest each column usually has to show. A longer IPv6 peer is
    // shortened in the middle, so its port stays in view; its tooltip and
    // a wider column show all of it.
    const QString widest[TConnectionModel::ColumnCount] = {
        QStringLiteral("Out TLS"),
        std::max(QStringLiteral("255.255.255.255:65535"), QStringLiteral("[fe80::ffff:ffff:ffff:ffff]:65535"),
                 [&](const QString &A, const QString &B) {
                     return metrics.horizontalAdvance(A) < metrics.horizontalAdvance(B);
                 }),
        QStringLiteral("65535"),
        QStringLiteral("Halted (E10054)"),
        locale.toString(qint64(9'999'999'999)),
        locale.toString(qint64(9'999'999'999)),
        locale.toString(qint64(99'999'999)),
        locale.toString(qint64(99'999'999)),
        FormatStatusTime(QTime(23, 59, 59), locale),
    };
    // What the item delegate leaves around a cell's text, and some air.
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, TableView1) + 1)
        + metrics.horizontalAdvance(QLatin1Char('0'));
    QHeaderView *header = TableView1->horizontalHeader();
    int tableWidth = 2 * TableView1->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, TableView1);
    for (int column = 0; column < TConnectionModel::ColumnCount; ++column) {
        const int width = std::max(header->sectionSizeHint(column), metrics.horizontalAdvance(widest[column]) + margin);
        header->resizeSection(column, width);
        tableWidth += width;
    }

    // Rows as high as the font needs, not as the style's default.
    QHeaderView *rows = TableView1->verticalHeader();
    const int rowHeight = metrics.height() + 2 * (style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, TableView1) + 1);
    rows->setMinimumSectionSize(rowHeight);
    rows->setDefaultSectionSize(rowHeight);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    const int tableHeight = 2 * TableView1->frameWidth() + header->sizeHint().height() + FirstRows * rowHeight
        + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, TableView1);

    const QSize table = TableView1->sizeHint();
    const QSize whole = sizeHint();
    QSize wanted(whole.width() + std::max(0, tableWidth - table.width()),
                 whole.height() + std::max(0, tableHeight - table.height()));
    // With a very large font the columns scroll instead.
    if (const QScreen *place = screen())
        wanted = wanted.boundedTo(place->availableGeometry().size());
    resize(wanted);
}
