#pragma once

#include "rest/configdb.h"

#include "support/eventloopwait.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <mutex>
#include <utility>

namespace testsupport {

// Follows fixed paths and keeps what it is told, in order; with a journal it
// also notes its name there, to show the order among several listeners.
// May be told on the database module's thread.
class RecordingListener : public tesk::rest::ConfigDb::Listener
{
public:
    explicit RecordingListener(QString name = {}, QList<QString> paths = {}, QList<QString>* journal = nullptr)
        : m_name(std::move(name))
        , m_paths(std::move(paths))
        , m_journal(journal)
    {
    }

    void notify(const QString& key, const QVariantMap& configuration) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_journal)
            m_journal->append(m_name);
        m_told.append({key, configuration});
    }
    QList<QString> registerFor() override { return m_paths; }

    QList<std::pair<QString, QVariantMap>> told()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_told;
    }
    QVariantMap last()
    {
        const auto all = told();
        return all.isEmpty() ? QVariantMap() : all.last().second;
    }
    // Waits (bounded) until at least `count` notifications came.
    bool waitFor(int count) { return spinUntil([&] { return told().size() >= count; }, 10000); }

private:
    std::mutex m_mutex;
    QString m_name;
    QList<QString> m_paths;
    QList<QString>* m_journal;
    QList<std::pair<QString, QVariantMap>> m_told;
};

} // namespace testsupport
