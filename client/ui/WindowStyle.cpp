/*
 * Small helpers that give the client's windows a filled background and a floating, always-on-top
 * frame.
 */
#include "WindowStyle.h"

#include <QPalette>

namespace WindowStyle {

void FillBackground(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

Qt::WindowFlags FloatingWindowFlags(bool minMaxButtons)
{
    // CustomizeWindowHint drops the default decorations, so only the listed buttons appear.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;
    if (minMaxButtons)
        flags |= Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    return flags;
}

} // namespace WindowStyle
