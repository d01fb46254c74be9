#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Asks the first active archive engine, through the engine kernel, for the
// password that opened the archive "data_id" (the file "file_id"), waiting
// "timeout" minutes plus five seconds, and keeps a successful answer's
// password (empty when it has none) under "compress_password". Adds the
// engine's time, or the time spent waiting when there is no result, to the
// option "extraction_time" and writes it to "extraction_time".
//
// Always follows default. A cancelled file or no engine write nothing; a
// refused booking is logged. Runs on the run's thread; the answer is handled
// there, inside the wait. The password is a secret: it is never logged.
class GetPasswordExtractBlock : public CancellableBlock
{
public:
    explicit GetPasswordExtractBlock(workflow::WorkflowContext& context);
    ~GetPasswordExtractBlock() override;
    static QString blockName() { return QStringLiteral("GetPasswordExtract"); }
    bool run() override;

private:
    // False when nothing was booked.
    bool _sendPasswordTask();
    void _handlePasswordTask(const QVariantMap& result);

    qint64 m_timeBefore = 0;
};

} // namespace tesk::core
