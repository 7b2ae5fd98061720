#include "groupbox.h"

#include <QImageReader>
#include <QPixmapCache>
#include <QStyleOptionGroupBox>
#include <QStylePainter>
#include <qdrawutil.h>

#include <algorithm>
#include <mutex>

namespace {

// Where Fusion keeps its group box frame, and what it draws around it.
const QString FusionFrameFile = QStringLiteral(":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png");
const QString FusionFrameKey = QStringLiteral("linetalk-groupbox-frame");
constexpr int FusionFrameBorder = 6;
constexpr int FusionTitleGap = 3;

// Decoding the image is a tenth of the main window's first paint; a worker
// that has nothing else to do at the start does it instead. Pixmaps belong
// to the window's thread, images do not: the image is what is shared.
QImage ReadFrame()
{
    static std::once_flag read;
    static QImage frame;
    std::call_once(read, [] {
        QImageReader reader(FusionFrameFile, "png");
        // Named outright, the format is read by Qt's own reader: no plugin
        // is asked.
        reader.setAutoDetectImageFormat(false);
        frame = reader.read();
    });
    return frame;
}

} // namespace

void TGroupBox::ReadFrameImageAhead()
{
    ReadFrame();
}

QPixmap TGroupBox::FrameImage(const QStyle *AStyle)
{
    if (!AStyle || AStyle->name() != QLatin1String("fusion"))
        return {};
    QPixmap frame;
    if (QPixmapCache::find(FusionFrameKey, &frame))
        return frame;
    frame = QPixmap::fromImage(ReadFrame());
    if (!frame.isNull())
        QPixmapCache::insert(FusionFrameKey, frame);
    return frame;
}

void TGroupBox::paintEvent(QPaintEvent *AEvent)
{
    const QPixmap frame = FrameImage(style());
    if (frame.isNull()) {
        QGroupBox::paintEvent(AEvent);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    if (option.subControls & QStyle::SC_GroupBoxFrame) {
        // The frame starts below the title, as Fusion places it.
        QRect rect = style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, this);
        const bool untitled = !isCheckable() && title().isEmpty();
        const int top = untitled ? FusionTitleGap
                                 : std::max(style()->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, &option, this),
                                            option.fontMetrics.height()) +
                                       FusionTitleGap;
        rect.adjust(0, top, 0, 0);
        qDrawBorderPixmap(&painter, rect,
                          QMargins(FusionFrameBorder, FusionFrameBorder, FusionFrameBorder, FusionFrameBorder), frame);
        option.subControls &= ~QStyle::SC_GroupBoxFrame;
    }
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
}
