#ifndef LINETALK_GROUPBOX_H
#define LINETALK_GROUPBOX_H

#include <QGroupBox>
#include <QPixmap>

// A group box that looks exactly as the style draws one, but under Fusion
// draws its frame from an image read with the built-in PNG reader alone.
// Fusion reads that image through QPixmap::load(), whose reader first loads
// every image format plugin installed to ask each whether it reads PNG: at
// the main window's first paint that was the largest single cost of the
// start, and grows with what the machine has installed.
class TGroupBox : public QGroupBox {
    Q_OBJECT

public:
    using QGroupBox::QGroupBox;

    // The frame image, or a null pixmap where this style draws no such
    // image (then the style paints the whole box as it would).
    static QPixmap FrameImage(const QStyle *AStyle);

    // Reads the frame image ahead, on any thread and before any application
    // object exists, so that the first paint finds it read. Reading it
    // twice, or never, is harmless: the first paint reads what is missing.
    static void ReadFrameImageAhead();

protected:
    void paintEvent(QPaintEvent *AEvent) override;
};

#endif
