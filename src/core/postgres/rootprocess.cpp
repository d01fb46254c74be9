#include "core/postgres/rootprocess.h"

namespace tesk::core {

RootProcess::RootProcess()
    : PostgresProcess(QStringLiteral("root"))
{
}

RootProcess::~RootProcess() = default;

} // namespace tesk::core
