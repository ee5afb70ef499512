#pragma once

#include <QColor>
#include <QWidget>

// Shared looks of the client's windows.
namespace WindowStyle {

// White background filled by the window itself.
void FillBackground(QWidget *widget, const QColor &colour = Qt::white);

// A titled window that floats above the windows of all applications, with a close button
// and, when asked, minimise and maximise buttons.
Qt::WindowFlags FloatingWindowFlags(bool minMaxButtons);

} // namespace WindowStyle
