#pragma once

#include "common/extension/messagekeys.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// What the core and the shared-cache module exchange: message ids, result
// codes and the keys of settings, inputs and answers. Both sides include this
// header; nothing else spells them.
//
// Every value comes back as text: an integer as its decimal text, a boolean
// as "true" or "false"; a missing hash field reads as an empty text.
namespace tesk::cshrd {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("cshrd"); }

} // namespace tesk::cshrd

// Method ids ("mid"); the inputs each takes are listed beside it.
namespace tesk::cshrd::mid {

// No input: "connected" (bool) whether the server answers a command on a
// connection logged in with the set-up's password, else "error" why not.
// Answered with rc 0 either way.
constexpr int ConnectionState = 1001;

// "key", "fields" (list): "results" the list of the fields' values in the
// order asked.
constexpr int GetFields = 1010;
// "key", "value" (map of field to scalar): writes the given fields only;
// the record never expires on its own.
constexpr int SetFields = 1011;
// "keys" (list): "results" the number of keys removed.
constexpr int DeleteKeys = 1012;
// "key", "timeout" (seconds): the key's time to live; 0 deletes the key.
constexpr int ExpireKey = 1013;
// "key": "results" a map of every field, empty for a missing key.
constexpr int GetAllFields = 1014;
// "key", "fields" (list).
constexpr int DeleteFields = 1015;
// "key", "field", "increment" (64-bit): "results" the new value; a missing
// field counts as 0.
constexpr int IncrementField = 1016;
// "key", "members" (list).
constexpr int AddMembers = 1017;
// "key": "results" the list of the set's members.
constexpr int GetMembers = 1018;
// "key", "members" (list).
constexpr int RemoveMembers = 1019;
// "key", "value" (text), "timeout" (seconds): a text with a time to live;
// 0 deletes the key.
constexpr int SetText = 1020;
// "key": "results" the stored text (empty when absent) and "exited" whether
// there was one.
constexpr int GetText = 1021;

// The cache's server-side scripts: "keys" (list of texts) and "args" (list
// of scalars), each script reading and changing its fields in one step
// inside the server. "results" is the script's answer (an integer as its
// decimal text). The fields each script keeps are those of field below.
//
// [root archive]; files to add, bytes to add, largest number of files,
// largest total size, then the two answers: the fifth argument when the
// file limit is exceeded, else the sixth when the size limit is, else 0.
constexpr int CheckArchiveLimits = 2010;
// [root archive, parent archive]; size (unsigned 64-bit), directory flag.
constexpr int AddExtractedFile = 2011;
// [extracted file]; the file's twelve values: folds the finished file into
// its parent archive. 0 when the file has no parent, else 1.
constexpr int FoldExtractedFile = 2012;
// [archive]; no arguments: 1 when every direct child has completed, else 0.
constexpr int ChildrenCompleted = 2013;
// [archive]; extraction-result code, its priority: keeps the code of the
// smallest priority seen.
constexpr int KeepExtractionDetails = 2014;
// ["batch_cache:<id>"]; no "args": script::LinkedToBatch, or 0 for a batch
// that is missing or closed.
constexpr int LinkToBatch = 2015;
// ["batch_cache:<id>"]; verdict, its priority, blocked flag: the files still
// pending, or -1 for a missing batch.
constexpr int FileDoneInBatch = 2016;


} // namespace tesk::cshrd::mid

// Result codes ("rc"). Zero is success; every failure is negative and
// "error" names the method and the reason.
namespace tesk::cshrd::rc {

constexpr qint16 Ok = 0;
// The server refused the command, or could not be reached or authenticated to.
constexpr qint16 Failed = -1;
// An input is missing or of the wrong type; "error" names its key.
constexpr qint16 InvalidInput = -2;
constexpr qint16 UnknownMethod = -3;
// The module is not set up, or its set-up is being torn down.
constexpr qint16 NotRunning = -4;
// A set-up map the module cannot use; "error" names the setting.
constexpr qint16 InvalidSetting = -5;
// yvo_book and yvo_unbook: the module has no events.
constexpr qint16 NoEvents = -6;

} // namespace tesk::cshrd::rc

