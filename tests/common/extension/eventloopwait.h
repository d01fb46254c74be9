#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>

namespace testsupport {

// Runs this thread's event loop (where the objects' timers live) for a while.
inline void spinFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs this thread's event loop until the condition holds; false when it
// still does not after the timeout.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        spinFor(5);
    }
    return true;
}

// The log lines (stream layout) with the message id that contain the text.
inline QList<QString> linesOf(const QList<QString>& lines, quint64 id, const QString& text = QString())
{
    const QString tag = QStringLiteral("[msgid: %1]").arg(id);
    QList<QString> found;
    for (const QString& line : lines) {
        if (line.endsWith(tag) && line.contains(text))
            found.append(line);
    }
    return found;
}

} // namespace testsupport
