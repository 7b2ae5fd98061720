/*
 * Builds a rich-text legend from the view's current colours and shows it when a tooltip event
 * arrives. Samples become coloured HTML spans, which go into table rows and a closing line of
 * colours.
 */
#include "transcripttip.h"

#include "lineview.h"

#include <QCoreApplication>
#include <QHelpEvent>
#include <QToolTip>

namespace {

QString Tr(const char *AText)
{
    return QCoreApplication::translate("TTranscriptTip", AText);
}

// ASample drawn as the view draws it: its colour on the view's background.
QString Sample(const QString &ASample, const QColor &AText, const QColor &ABackground)
{
    // The pre style keeps the leading blank of a marker such as " <", which HTML would otherwise
    // collapse. Escaping turns its "<" into "&lt;", so it is not read as a tag.
    return QStringLiteral("<span style=\"white-space:pre; color:%1; background-color:%2\">%3</span>")
        .arg(AText.name(), ABackground.name(), ASample.toHtmlEscaped());
}

// ASample must already be HTML, as Sample returns it, and goes in unescaped; AMeaning is plain
// text and is escaped here.
QString Row(const QString &ASample, const QString &AMeaning)
{
    return QStringLiteral("<tr><td><tt>%1</tt></td><td>&nbsp;%2</td></tr>").arg(ASample, AMeaning.toHtmlEscaped());
}

} // namespace

QString TranscriptToolTip(const TLineColors &AColors)
{
    const QColor &base = AColors.Base;
    const QColor &sent = AColors.Of(TLineRole::Sent);
    const QColor &received = AColors.Of(TLineRole::Received);
    const QString token = Sample(QStringLiteral("\\r"), AColors.TokenOf(TLineRole::Received), AColors.TokenBackground);
    QString tip = QStringLiteral("<table cellspacing=\"2\">");
    tip += Row(Sample(QStringLiteral(" <"), sent, base), Tr("sent, followed by the line end"));
    tip += Row(Sample(QStringLiteral("]<"), sent, base), Tr("sent as typed, with no line end"));
    tip += Row(Sample(QStringLiteral(" >"), received, base), Tr("a line received"));
    tip += Row(Sample(QStringLiteral("]>"), received, base), Tr("received data without a line end"));
    tip += Row(token, Tr("a token: a byte shown as an escape (\\r, \\n, \\0, \\xHH, \\uHHHH), boxed"));
    tip += QStringLiteral("</table><p>");
    // The translated sentence is not escaped, since its placeholders take finished spans.
    tip += Tr("Colours: %1, %2, %3.")
               .arg(Sample(Tr("sent"), sent, base), Sample(Tr("received"), received, base),
                    Sample(Tr("notes"), AColors.Of(TLineRole::Note), base));
    tip += QStringLiteral("</p>");
    return tip;
}

bool ShowTranscriptTip(TLineView &AView, QEvent *AEvent)
{
    // False leaves any other event to the calling filter.
    if (AEvent->type() != QEvent::ToolTip)
        return false;
    // The type check above is what makes this cast valid.
    const auto *help = static_cast<QHelpEvent *>(AEvent);
    QToolTip::showText(help->globalPos(), TranscriptToolTip(AView.Colors()), AView.viewport());
    return true;
}