// Keys of messages, inputs and answers.
namespace tesk::cshrd::key {

using tesk::Extension::key::error;
using tesk::Extension::key::input;
using tesk::Extension::key::mid;
using tesk::Extension::key::module;
using tesk::Extension::key::output;
using tesk::Extension::key::rc;

inline QString key() { return QStringLiteral("key"); }
inline QString keys() { return QStringLiteral("keys"); }
// Of a script call: its arguments, in order.
inline QString args() { return QStringLiteral("args"); }
inline QString fields() { return QStringLiteral("fields"); }
inline QString field() { return QStringLiteral("field"); }
inline QString value() { return QStringLiteral("value"); }
inline QString increment() { return QStringLiteral("increment"); }
inline QString members() { return QStringLiteral("members"); }
inline QString timeout() { return QStringLiteral("timeout"); }
// In "output".
inline QString results() { return QStringLiteral("results"); }
// In "output" of GetText: the callers read this spelling, so it stays.
inline QString exited() { return QStringLiteral("exited"); }
// In "output" of ConnectionState.
inline QString connected() { return QStringLiteral("connected"); }

} // namespace tesk::cshrd::key

// Keys of the module's set-up map (the core's "cache" settings).
namespace tesk::cshrd::setting {

inline QString host() { return QStringLiteral("host"); }
inline QString port() { return QStringLiteral("port"); }
// Empty: the module does not authenticate.
inline QString password() { return QStringLiteral("password"); }

} // namespace tesk::cshrd::setting

// Fields of the hashes the scripts keep. The core's archive and batch code
// names them through its own headers, which take them from here.
namespace tesk::cshrd::field {

// An archive in distributed extraction, under its data id.
inline QString rootArchive() { return QStringLiteral("archive"); }
inline QString allLevelsArchiveNumber() { return QStringLiteral("all_levels_archive_number"); }
inline QString allLevelsArchiveSize() { return QStringLiteral("all_levels_archive_size"); }
inline QString overallVerdict() { return QStringLiteral("_overall_verdict"); }
inline QString overallVerdictPriority() { return QStringLiteral("_overall_verdict_priority"); }
inline QString overallAllowed() { return QStringLiteral("_overall_allowed"); }
inline QString totalExtractedCount() { return QStringLiteral("_total_extracted_count"); }
inline QString directChildExtractedFiles() { return QStringLiteral("direct_child_extracted_files"); }
inline QString childFilesCompleted() { return QStringLiteral("child_files_completed"); }
inline QString extractedFileDetails() { return QStringLiteral("_extracted_file_details"); }
// The module's own: the priority of the code in "_extracted_file_details".
inline QString extractedFileDetailsPriority() { return QStringLiteral("_extracted_file_details_priority"); }
inline QString worstDataId() { return QStringLiteral("worst_data_id"); }
inline QString worstRequestId() { return QStringLiteral("worst_request_id"); }
inline QString worstCount() { return QStringLiteral("worst_total_suspicious_or_infected_count"); }
inline QString archiveBlockedReason() { return QStringLiteral("archive_blocked_reason"); }
inline QString threatFound() { return QStringLiteral("threat_found"); }
inline QString threatItems() { return QStringLiteral("threat_items"); }
inline QString sanitizeFailed() { return QStringLiteral("sanitize_failed"); }
inline QString preventDataLeakFailed() { return QStringLiteral("prevent_data_leak_failed"); }

// An extracted file's record, under its data id.
inline QString parentArchiveDataId() { return QStringLiteral("parent_archive_data_id"); }
// JSON object text; its member requestId() is the file's request id.
inline QString requestStatic() { return QStringLiteral("static"); }
inline QString requestId() { return QStringLiteral("request_id"); }

// A shared batch, under batchKeyPrefix() and the batch id; the hub writes
// every field when it opens and closes the batch, the scripts then change
// them. "open": "0" once closed; "blocked": "1" or "0".
inline QString batchKeyPrefix() { return QStringLiteral("batch_cache:"); }
inline QString batchOpen() { return QStringLiteral("open"); }
inline QString batchPending() { return QStringLiteral("pending"); }
inline QString batchHasFiles() { return QStringLiteral("has_files"); }
inline QString batchVerdict() { return QStringLiteral("verdict"); }
inline QString batchPriority() { return QStringLiteral("priority"); }
inline QString batchBlocked() { return QStringLiteral("blocked"); }

} // namespace tesk::cshrd::field

// Fixed answers of the scripts.
namespace tesk::cshrd::script {

// The link script's answer for a file linked to an open batch; the same
// value as the in-process batch table's.
constexpr int LinkedToBatch = 2;
// The priority a missing "_overall_verdict_priority" or batch "priority"
// counts as: that of the in-progress verdict.
constexpr int UnknownPriority = 255;

} // namespace tesk::cshrd::script
