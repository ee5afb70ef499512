/*
 * Draws a twelve-spoke spinner whose darkest spoke moves on by one place on each 80 ms timer tick.
 * The timer starts in showEvent and stops in hideEvent, so a hidden indicator neither advances nor
 * repaints itself.
 */
#include "BusyIndicator.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
constexpr int kIntervalMs = 80;
} // namespace

BusyIndicator::BusyIndicator(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    // Maps a 16-unit square onto the widget's smaller side, centred; the spokes run from radius
    // 3.5 to 7, inside the 8-unit half-side.
    painter.scale(side / 16.0, side / 16.0);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at m_step is darkest; the others fade behind it.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor colour(Qt::black);
        // Alpha falls linearly from 1 at age 0 to 0.25 at age 11; for example, m_step 3 and i 1
        // give age 2 and alpha 1 − 0.75·2/11 ≈ 0.86.
        colour.setAlphaF(1.0 - 0.75 * age / (kSpokes - 1));
        painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.restore();
    }
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
