#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace tesk::core {

// The record of one quarantined file. A value type; any thread.
struct QuarantinedFile
{
    // The name of the stored file and the key of the record and of the cloud-upload cache.
    QString id;
    QString dataId;
    QString displayName;
    QString comment;
    QString source;
    bool pinned = false;
    // Milliseconds since the epoch.
    qint64 quarantineTime = 0;
    // The stored file's absolute path or its network-storage id; empty until finalized.
    QString path;
    // The scan result as JSON text.
    QString scanDetails;
    qint64 ruleId = -1;
    // Kept at the width scan requests carry, so no user reads as another.
    quint32 userId = 0;
    QStringList sandboxProcesses;
    QStringList cloudProcesses;
    QString instanceName;
    qint16 instanceId = 0;
    // True when path is a network-storage id; derived when a row is read.
    bool nasFile = false;
};

// Builds a record by chained setters; the lists, the instance fields and
// nasFile have none.
class QuarantinedFileBuilder
{
public:
    QuarantinedFileBuilder& setId(const QString& id);
    QuarantinedFileBuilder& setDataId(const QString& dataId);
    QuarantinedFileBuilder& setDisplayName(const QString& displayName);
    QuarantinedFileBuilder& setComment(const QString& comment);
    QuarantinedFileBuilder& setSource(const QString& source);
    QuarantinedFileBuilder& setPinned(bool pinned);
    QuarantinedFileBuilder& setQuarantineTime(qint64 quarantineTime);
    QuarantinedFileBuilder& setPath(const QString& path);
    QuarantinedFileBuilder& setScanDetails(const QString& scanDetails);
    QuarantinedFileBuilder& setUserId(quint32 userId);
    QuarantinedFileBuilder& setRuleId(qint64 ruleId);

    const QuarantinedFile& build() const { return record; }

private:
    QuarantinedFile record;
};

// Fills a record from one record row of the database: 12 columns, then the
// instance name and id when the row has them; column 11 holds the cloud
// process ids joined by ",". sandboxProcesses is left alone. Pure.
void createQuarantinedFile(const QVariantList& row, QuarantinedFile& record);

} // namespace tesk::core
