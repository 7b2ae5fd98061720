/*
 * Presents a line view to assistive technology as one read-only text addressed by character
 * offsets. TLineOffsets turns offsets into lines and columns and back from remembered line starts,
 * measuring further lines only when a question reaches them. TLineViewAccessible answers Qt's
 * questions through these offsets; the view owns them, so they outlast a single question and must
 * be told of dropped or changed lines, or they go stale. The notify functions ask the same
 * interface once the view has changed and pass the answers on as accessibility events.
 */
#include "lineviewaccessible.h"

#include "lineview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

#include <algorithm>
#include <limits>

// Moves FOrigin up to the first line left and keeps the stored starts as they are, so nothing is
// renumbered. With starts 0, 6 and 10, dropping one line leaves 6 and 10 with origin 6, which read
// as offsets 0 and 4.
void TLineOffsets::Dropped(int ACount)
{
    // Some of the dropped lines were not measured, so FNextStart says nothing about the line now
    // in front; counting begins again at 0.
    if (static_cast<std::size_t>(ACount) > FStarts.size()) {
        FStarts.clear();
        FNextStart = FOrigin = 0;
        return;
    }
    FStarts.erase(FStarts.begin(), FStarts.begin() + ACount);
    FOrigin = FStarts.empty() ? FNextStart : FStarts.front();
}

// Forgets AFirst and the lines after it. Its own start still holds, as that depends only on
// earlier lines, so measuring resumes there. A line not yet measured needs nothing.
void TLineOffsets::Changed(int AFirst)
{
    if (AFirst < 0 || static_cast<std::size_t>(AFirst) >= FStarts.size())
        return;
    FNextStart = FStarts[static_cast<std::size_t>(AFirst)];
    FStarts.resize(static_cast<std::size_t>(AFirst));
}

bool TLineOffsets::DoExtend(const TLineSource &ASource)
{
    const auto known = static_cast<int>(FStarts.size());
    if (known >= ASource.LineCount())
        return false;
    FStarts.push_back(FNextStart);
    FNextStart += ASource.Look(known).Text.size() + 1;
    return true;
}

// A line past the end counts as the last one and a negative line as the first; the column is added
// as given.
qint64 TLineOffsets::OffsetOf(const TLineSource &ASource, int ALine, int AColumn)
{
    while (static_cast<int>(FStarts.size()) <= ALine && DoExtend(ASource)) {
    }
    if (FStarts.empty())
        return 0;
    const std::size_t line = std::min(static_cast<std::size_t>(std::max(ALine, 0)), FStarts.size() - 1);
    return FStarts[line] - FOrigin + AColumn;
}

void TLineOffsets::PosOf(const TLineSource &ASource, qint64 AOffset, int *ALine, int *AColumn)
{
    // FNextStart - FOrigin is the first offset not covered yet, so measuring stops once AOffset
    // lies before it.
    while (FNextStart - FOrigin <= AOffset && DoExtend(ASource)) {
    }
    *ALine = 0;
    *AColumn = 0;
    if (FStarts.empty())
        return;
    const qint64 wanted = std::max<qint64>(0, AOffset) + FOrigin;
    const auto it = std::upper_bound(FStarts.begin(), FStarts.end(), wanted);
    const auto line = static_cast<int>(std::max<std::ptrdiff_t>(0, it - FStarts.begin() - 1));
    const qint64 length = (static_cast<std::size_t>(line) + 1 < FStarts.size() ? FStarts[line + 1] : FNextStart)
        - FStarts[static_cast<std::size_t>(line)] - 1;
    *ALine = line;
    *AColumn = static_cast<int>(std::clamp<qint64>(wanted - FStarts[static_cast<std::size_t>(line)], 0, length));
}

qint64 TLineOffsets::Size(const TLineSource &ASource)
{
    while (DoExtend(ASource)) {
    }
    // The last line has no break after it, so "hello" and "abc" make 10 - 0 - 1 = 9.
    return FStarts.empty() ? 0 : FNextStart - FOrigin - 1;
}

class TLineViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // Where a line starts in the text, and the line an offset falls in.
    int LineStart(int ALine) const { return Offset({ALine, 0}); }
    int LineOf(int AOffset) const { return Pos(AOffset).Line; }

    explicit TLineViewAccessible(TLineView *AView) : QAccessibleWidget(AView, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType AType) override
    {
        // The cast moves the pointer to the second base class, which Qt cannot do itself once it
        // holds a void pointer.
        if (AType == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(AType);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.editable = false;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    // Selection.
    void selection(int ASelection, int *AStart, int *AEnd) const override
    {
        *AStart = *AEnd = 0;
        if (ASelection != 0 || !View()->hasSelection())
            return;
        // In a selection made backwards the anchor lies after the caret, while the interface wants
        // the smaller offset first.
        const int anchor = Offset(View()->Anchor());
        const int caret = Offset(View()->Caret());
        *AStart = std::min(anchor, caret);
        *AEnd = std::max(anchor, caret);
    }
    int selectionCount() const override { return View()->hasSelection() ? 1 : 0; }
    void addSelection(int AStart, int AEnd) override { setSelection(0, AStart, AEnd); }
    void removeSelection(int) override { View()->SetSelection(View()->Caret(), View()->Caret()); }
    void setSelection(int, int AStart, int AEnd) override { View()->SetSelection(Pos(AStart), Pos(AEnd)); }

    // Caret.
    int cursorPosition() const override { return Offset(View()->Caret()); }
    void setCursorPosition(int APosition) override { View()->SetSelection(Pos(APosition), Pos(APosition)); }

    // Text.
    QString text(int AStart, int AEnd) const override
    {
        if (!Source() || AEnd <= AStart)
            return QString();
        const TLineView *view = View();
        return view->DoText(view->ToAt(Pos(AStart)), view->ToAt(Pos(AEnd)));
    }
    int characterCount() const override
    {
        if (!Source())
            return 0;
        return Clip(Offsets().Size(*Source()));
    }

    // Geometry.
    QRect characterRect(int AOffset) const override
    {
        const QRect rect = View()->CharRect(Pos(AOffset));
        // Mapping a null rectangle would give it a position on the screen, so it is returned as it
        // is.
        if (rect.isNull())
            return QRect();
        return QRect(View()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint &APoint) const override
    {
        const QPoint local = View()->viewport()->mapFromGlobal(APoint);
        if (!View()->Area().contains(local))
            return -1;
        return Offset(View()->PosAt(local));
    }
    void scrollToSubstring(int AStart, int AEnd) override
    {
        // The start is asked for last, so it has the final word where both ends do not fit.
        View()->EnsureVisible(Pos(AEnd));
        View()->EnsureVisible(Pos(AStart));
    }
    QString attributes(int AOffset, int *AStart, int *AEnd) const override
    {
        *AStart = *AEnd = AOffset;
        return QString();
    }

private:
    TLineView *View() const { return static_cast<TLineView *>(widget()); }
    const TLineSource *Source() const { return View()->Source(); }
    // Made at the first question, so a view nobody asks about carries no table. The const methods
    // here still extend it, since it belongs to the view.
    TLineOffsets &Offsets() const
    {
        if (!View()->FOffsets)
            View()->FOffsets = std::make_unique<TLineOffsets>();
        return *View()->FOffsets;
    }
    static int Clip(qint64 AValue)
    {
        // Offsets are ints here: text past 2 GiB characters is out of reach.
        return static_cast<int>(std::min<qint64>(AValue, std::numeric_limits<int>::max()));
    }
    int Offset(TLinePos APos) const
    {
        if (!Source())
            return 0;
        return Clip(Offsets().OffsetOf(*Source(), APos.Line, APos.Column));
    }
    TLinePos Pos(int AOffset) const
    {
        TLinePos pos;
        if (Source())
            Offsets().PosOf(*Source(), AOffset, &pos.Line, &pos.Column);
        return pos;
    }
};

namespace {

// Qt offers the class names of an object from the most derived upwards, so subclasses of TLineView
// get this interface too. Qt owns the result; null lets it look further.
QAccessibleInterface *LineViewFactory(const QString &AClass, QObject *AObject)
{
    if (AClass == QLatin1String("TLineView") && AObject && AObject->isWidgetType())
        return new TLineViewAccessible(static_cast<TLineView *>(AObject));
    return nullptr;
}

} // namespace

void InstallLineViewAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(LineViewFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

TLineViewInsertion LineViewInsertion(TLineView *AView, int AFirstLine)
{
    auto *accessible = dynamic_cast<TLineViewAccessible *>(QAccessible::queryAccessibleInterface(AView));
    if (!accessible)
        return {};
    const int end = accessible->characterCount();
    int first = AFirstLine;
    // The line break before a line belongs to its insertion.
    auto start = [&] { return std::max(0, accessible->LineStart(first) - (first > 0 ? 1 : 0)); };
    if (end - start() > MostAnnouncedChars)
        first = std::max(first, std::min(accessible->LineOf(end - MostAnnouncedChars) + 1, accessible->LineOf(end)));
    // The lambda holds first by reference, so this call sees the line chosen above.
    const int from = start();
    return {from, accessible->text(from, end)};
}

void NotifyLineViewAppended(TLineView *AView, int AFirstLine)
{
    const TLineViewInsertion told = LineViewInsertion(AView, AFirstLine);
    QAccessibleTextInsertEvent event(AView, told.Position, told.Text);
    QAccessible::updateAccessibility(&event);
}

void NotifyLineViewSelection(TLineView *AView)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(AView);
    QAccessibleTextInterface *text = accessible ? accessible->textInterface() : nullptr;
    if (!text)
        return;
    int start = 0;
    int end = 0;
    text->selection(0, &start, &end);
    const int caret = text->cursorPosition();
    if (start == end) {
        QAccessibleTextCursorEvent event(AView, caret);
        QAccessible::updateAccessibility(&event);
        return;
    }
    QAccessibleTextSelectionEvent event(AView, start, end);
    // The caret may be at either end: with anchor 12 and caret 5 the selection is 5 to 12 and the
    // caret 5.
    event.setCursorPosition(caret);
    QAccessible::updateAccessibility(&event);
}
