#pragma once

#include <QtCore/QString>

// The run's variables that describe the file of a scan run, written by the
// intake blocks and read by the blocks after them.
namespace tesk::core {

// The intake's "origin" of a file a client sent over REST, and the request
// type of one that belongs to no batch.
inline const QString REST_ORIGIN = QStringLiteral("rest");

// The file's name as a file system keeps it (fileSystemName()), written at
// intake and percent-encoded, as the name rules take names.
inline const QString FILE_SYSTEM_NAME_VARIABLE = QStringLiteral("file_info.file_system_name");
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
// The YARA engine's description (JSON text) and the names of the rules that
// matched, joined with ",", written by the YARA scan.
inline const QString YARA_VARIABLE = QStringLiteral("file_info.yara");
inline const QString YARA_MATCHED_RULE_VARIABLE = QStringLiteral("_yara_matched_rule");
// What the engines reported beside their results, by engine.
inline const QString ENGINES_METADATA_VARIABLE = QStringLiteral("engines-metadata");
// Present (true) while a body transfer is unfinished.
inline const QString TRANSFER_NOT_COMPLETED_VARIABLE = QStringLiteral("_transfer_not_completed");
// Whether the file's hashes are skipped (bool; absent: false).
inline const QString SKIP_HASH_VARIABLE = QStringLiteral("skip_hash");
// The request's metadata map, whose values text templates may name.
inline const QString METADATA_VARIABLE = QStringLiteral("metadata");
// The DLP details (JSON text), written by the DLP lookup.
inline const QString DLP_DETAILS_VARIABLE = QStringLiteral("file_info.dlp");
// Why the DLP lookup failed (integer): 3 failed, 5 timed out, 1012 or 1013
// the engine's failed or timed-out verdict.
inline const QString PREVENT_DATA_LEAK_FAIL_REASON_VARIABLE = QStringLiteral("prevent_data_leak_fail_reason");

} // namespace tesk::core
