#pragma once

#include <QtCore/QString>

namespace tesk::core {

// Options that several pre-scan policy blocks declare.
inline const QString ENABLED_OPTION = QStringLiteral("enabled");
inline const QString FILE_TYPES_OPTION = QStringLiteral("file_types");
inline const QString FILE_GROUPS_OPTION = QStringLiteral("file_groups");
inline const QString IS_ENCRYPTED_DOCUMENTS_OPTION = QStringLiteral("is_encrypted_documents");
inline const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
inline const QString FILTER_OPTION = QStringLiteral("filter");

// The key of a type entry's type, and the type that stands for every type.
inline const QString TYPE_KEY = QStringLiteral("type");
inline const QString ALL_TYPES = QStringLiteral("ALL");

} // namespace tesk::core
