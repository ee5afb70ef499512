#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <functional>

// What completes "later" in the client completes from the event loop, never inside the call
// that started it, and not at all once context is gone. Without an application object (tools
// and tests that have none) there is no event loop to wait for: the call is made at once.
inline void CallLater(QObject *context, std::function<void()> call)
{
    if (!call)
        return;
    if (QCoreApplication::instance())
        QTimer::singleShot(0, context, std::move(call));
    else
        call();
}
