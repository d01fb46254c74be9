#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

// What the database administration blocks share.
namespace tesk::core::dbadmin {

// The map of submitted connection settings or PIN fields.
inline const QString CONFIGS_OPTION = QStringLiteral("configs");

// "configs": a required map, taken only from a context variable and logged
// masked, since it carries passwords and PIN codes.
inline void declareConfigsOption(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(CONFIGS_OPTION, workflow::BlockOption::Required,
                         workflow::BlockOption::Reference | workflow::BlockOption::Sensitive,
                         workflow::BlockOption::Map);
}

} // namespace tesk::core::dbadmin
