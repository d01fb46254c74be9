#pragma once

// Names and fixed values that the archive blocks share with each other, with
// the child workflows of an archive's entries and with the compression,
// verdict and completed-workflow code: context keys, the engine kernel's
// reply keys, extraction result codes with their texts and ranks, result
// texts and error details. The engine-kernel vocabulary is the wire header's;
// this header only names it for the archive code. Everything here is built
// before main and read from any thread without locking.

#include "common/extension/cshrdwire.h"
#include "common/extension/ekmwire.h"
#include "core/intake/scanadmission.h"
#include "core/scansupport/compressionmanager.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::core {

// The "result" of the engine kernel's archive tasks, also written as the
// blocks' "output" code.
enum YvoEkmExtractResult : int {
    OK = ekm::extract::Ok,
    NOT_ARCHIVE = ekm::extract::NotArchive,
    CORRUPTED_ARCHIVE = ekm::extract::CorruptedArchive,
    UNSUPPORTED_ARCHIVE = ekm::extract::UnsupportedArchive,
    EXTRACT_NO_MORE_FILE = ekm::extract::NoMoreFile,
    EXTRACT_TIMEOUT = ekm::extract::Timeout,
    EXTRACT_PASSWORD = ekm::extract::Password,
    EXTRACT_PARTIALLY_EXTRACTED = ekm::extract::PartiallyExtracted,
    EXTRACT_ERROR = ekm::extract::Error,
    EXTRACT_SYMLINK_FILE = ekm::extract::SymlinkFile,
    EXTRACT_FAST_SYMLINK = ekm::extract::FastSymlink,
    EXTRACT_PERSISTENT_SYMLINK = ekm::extract::PersistentSymlink,
    EXTRACT_EXCEED_MAX_DEPTH = ekm::extract::ExceedMaxDepth,
    EXTRACT_EXCEED_MAX_NUMBER = ekm::extract::ExceedMaxNumber,
    EXTRACT_EXCEED_MAX_SIZE = ekm::extract::ExceedMaxSize,
    EXTRACT_FAILED = ekm::extract::Failed,
};

// Each code's enumerator name, as the "output_description" variables carry it.
extern const QMap<YvoEkmExtractResult, QString> EXTRACT_RESULT_TO_STRING_MAP;
// The code's text; a null string for a value that is no code.
QString convertExtractResultToString(YvoEkmExtractResult result);

// Ranks of the extraction problems an archive reports as its details; the
// smaller rank wins.
extern const QMap<YvoEkmExtractResult, int> ARCHIVE_DETAILS_VERDICT_PRIORITY_MAP;
// The rank of any value: 255 for one the map does not hold.
int archiveDetailsPriority(int result);

// Keys of the engine kernel's task replies.
inline const QString YVO_EK_KEY_DURATION = ekm::key::duration();
inline const QString YVO_EK_KEY_RESOURCE_ID = ekm::key::resourceId();
inline const QString YVO_EK_KEY_FILE_ID = ekm::key::fileId();
inline const QString YVO_EK_KEY_MD5 = ekm::key::md5();
inline const QString YVO_EK_KEY_SHA1 = ekm::key::sha1();
inline const QString YVO_EK_KEY_SHA256 = ekm::key::sha256();
inline const QString YVO_EK_KEY_SIGNATURE = ekm::key::signature();
inline const QString YVO_EK_KEY_RESULT = ekm::key::result();
inline const QString YVO_EK_KEY_ERROR_INFO = ekm::key::errorInfo();
inline const QString YVO_EK_KEY_EXTRA_INFO = ekm::key::extraInfo();
// Of the next-entry reply.
inline const QString YVO_EK_KEY_IS_DIR = ekm::key::isDir();
inline const QString YVO_EK_KEY_FILE_NAME = ekm::key::fileName();
inline const QString YVO_EK_KEY_FILE_SIZE = ekm::key::fileSize();
// Member of a failed next reply's error info; see nextErrorResult().
inline const QString ARCHIVE_ERROR_CODE_KEY = ekm::key::errCode();

