#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The blocks that administer user directories: read one by name, change
// their order, test a remote directory before it is stored and look up an
// account in a stored one. Each runs on its workflow's thread; the user
// manager and the directory store guard themselves. A refusal is a
// tesk::RestException; a missing service is logged and fails the block.

// Writes under "output" the REST form of the directory "name" (compared
// without regard to case), which carries no secret; none: 404 "User
// directory does not exist".
class GetUserDirectoryByNameBlock : public BaseWorkflowBlock
{
public:
    explicit GetUserDirectoryByNameBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetUserDirectoryByName"); }
    bool run() override;
};

// Moves the directory "id" by "offset" places in the order (negative: to
// the front). An id not in the order: 404 "User directory does not exist";
// a target place outside the order: 400 "Invalid position", nothing written.
class ReorderUserDirectoriesBlock : public BaseWorkflowBlock
{
public:
    explicit ReorderUserDirectoriesBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ReorderUserDirectories"); }
    bool run() override;
};

// Tests every server of the LDAP or Active Directory directory that "input"
// describes. Success: the directory's normalised REST form under "output".
// Failure: {"code": <why>} with the test's details ("servers", "err") under
// "output", and false, so that the definition can answer with that map.
class TestRemoteUserDirectoryBlock : public BaseWorkflowBlock
{
public:
    explicit TestRemoteUserDirectoryBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("TestRemoteUserDirectory"); }
    bool run() override;
};

// Looks up "name" of "input" as a user or, with "group", a group account in
// the stored remote directory "directory_id" and writes the account under
// "output". Not found: 400 with the reason when there is one (a refused
// search, a directory that is not remote, the last unreachable server),
// else 404 "Remote account not found".
class FindRemoteUserBlock : public BaseWorkflowBlock
{
public:
    explicit FindRemoteUserBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("FindRemoteUser"); }
    bool run() override;
};

} // namespace tesk::workflow
