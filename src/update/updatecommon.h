#pragma once

#include "update/updatemode.h"

#include <QtCore/QMap>
#include <QtCore/QString>

namespace tesk::update {

// The life-cycle state of an engine or database package. The package store
// keeps the number; REST replies and server information show the name.
enum class PackageState : int {
    downloading = 0,
    downloaded = 1,
    staging = 2,
    production = 3,
    removed = 4,
    temporarily_failed = 5,
    permanently_failed = 6,
    content_invalid = 7,
    download_failed = 8,
    disabled = 9,
    exporting = 10,
    ready = 11,
};

// No state: what stateStringToValue gives for a name that no state has, and
// the package lookups for a folder without a package.
inline constexpr PackageState unknownPackageState = PackageState(-1);

// The name of every state, built at load time and only read afterwards.
extern const QMap<QString, PackageState> stringToEngineState;

// The state of the name, compared exactly (case-sensitive, not trimmed);
// unknownPackageState for any other text. Any thread.
PackageState stateStringToValue(const QString& name);
// The name of the state; "content_invalid" for a value without one. Any thread.
QString stateValueToString(const PackageState& state);

// An SQL LIKE pattern (backslash escapes) that matches the engine of the id
// in every interface version: each "_<digits>_" run becomes "\_%\_" and every
// "\", "%" and "_" of the text between the runs is escaped, so the pattern
// matches no other engine. Any thread.
QString engineIdForQuery(const QString& engineId);
// An SQL LIKE pattern (backslash escapes) that matches only the id itself:
// every "\", "%" and "_" is escaped, except that tesk::ANY_INTERFACE_NUMBER
// becomes "\_%\_". LIKE cannot hold the interface number to digits, so the
// rows it selects are then kept only when tesk::engineIdNamedBy agrees. Any
// thread.
QString engineIdExactPattern(const QString& engineId);
// The id without its interface version, as tesk::getEngineId gives it;
// tesk::ANY_INTERFACE_NUMBER counts as one. Any thread.
QString engineIdToConfigId(const QString& engineId);
// The engine as package audit entries name it: "X (linux)" for the engine
// named X of the id x_1_linux, the whole id in the parentheses when it has
// no "_".
QString packageAuditName(const QString& engineName, const QString& engineId);
// The system and the source of every package audit entry.
inline const QString PACKAGE_AUDIT_SYSTEM = QStringLiteral("update");
inline const QString PACKAGE_AUDIT_USER = QStringLiteral("localhost");

// The certificate whose key signs update descriptors, supplied with the
// build; an installation names the one of its own update source in its
// settings.
inline const QString SIGNER_CERTIFICATE_RESOURCE = QStringLiteral(":/update/certificate_test.pem");

} // namespace tesk::update
