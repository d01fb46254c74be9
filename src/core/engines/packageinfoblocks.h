#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// The blocks that publish what the following blocks need to know about one
// package of the core update pool: its files on disk (absolute paths), its
// stored record and facts of its signed descriptor and of its engine id.
// Each writes flat variables named by the literal "output" followed by a
// suffix (".archive", ".id", ...), in a fixed order, so that after a
// failure the variables written before it stay set. Each runs on its
// workflow's thread, which waits for the pool and reads the descriptor
// itself; neither sends a reply. A missing update pool fails the block
// (WARNING 4756).
namespace tesk::core {

// "GetEngineInfo": the engine package of "engine" in the state named by
// "state" and of "version" (any version when empty or absent). A state
// name outside the package states: WARNING 297, false; no package: DEBUG
// 298, false; both with nothing written. The descriptor's signature is
// always verified: a descriptor that cannot be read or verified throws
// after seven variables, one whose fields do not parse gives ERROR 1042
// and false. An id that is not name_number_platform throws after ten.
class GetEngineInfoBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetEngineInfoBlock(tesk::workflow::WorkflowContext& context);
    ~GetEngineInfoBlock() override;
    static QString blockName() { return QStringLiteral("GetEngineInfo"); }
    bool run() override;
};

// "GetDatabaseInfo": the definition-database package of "engine" in the
// state named by "state". WARNING 425 / DEBUG 426 and false, nothing
// written, for an unknown state name / no package. The descriptor of a
// package the system generated is read without a signature check; any
// descriptor failure gives INFO 4756 while the package is downloading or
// downloaded, WARNING 4757 otherwise, and false after four variables. An
// id that is not name_number_platform throws after four, before the
// descriptor is read.
class GetDatabaseInfoBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit GetDatabaseInfoBlock(tesk::workflow::WorkflowContext& context);
    ~GetDatabaseInfoBlock() override;
    static QString blockName() { return QStringLiteral("GetDatabaseInfo"); }
    bool run() override;
};

} // namespace tesk::core
