#pragma once

#include <QtCore/QString>

// The category of the log lines of update acquisition, descriptors,
// package validation and export.
namespace tesk::update {

inline QString updateLogCategory()
{
    return QStringLiteral("common.update");
}

} // namespace tesk::update
