#pragma once

#include <QtCore/QString>

namespace tesk::update {

// The update settings and the keys of it that the update pool follows; the
// other keys belong to the downloader.
inline const QString UPDATE_CONFIG_PATH = QStringLiteral("/admin/config/update");
// Text: the folder into which exported packages are saved.
inline const QString UPDATE_SAVE_PATH_KEY = QStringLiteral("updatesavepath");
// Bool: whether the engine dependency check is skipped; absent means false.
inline const QString SKIP_ENGINE_DEPENDENCY_KEY = QStringLiteral("skipenginedependency");
// Bool: export the downloaded packages in their regular form.
inline const QString UPDATE_SAVE_KEY = QStringLiteral("saveupdate");
// Bool: also build legacy database packages.
inline const QString UPDATE_SAVE_LEGACY_KEY = QStringLiteral("savelegacyupdate");
// Integer, hours: the age from which an exported package is deleted.
inline const QString UPDATE_CLEANUP_INTERVAL_KEY = QStringLiteral("cleanupinterval");
// The update server's address and the update mode, which the downloader follows.
inline const QString UPDATE_URL_CONFIG_PATH = QStringLiteral("/admin/config/updateurl");

} // namespace tesk::update
