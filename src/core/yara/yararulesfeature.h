#pragma once

#include "common/extension/dbprivate.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

namespace tesk::core {

// One configured YARA rule source. A plain value, copied freely.
struct YaraSource
{
    // The folder path ("local") or the URL ("http"); the source's identity.
    QString source;
    QString type;
    // As the client gave it; only "enabled" takes part in a generation.
    QString state;
    // Seconds since the epoch a generation last began on the source; 0 when never.
    qint64 lastUpdate = 0;

    // By the source text alone, letter case counting.
    bool operator==(const YaraSource& other) const { return source == other.source; }
    bool operator!=(const YaraSource& other) const { return !(*this == other); }
};

// The configured YARA rule sources of this instance and the issues the last
// package generation reported for each, all kept in the database schema
// "yara"; the store keeps nothing in memory. Each operation is one
// synchronous command on the calling thread. init() once, before the store
// is shared; afterwards any thread, also at once. A failed command is
// logged as a WARNING under "core.yaragenerator" and reads as an empty
// result; nothing throws but init.
class YaraRulesFeature : public QObject, public tesk::sql::DbPrivate
{
    Q_OBJECT

public:
    YaraRulesFeature();
    ~YaraRulesFeature() override;

    // The database base's init for the schema "yara" at version 60 (its
    // exception on a mismatch passes), then the general row, the empty
    // source, whose insert fails harmlessly when an earlier start made it.
    void init(tesk::Extension::ExtensionManager* extensionManager) override;

    // True when the command succeeded. insertSource fails for a source
    // already stored; updateSource writes only the state, updateTime (the
    // current second) and setIssues only use the source text.
    bool insertSource(const YaraSource& source);
    bool updateSource(const YaraSource& source);
    bool removeSource(const YaraSource& source);
    bool updateTime(const YaraSource& source);
    bool setIssues(const YaraSource& source, const QList<QVariant>& issues);
    // Clears the issues of every source, the general row's included.
    bool resetIssues();

    // Source text (or "general" for the general row) to its list of issue
    // maps; sources without issues have no entry.
    QVariantMap getAllIssues();
    // The configured sources (the general row not among them), in the
    // command's order.
    QList<YaraSource> getSources();

    // One source of a "yara.getSourcesQuery" row (source, type, state, last
    // update); a missing column reads as empty text or 0.
    static YaraSource processRow(const QVariantList& row);
    // Adds one "yara.issuesMapQuery" row (source, issues as JSON array text)
    // to issues, replacing an entry of the same key; an empty or unreadable
    // list adds nothing.
    static void processIssuesRecord(const QVariantList& row, QVariantMap& issues);

private:
    friend class YaraRulesFeatureTestAccess;

    // Runs a writing command with the instance id before arguments; on
    // failure logs id with the message.
    bool write(const QString& command, QVariantList arguments, quint64 logId, const QString& message);
    QVariant instanceArgument() const;

    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
};

} // namespace tesk::core
