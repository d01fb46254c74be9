#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Blocks that make or move values among the run's variables. Variable names
// and map keys are flat: a dot inside them is an ordinary character.

// Succeeds and does nothing: a junction for transitions.
class EmptyBlock : public BaseWorkflowBlock
{
public:
    explicit EmptyBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("Empty"); }
    bool run() override;
};

// Writes a new data id (32 lower-case hexadecimal digits) under "output".
class GenerateUuidBlock : public BaseWorkflowBlock
{
public:
    explicit GenerateUuidBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GenerateUuid"); }
    bool run() override;
};

// Writes the current time in milliseconds since the epoch under "output".
class GenerateTimestampBlock : public BaseWorkflowBlock
{
public:
    explicit GenerateTimestampBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GenerateTimestamp"); }
    bool run() override;
};

// Writes the entry "key" of the map "input" under "output"; a missing key
// takes "default", else fails with RestException 400 "Missing key: <key>".
class GetValueFromMapBlock : public BaseWorkflowBlock
{
public:
    explicit GetValueFromMapBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetValueFromMap"); }
    bool run() override;
};

// Sets the entry "key" to "value" in the map variable named by "map",
// creating the map when the variable is absent. "value" is logged masked.
class AddValueToMapBlock : public BaseWorkflowBlock
{
public:
    explicit AddValueToMapBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("AddValueToMap"); }
    bool run() override;
};

// Appends "value" to the list variable named by "array", creating it when
// absent.
class PushValueToArrayBlock : public BaseWorkflowBlock
{
public:
    explicit PushValueToArrayBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("PushValueToArray"); }
    bool run() override;
};

// Moves the last element of the list variable named by "array" to "output";
// false, with nothing written, when the list is absent or empty.
class PopValueFromArrayBlock : public BaseWorkflowBlock
{
public:
    explicit PopValueFromArrayBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("PopValueFromArray"); }
    bool run() override;
};

// Stores the text of "value" under the variable named by "name"; a map
// written in the definition (a lookup table the run reads with
// GetValueFromMap) is stored as the map.
class SetInContextBlock : public BaseWorkflowBlock
{
public:
    explicit SetInContextBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetInContext"); }
    bool run() override;
};

// Writes a new random password under "output": at least one lower-case and
// one upper-case letter, one digit and one of the policy's special
// characters, and 16 characters or the stored policy's minimum length where
// that is longer (at most 128, the longest the policy route accepts), so that
// it meets every password policy an administrator can set. The policy is read
// from the registry's configuration store; without one the length is 16. It
// is never logged.
class GenerateStrongPasswordBlock : public BaseWorkflowBlock
{
public:
    explicit GenerateStrongPasswordBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GenerateStrongPassword"); }
    bool run() override;
};

} // namespace tesk::workflow