// Keys that set up and track an archive (those an archive in distributed
// extraction keeps in the shared cache are the cache's wire names). The two all-levels counters and
// the child executor list are shared between an archive's context and its
// children's by QSharedPointer; a block that is done with one drops its
// reference and removes the key.
inline const QString ROOT_DATA_ID = cshrd::field::rootArchive();
inline const QString CURRENT_ARCHIVE_DEPTH = QStringLiteral("current_archive_depth");
inline const QString ALL_LEVELS_ARCHIVE_NUMBER = cshrd::field::allLevelsArchiveNumber();
inline const QString ALL_LEVELS_ARCHIVE_SIZE = cshrd::field::allLevelsArchiveSize();
inline const QString DIRECT_CHILD_EXTRACTED_FILES = cshrd::field::directChildExtractedFiles();
inline const QString DIRECT_CHILD_SANITIZED_FILES = QStringLiteral("direct_child_sanitized_files");
inline const QString DIRECT_CHILD_PARTIALLY_FILES = QStringLiteral("direct_child_partially_files");
inline const QString DIRECT_CHILD_TOMBSTONE_FILES = QStringLiteral("direct_child_tombstone_files");
inline const QString CHILD_FILES_COMPLETED = cshrd::field::childFilesCompleted();
inline const QString ARCHIVE_TOTAL_EXTRACTED_COUNT = cshrd::field::totalExtractedCount();
inline const QString EXTRACTED_WORKFLOWS = QStringLiteral("extracted_workflows");
inline const QString ARCHIVE_COMPRESS_LIST = archiveCompressListKey();
inline const QString ARCHIVE_COMPRESS_PASSWORD = QStringLiteral("compress_password");
inline const QString NOT_SUPPORT_SANITIZE_STRING = QStringLiteral("not_supported_sanitization");
// Milliseconds the engine's archive tasks took for this archive (signed
// 64-bit); the blocks that add to it always write this key.
inline const QString EXTRACTION_TIME = QStringLiteral("extraction_time");
// The option naming the archive variable that sums the milliseconds spent
// waiting for its children (signed 64-bit; -1 until measured).
inline const QString WAIT_CHILD_FILES_TIME_OPTION = QStringLiteral("wait_child_files_time");
// The longest single wait for an archive's children.
constexpr int EXTRACTED_WAIT_STEP_MS = 1000;
// The rule's scan time-out (minutes), which bounds the wait for an
// archive's members on a hub when the definition gives the wait none; the
// default rule's value where the rule holds none either.
inline const QString RULE_SCAN_TIMEOUT_VARIABLE = QStringLiteral("scan.filescan.global_scan_timeout");
constexpr double DEFAULT_RULE_SCAN_TIMEOUT_MINUTES = 10.0;
// Milliseconds since the epoch (signed 64-bit) when the wait for an
// archive's members on a hub gives up; the finalization asks the shared
// cache for the verdict again until then.
inline const QString ARCHIVE_MEMBERS_DEADLINE = QStringLiteral("_archive_members_deadline");
// Request headers whose names begin with "archivepwd" carry candidate
// passwords, percent-encoded; the intake keeps them under this prefix.
inline const QString ARCHIVE_PASSWORD_HEADER_PREFIX = QStringLiteral("rest.header.archivepwd");

// Keys of the archive's verdict.
inline const QString ARCHIVE_OVERALL_VERDICT = cshrd::field::overallVerdict();
inline const QString ARCHIVE_OVERALL_VERDICT_PRIORITY = cshrd::field::overallVerdictPriority();
inline const QString ARCHIVE_OVERALL_ALLOWED = cshrd::field::overallAllowed();
inline const QString ARCHIVE_BLOCKED_REASON = cshrd::field::archiveBlockedReason();
inline const QString EXTRACTED_BLOCKED_REASON = QStringLiteral("_blocked_reason");
inline const QString EXTRACTED_FILE_DETAILS = cshrd::field::extractedFileDetails();
inline const QString& WORST_DATA_ID_STRING = WORST_DATA_ID_VARIABLE;
inline const QString& WORST_REQUEST_ID_STRING = WORST_REQUEST_ID_VARIABLE;
inline const QString& WORST_COUNT_STRING = WORST_COUNT_VARIABLE;

