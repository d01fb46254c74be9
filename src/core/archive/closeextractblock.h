#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Ends the extraction of the archive "data_id" (the file "file_id") that
// opened in the archive engine: books a "stop" task with the first active
// archive engine through the engine kernel, waits "timeout" minutes plus
// five seconds, and adds the engine's time, or the time spent when there is
// no answer, to the option "extraction_time" under "extraction_time". When
// no engine can be asked or the kernel refuses the task, the block deletes
// the archive's stored file itself. Does nothing when "error_open" reads
// true (a text is false only when empty, "0" or "false" in any letter case).
// A cancelled request is still closed: the engine's session must end.
//
// Always follows default; failures are only logged. Runs on the run's
// thread; the answer is handled there, inside the wait.
class CloseExtractBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CloseExtractBlock(workflow::WorkflowContext& context);
    ~CloseExtractBlock() override;
    static QString blockName() { return QStringLiteral("CloseExtract"); }
    bool run() override;

private:
    // False when no task was booked.
    bool _sendCloseTask();
    void _handleCloseTask(const QVariantMap& result);
    void _destroyResource(const QString& dataId, const QString& fileId);

    qint64 m_timeBefore = 0;
};

} // namespace tesk::core
