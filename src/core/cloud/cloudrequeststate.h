#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The cloud request database; the stores keep a pointer to it and never call it.
class CloudDb;

// The state texts of a cloud request, as the cloud request records store them.
namespace CloudRequestState {
inline const QString INVALID = QStringLiteral("INVALID");
inline const QString UPLOADING = QStringLiteral("UPLOADING");
inline const QString ANALYZING = QStringLiteral("ANALYZING");
inline const QString FINISHED = QStringLiteral("FINISHED");
inline const QString FAILED = QStringLiteral("FAILED");
inline const QString NOT_ANALYZED = QStringLiteral("NOT_ANALYZED");
} // namespace CloudRequestState

} // namespace tesk::core
