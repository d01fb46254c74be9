#pragma once

#include <QtCore/QString>

#include <optional>

// Texts the database maintenance classes define for themselves, once for the
// blocks that start the store clean-ups and the block that reports on them.
namespace tesk::core {

// The migration's progress file (a JSON object) in the core's log folder;
// the end-of-migration check looks for it.
inline const QString MIG_PERCENT_FILE_NAME = QStringLiteral("migration_percent.log");

// The values of the clean-up block's "db_name", and the keys of the clean-up status reply.
inline const QString DLP_DATABASE = QStringLiteral("dlp");
inline const QString SANITIZE_DATABASE = QStringLiteral("sanitized");
inline const QString QUARANTINE_DATABASE = QStringLiteral("quarantine");

// The file store a database clean-up names.
enum class MaintainedStore { Dlp, Sanitized, Quarantine };

// The store whose name is exactly the text (case-sensitive); none for any other text.
inline std::optional<MaintainedStore> maintainedStoreNamed(const QString& name)
{
    if (name == DLP_DATABASE)
        return MaintainedStore::Dlp;
    if (name == SANITIZE_DATABASE)
        return MaintainedStore::Sanitized;
    if (name == QUARANTINE_DATABASE)
        return MaintainedStore::Quarantine;
    return std::nullopt;
}

} // namespace tesk::core
