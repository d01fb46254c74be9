#pragma once

#include "common/extension/dbpgwire.h"
#include "common/extension/yvomodule.h"

#include <QtCore/QLibrary>
#include <QtCore/QVariant>

// The built libyvodbpg.so, loaded as the core loads it, with one helper per
// entry point that copies the answer out and releases it with yvo_free.
class ModuleLoader
{
public:
    // Loads the module from the build's module folder; false with errorString().
    bool load();
    QString errorString() const { return m_error; }

    QVariantMap setup(const QVariantMap& settings);
    QVariantMap invoke(const QVariantMap& message);
    // A database command message (mid tesk::dbpg::CommandMid).
    QVariantMap command(const QString& name, const QVariant& arguments, bool lowPriority = false);
    QVariantMap book(const QVariantMap& message, yvo_callback callback, void* context);
    QVariantMap unbook(const QVariantMap& message, yvo_callback callback);
    // Event messages (mid tesk::dbpg::EventMid).
    QVariantMap book(const QString& event, yvo_callback callback, void* context);
    QVariantMap unbook(const QString& event, yvo_callback callback);
    void teardown();

    static QVariantMap eventMessage(const QString& event);
    static int code(const QVariantMap& answer) { return answer.value(QStringLiteral("rc")).toInt(); }
    static QString error(const QVariantMap& answer) { return answer.value(QStringLiteral("error")).toString(); }
    // The "results" of a command's answer.
    static QVariantList results(const QVariantMap& answer);

private:
    QVariantMap take(QVariantMap** output);

    QLibrary m_library;
    QString m_error;
    yvo_setup_fn m_setup = nullptr;
    yvo_invoke_fn m_invoke = nullptr;
    yvo_book_fn m_book = nullptr;
    yvo_unbook_fn m_unbook = nullptr;
    yvo_free_fn m_free = nullptr;
    yvo_teardown_fn m_teardown = nullptr;
};
