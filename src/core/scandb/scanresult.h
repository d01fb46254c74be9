#pragma once

#include "common/foundation/util/verdict.h"

#include <QtCore/QDebug>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>

namespace tesk::core {

// One engine's answer about one scan request. A plain value: copies share
// their texts until written; a move empties the source's texts and leaves its
// numbers. Lists of results travel between threads by value.
struct ScanResult
{
    ScanResult() = default;
    ScanResult(const ScanResult&) = default;
    ScanResult& operator=(const ScanResult&) = default;
    ScanResult(ScanResult&&) noexcept = default;
    // Qt strings swap on move assignment; the source must come out empty,
    // not holding the target's old texts.
    ScanResult& operator=(ScanResult&& other) noexcept;
    ~ScanResult() = default;

    // Key of the stored row; set only when a result is read back.
    quint64 resultId = 0;
    quint64 requestId = 0;
    Verdict verdict = Verdict::InProgress;
    // "local" for an engine of this core.
    QString location = QStringLiteral("local");
    // The engine's own scan time, in milliseconds.
    qint64 scanDuration = 0;
    // The threat the engine reported; empty when it found none.
    QString scanDescription;
    QString engineId;
    QString engineName;
    QString engineVersion;
    // Text of the scan parameters the engine was called with.
    QString engineParameters;
    QString engineDbVersion;
    // Time of the engine's definitions, in milliseconds since the epoch.
    quint64 engineDbTimeStamp = 0;
    // How much longer than its own scan time the answer took, in milliseconds; never negative.
    qint64 waitTime = 0;
};

// The engine results of exported requests by (request id, instance id).
using HistoryExportResults = QMap<QPair<quint64, quint16>, QList<ScanResult>>;

// The wait time of an answer that came elapsed milliseconds after its request
// was sent, for an engine that reported scanDuration: the rest, at least 0.
qint64 answerWaitTime(qint64 elapsed, qint64 scanDuration);

// "ScanResult(", then one line per field as ", r.<field>='<value>'", then
// ")"; the result id and wait time are left out. Strings are written
// unquoted; the stream's spacing stays as the caller set it.
QDebug operator<<(QDebug debug, const ScanResult& result);

} // namespace tesk::core