// Keys of a child context, and file flags.
inline const QString PARENT_ARCHIVE_DATA_ID = cshrd::field::parentArchiveDataId();
inline const QString PARENT_ARCHIVE_FILE_ID = QStringLiteral("parent_archive_file_id");
inline const QString PARENT_ARCHIVE_COMPRESS_LIST = parentArchiveCompressListKey();
inline const QString ENCRYPT_AFTER_SANITIZE_STRING = QStringLiteral("encrypt_after_sanitize");
inline const QString IS_EXTRACT_OFFICE_STRING = QStringLiteral("extract_office");
inline const QString WHITE_LISTED = QStringLiteral("whitelisted");
inline const QString BLACK_LISTED = QStringLiteral("blacklisted");

// Keys of the entry just extracted.
inline const QString EXTRACTED_FILE_HASH_MD5 = QStringLiteral("extracted_file.md5");
inline const QString EXTRACTED_FILE_HASH_SHA1 = QStringLiteral("extracted_file.sha1");
inline const QString EXTRACTED_FILE_HASH_SHA256 = QStringLiteral("extracted_file.sha256");
inline const QString EXTRACTED_FILE_SIZE = QStringLiteral("extracted_file.file_size");
inline const QString EXTRACTED_FILE_NAME = QStringLiteral("extracted_file.file_name");
inline const QString EXTRACTED_FILE_IS_DIR = QStringLiteral("extracted_file.is_dir");
inline const QString EXTRACTED_FILE_EXTRA_INFO = QStringLiteral("extracted_file.extra_info");
// JSON error details of the last failed engine task on the archive.
inline const QString EXTRACTED_ERROR_INFO = QStringLiteral("extracted_file.error_info");

// Texts the finalising block writes for an archive's result code.
inline const QString RESULT_NOT_ARCHIVE = QStringLiteral("NOT ARCHIVE");
inline const QString RESULT_DONE = QStringLiteral("DONE");
inline const QString RESULT_MAX_NUM_REACHED = QStringLiteral("MAX_NUM_REACHED");
inline const QString RESULT_MAX_DEPTH_REACHED = QStringLiteral("MAX_DEPTH_REACHED");
inline const QString RESULT_MAX_SIZE_REACHED = QStringLiteral("MAX_SIZE_REACHED");
inline const QString RESULT_TIMEOUT_REACHED = QStringLiteral("TIMEOUT_REACHED");
inline const QString RESULT_FAILED = QStringLiteral("FAILED");
inline const QString RESULT_PASSWORD_MISSING = QStringLiteral("PASSWORD_MISSING");

// Compact error details when a task could not be sent to the engine kernel.
extern const QString DEFAULT_ERROR_JSON;
// Compact error details carrying a failed task's text unchanged, built as
// JSON so that quotes and backslashes in the text stay data.
QString CUSTOM_ENGINE_ERROR_JSON(const QString& failureText);

// The code a failed next reply (EXTRACT_ERROR) stands for, from the
// ARCHIVE_ERROR_CODE_KEY of its JSON error details: UNSUPPORTED_ARCHIVE,
// EXTRACT_EXCEED_MAX_SIZE, or EXTRACT_ERROR for any other, a missing member
// or details that are no JSON object.
YvoEkmExtractResult nextErrorResult(const QString& errorInfo);

// The archive-only keys dropped, in this order, from the copy of an
// archive's context that a child starts with.
extern const QStringList REMOVE_FROM_DATASTORE_STRINGS;

// The file-type group of office documents in an archive's "file_groups".
inline const QString OFFICE_DOCUMENT_GROUP = QStringLiteral("D");

} // namespace tesk::core
