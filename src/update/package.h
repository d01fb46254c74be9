#pragma once

#include "update/updatecommon.h"

#include <QtCore/QString>

namespace tesk::update {

// The kind of a package store; not the content-type numbers of a descriptor.
enum class PackageTypeEnum : quint8 {
    engine = 1,
    database = 2,
};

// One update package as its store keeps it. A value type; a moved-from
// record keeps its numbers and flag, its texts are empty. The paths are
// relative to the folder of the store the record came from. A record with
// an empty engineId is the answer "no package".
struct Package
{
    QString engineId;
    // From the package descriptor; empty until the store recorded them.
    QString name;
    QString type;
    QString version;
    // The folder, "/" and the archive file name.
    QString archivePath;
    // The folder and "/packagedescriptor.yml".
    QString descriptorPath;
    PackageState state = PackageState::downloading;
    // Milliseconds since the epoch, UTC, when the record was created.
    quint64 downloadTime = 0;
    // The package's folder inside the store's folder.
    QString folder;
    // The descriptor was written by this system: read it without its
    // signature check.
    bool generated = false;
};

// The name of a package's descriptor file inside its folder.
inline const QString PACKAGE_DESCRIPTOR_NAME = QStringLiteral("packagedescriptor.yml");

} // namespace tesk::update
