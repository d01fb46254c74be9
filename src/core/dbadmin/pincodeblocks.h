#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QObject>

namespace tesk::core {

// Blocks around the PIN code that guards changes of the database connection,
// stored in the credentials data file. Each calls one PIN operation of a
// PostgreSQL service object of its own, so all of them also serve without a
// database. They send no reply and write nothing into the context: each
// failure is logged and ends in false. A wrong PIN code counts against the
// client's address ("source"), and an address with too many is refused for
// a while (PinAttemptGuard). Each runs on its workflow's thread.

// Sets the PIN code to "new_pin_code" of "configs" (exactly 6 characters);
// once one is set, "old_pin_code" must be the current one.
class SetPinCodeBlock : public QObject, public workflow::BaseWorkflowBlock
{
    Q_OBJECT

public:
    explicit SetPinCodeBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetPinCode"); }
    bool run() override;
};

// Whether a PIN code is set.
class CheckPinCodeBlock : public QObject, public workflow::BaseWorkflowBlock
{
    Q_OBJECT

public:
    explicit CheckPinCodeBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckPinCode"); }
    bool run() override;
};

// Whether "pin_code" of "configs" (exactly 6 characters) is the PIN code;
// any passes while none is set.
class TestPinCodeBlock : public QObject, public workflow::BaseWorkflowBlock
{
    Q_OBJECT

public:
    explicit TestPinCodeBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("TestPinCode"); }
    bool run() override;
};

// Whether the "pin_code" that accompanies connection settings in "configs"
// is the stored PIN code: a text of any length, never a number; refused
// while none is set.
class CheckPinCodePgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckPinCodePgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckPinCodePgConnection"); }
    bool run() override;
};

} // namespace tesk::core
