/*
 * Fills quarantine records in two ways: field by field through a builder, or in one go from a
 * database row read by column position. Each setter writes into the one record the builder holds
 * and returns the builder, so calls chain and a repeated call overwrites. Neither way validates
 * the values.
 */
#include "quarantinedfile.h"

#include "core/nas/nasfile.h"

namespace tesk::core {

QuarantinedFileBuilder& QuarantinedFileBuilder::setId(const QString& id)
{
    record.id = id;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setDataId(const QString& dataId)
{
    record.dataId = dataId;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setDisplayName(const QString& displayName)
{
    record.displayName = displayName;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setComment(const QString& comment)
{
    record.comment = comment;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setSource(const QString& source)
{
    record.source = source;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setPinned(bool pinned)
{
    record.pinned = pinned;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setQuarantineTime(qint64 quarantineTime)
{
    record.quarantineTime = quarantineTime;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setPath(const QString& path)
{
    // Does not touch nasFile; only createQuarantinedFile() derives that mark.
    record.path = path;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setScanDetails(const QString& scanDetails)
{
    record.scanDetails = scanDetails;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setUserId(quint32 userId)
{
    record.userId = userId;
    return *this;
}

QuarantinedFileBuilder& QuarantinedFileBuilder::setRuleId(qint64 ruleId)
{
    record.ruleId = ruleId;
    return *this;
}

void createQuarantinedFile(const QVariantList& row, QuarantinedFile& record)
{
    // value() yields an invalid variant past the end, so a short row gives empty texts and zeros
    // instead of failing. A missing column 10 thus sets ruleId to 0, not to its default of -1.
    record.id = row.value(0).toString();
    record.dataId = row.value(1).toString();
    record.displayName = row.value(2).toString();
    record.comment = row.value(3).toString();
    record.source = row.value(4).toString();
    record.pinned = row.value(5).toInt() != 0;
    record.path = row.value(6).toString();
    record.quarantineTime = row.value(7).toLongLong();
    record.scanDetails = row.value(8).toString();
    record.userId = row.value(9).toUInt();
    record.ruleId = row.value(10).toLongLong();
    // Skipping empty parts turns an empty column into an empty list rather than a list with one
    // empty id; "a,,b" gives "a" and "b".
    record.cloudProcesses = row.value(11).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Without these columns the instance fields keep what the record held before, which matters
    // when a record is reused.
    if (row.size() > 12) {
        record.instanceName = row.value(12).toString();
        if (row.size() > 13)
            record.instanceId = qint16(row.value(13).toUInt());
    }
    // Must follow the assignment of path, from which it is derived.
    record.nasFile = nas::isNasFile(record.path);
}

} // namespace tesk::core
