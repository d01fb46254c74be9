#pragma once

#include <QtCore/QString>

// The category of the log lines of update acquisition, descriptors,
// package validation and export.
namespace tesk::update {

inline QString updateLogCategory()
{
    return QStringLiteral("common.update");
}

// The package folder queries log under the category of the store REST
// layer's database lines.
inline QString storeQueryLogCategory()
{
    return QStringLiteral("common.rest.db");
}

// The scan-result preference templates kept with the package stores.
inline QString resultPreferenceLogCategory()
{
    return QStringLiteral("common.result_preference");
}

} // namespace tesk::update

namespace tesk::update {

// The pickup folder's success lines and the cloud-lookup engine updater's
// lines go with the workflow lines.
inline QString updateWorkflowLogCategory()
{
    return QStringLiteral("common.workflow");
}

} // namespace tesk::update
