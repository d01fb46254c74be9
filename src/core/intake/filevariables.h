#pragma once

#include <QtCore/QString>

// The run's variables that describe the file of a scan run, written by the
// intake blocks and read by the blocks after them.
namespace tesk::core {

// Bytes received (unsigned 64-bit).
inline const QString FILE_SIZE_VARIABLE = QStringLiteral("file_info.file_size");
// Milliseconds the hashing took (signed 64-bit).
inline const QString HASH_TIME_VARIABLE = QStringLiteral("file_info.hash_time");
// Milliseconds since the epoch when hashing ended (unsigned 64-bit).
inline const QString START_TIME_VARIABLE = QStringLiteral("file_info.start_time");
inline const QString MD5_VARIABLE = QStringLiteral("file_info.md5");
inline const QString SHA1_VARIABLE = QStringLiteral("file_info.sha1");
inline const QString SHA256_VARIABLE = QStringLiteral("file_info.sha256");
// The detected type's description, written by the file-type check.
inline const QString FILE_TYPE_DESCRIPTION_VARIABLE = QStringLiteral("file_info.description");
// The vulnerability engine's result document (JSON text), written by the
// vulnerability assessment.
inline const QString VULNERABILITY_VARIABLE = QStringLiteral("file_info.vulnerability");
// What the engines reported beside their results, by engine.
inline const QString ENGINES_METADATA_VARIABLE = QStringLiteral("engines-metadata");
// Present (true) while a body transfer is unfinished.
inline const QString TRANSFER_NOT_COMPLETED_VARIABLE = QStringLiteral("_transfer_not_completed");

} // namespace tesk::core
