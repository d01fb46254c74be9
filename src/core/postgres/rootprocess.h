#pragma once

#include "core/postgres/postgresprocess.h"

namespace tesk::core {

// A child process that runs as "root": the service manager and the other
// programs that need the super-user. Behaves as PostgresProcess otherwise.
class RootProcess : public PostgresProcess
{
    Q_OBJECT

public:
    RootProcess();
    ~RootProcess() override;
};

} // namespace tesk::core
