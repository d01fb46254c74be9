#pragma once

#include "update/package.h"

#include <QtCore/QList>

namespace tesk::update {

using Packages = QList<Package>;

// What the package exporter reads of the packages the system holds: every
// engine and database package but removed ones (with the states of running
// exports shown on downloaded ones), and the downloaded ones alone. The
// implementation says from which threads it may be called; a failed read
// answers the empty list.
class PackageCatalogue
{
public:
    virtual ~PackageCatalogue() = default;

    virtual Packages getEnginePackages() = 0;
    virtual Packages getDownloadedEnginePackages() = 0;
    virtual Packages getDatabasePackages() = 0;
    virtual Packages getDownloadedDatabasePackages() = 0;
};

} // namespace tesk::update
