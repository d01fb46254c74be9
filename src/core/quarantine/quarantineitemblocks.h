#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

#include <optional>

namespace tesk::core {

// The replies of a refused ownership check.
inline const QString QUARANTINE_OTHER_INSTANCE = QStringLiteral("The quarantine item belongs to another instance");
inline const QString INSTANCE_ID_OPTION = QStringLiteral("instance_id");
inline const QString QUARANTINE_FILE_ID_OPTION = QStringLiteral("file_id");

// "CheckInstanceId": lets a request act on a quarantine item only on the
// core instance that holds it. Passes when "instance_id" (a context
// reference, as the query gives it) is a plain decimal number from 0 to
// 65535 that equals the quarantine's instance id. Every other value logs
// ERROR 4403 and throws tesk::RestException: 403 QUARANTINE_OTHER_INSTANCE
// for another instance's id, 400 "Invalid value type for option
// 'instance_id'" for an absent value or one that is no such number (a sign,
// a blank, a number out of range), so that nothing passes by being read as
// 0 or cut to 16 bits. Without the quarantine service it fails. Run's thread.
class CheckInstanceIdBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckInstanceIdBlock(workflow::WorkflowContext& context);
    ~CheckInstanceIdBlock() override;
    static QString blockName() { return QStringLiteral("CheckInstanceId"); }
    bool run() override;
};

// The instance id a text names: digits only, at most 65535. Pure.
std::optional<quint16> instanceIdOf(const QString& text);

// "RemoveFromQuarantine": deletes this instance's quarantine item "file_id"
// (a context reference), its record and its stored file; a file still being
// written is dropped, so that its quarantining run fails at its next write.
// False when this instance has no such record (another instance's is left
// alone) or the store could not remove it (the store logs why). An item on
// network storage loses its record only: its network-storage copy stays.
// Run's thread.
class RemoveFromQuarantineBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RemoveFromQuarantineBlock(workflow::WorkflowContext& context);
    ~RemoveFromQuarantineBlock() override;
    static QString blockName() { return QStringLiteral("RemoveFromQuarantine"); }
    bool run() override;
};

} // namespace tesk::core
