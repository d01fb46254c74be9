#pragma once

#include "common/foundation/util/verdict.h"
#include "core/scandb/scanrequest.h"
#include "core/scandb/scanresult.h"
#include "rest/visibility.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk {
class ServiceRegistry;
namespace rest {
class Rule;
}
}

namespace tesk::core {

class ScanDb;
struct CacheStamp;
struct SanitizedFile;

// How a result query names its file.
enum class ScanLookUpType : int {
    Invalid = 0,
    Hash = 1,
    DataId = 2,
};

// The name of each look-up type, as result queries give it.
inline const QMap<ScanLookUpType, QString> TYPE_TO_STRING = {
    {ScanLookUpType::Invalid, QStringLiteral("Invalid")},
    {ScanLookUpType::Hash, QStringLiteral("Hash")},
    {ScanLookUpType::DataId, QStringLiteral("DataId")},
};

// The type whose name is exactly the text (letter case counts); Invalid
// for any other text.
ScanLookUpType stringToType(const QString& name);

// The time members of the processing details that the detail sections of a
// scan-result document leave out: they are listed under the processing time.
inline const QStringList DETAILS_EXCLUDE_TIME_KEYS = {
    QStringLiteral("cdr_time"),        QStringLiteral("dlp_time"),        QStringLiteral("filetype_time"),
    QStringLiteral("vul_time"),        QStringLiteral("yara_time"),       QStringLiteral("extraction_time"),
    QStringLiteral("wait_child_files_time"),
};
// What the extraction section of a document with its page of children
// leaves out.
inline const QStringList EXTRACTION_DETAILS_EXCLUDE_KEYS = {
    QStringLiteral("description"),
    QStringLiteral("extraction_time"),
    QStringLiteral("wait_child_files_time"),
};

// The texts of "outdated_data": what changed since the file was processed.
inline const QString OUTDATED_SANITIZATION = QStringLiteral("sanitization");
inline const QString OUTDATED_CONFIG = QStringLiteral("configuration");
inline const QString OUTDATED_ENGINEDEF = QStringLiteral("enginedefinitions");

// Members of a scan-result document that its builders, its filter and the
// readers of documents share.
namespace resultkey {
inline const QString DATA_ID = QStringLiteral("data_id");
inline const QString BATCH_ID = QStringLiteral("batch_id");
inline const QString PARENT_DATA_ID = QStringLiteral("parent_data_id");
inline const QString PARENT_PATH = QStringLiteral("parent_path");
inline const QString FILE_INFO = QStringLiteral("file_info");
inline const QString PROCESS_INFO = QStringLiteral("process_info");
inline const QString SCAN_RESULTS = QStringLiteral("scan_results");
inline const QString SCAN_DETAILS = QStringLiteral("scan_details");
inline const QString ENGINE_STAT = QStringLiteral("engine_stat");
inline const QString EXTRACTED_FILES = QStringLiteral("extracted_files");
inline const QString BATCH_FILES = QStringLiteral("batch_files");
inline const QString EXTRACTION_INFO = QStringLiteral("extraction_info");
inline const QString METADATA = QStringLiteral("metadata");
inline const QString DOWNLOAD_INFO = QStringLiteral("download_info");
inline const QString DISPLAY_NAME = QStringLiteral("display_name");
inline const QString PROGRESS_PERCENTAGE = QStringLiteral("progress_percentage");
inline const QString SCAN_ALL_RESULT_I = QStringLiteral("scan_all_result_i");
inline const QString SCAN_ALL_RESULT_A = QStringLiteral("scan_all_result_a");
inline const QString FILES_EXTRACTED_COUNT = QStringLiteral("files_extracted_count");
inline const QString SHA256 = QStringLiteral("sha256");
inline const QString START_TIME = QStringLiteral("start_time");
// Of "process_info": the rule the file ran under.
inline const QString PROFILE = QStringLiteral("profile");
// Of an engine's member of "scan_details" (and "def_time" of an engine
// record of "engine_stat").
inline const QString DEF_TIME = QStringLiteral("def_time");
inline const QString LOCATION = QStringLiteral("location");
inline const QString SCAN_TIME = QStringLiteral("scan_time");
inline const QString SCAN_RESULT_I = QStringLiteral("scan_result_i");
inline const QString THREAT_FOUND = QStringLiteral("threat_found");
} // namespace resultkey

// The scan-result side of a file's processing: the scan-result document of
// a request (a file, a batch or an extracted child) with one page of its
// children, and its cut to a caller's visibility.
//
// The static operations keep no state and may be called from any thread at
// once; they only read, and report nothing: a missing request gives the
// "Not Found" document or an empty map, unreadable stored details give empty
// maps, a failed query its empty answer (the scan database logs it). The
// services come from the context's registry (ScanDb, SanitizedStorage,
// CoreStatusManager, and ConfigDb for the user and rule features); one that
// is missing answers nothing. A request passed in stays the caller's.
//
// As the block "StoreScanStatus" it answers a result query after the visibility
// block: the document of the file "input" names ("type" "DataId" or "Hash"; a
// hash lookup within TIME_LIMITER_VARIABLE under the rule named "rule"), or the
// one that block left under CACHED_SCAN_REQUEST_VARIABLE (taken out of the
// context), else the quarantine record's stored result, cut to "level" and
// written under "output" with "permission" true; {input: "Not Found"} when
// nothing has the file. The caller (the session cookie's user, else
// "session_id"'s, a session id or an API key) sees a result of its own only
// with the "fetch" right, and another user's (or nobody's) only with the
// "fetch" scope "anyone" (callerMayFetch()); a refusal writes "permission"
// false alone. A caller or an item the database could not give while it was out
// of reach is tesk::RestException 503 naming it, never a stranger or "Not
// Found". A hash lookup logs DEBUG 2884, or 2885 when nothing was found. Fails
// (false, nothing written) when a service it needs is missing; a page option
// that is no whole number of its range is RestException 400. Run's thread.
class StoreScanStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreScanStatusBlock(workflow::WorkflowContext& context);
    ~StoreScanStatusBlock() override;
    static QString blockName() { return QStringLiteral("StoreScanStatus"); }
    bool run() override;

    // The verdict that stands when two are combined: `candidate` only when
    // it ranks strictly higher than `current`, so ties keep `current`.
    static Verdict consolidateResult(const Verdict& current, const Verdict& candidate);

    // The request a result query names: by data id (time limit and rule
    // ignored), or by a hash (hexadecimal in either letter case) whose
    // length (32, 40, 64) chooses MD5, SHA-1 or SHA-256, handed on with the
    // time limit and the rule id (-1 any rule).
    // Null for the type Invalid, a hash with rule id 0 or of another length,
    // a null scan database and whatever the database does not find.
    static std::unique_ptr<ScanRequest> getScanRequest(ScanDb* scanDb, const QString& key, ScanLookUpType type,
                                                       quint64 timeLimit, qint32 ruleId);

    // Progress in percent from 5 to 95: 5 to 55 while an archive is being
    // extracted, 55 to 95 as engine results come in; 0 for null.
    static int countProgressValue(const ScanRequest* request, const QList<ScanResult>& results);

    // The sections of the document. Each gives an empty map for null.
    // "file_info".
    static QVariantMap prepareFileInfo(const ScanRequest* request);
    // "scan_results" without the engine members and the progress; with
    // blocklistWording the verdict names use the alternative wording.
    static QVariantMap prepareGlobalScanResults(const ScanRequest* request, Verdict verdict, bool blocklistWording);
    // The six members of "process_info" that a child's map carries.
    static QVariantMap prepareProcessInfoBase(Verdict verdict, const int& progress, const ScanRequest* request);
    static QVariantMap prepareProcessInfoForExtractedFiles(Verdict verdict, const int& progress,
                                                           const ScanRequest* request);
    // The whole "process_info"; localScanTime -1 when no engine of this core
    // scanned the file. A caller that has read the request's file-type
    // details or its rule already passes them, so that they are read once;
    // null: read here.
    static QVariantMap prepareProcessInfo(const workflow::WorkflowContext& context, Verdict verdict,
                                          const int& progress, qint64 localScanTime, const ScanRequest* request,
                                          const SanitizedFile& sanitized, const QList<ScanResult>& results,
                                          bool withOutdated, const QVariantMap* fileTypeDetails = nullptr,
                                          const rest::Rule* rule = nullptr);
    // What changed since the file was processed, in the order sanitized
    // output, engine definitions, configuration; empty for null. rule: the
    // request's rule when the caller holds it, else null.
    static QStringList getOutdatedData(const workflow::WorkflowContext& context, const ScanRequest* request,
                                       const QList<ScanResult>& results, const rest::Rule* rule = nullptr);

    // The document of one request; {key: "Not Found"} for null. With
    // completeProcess "process_info" shows the processing as complete; with
    // selfOnly the parent members are left out. rule: the request's rule
    // when the caller holds it, else null.
    static QVariantMap createMap(const QString& key, const ScanRequest* request,
                                 const workflow::WorkflowContext& context, bool completeProcess, bool selfOnly,
                                 const rest::Rule* rule = nullptr);
    // Replaces output with the document of the request and one page of its
    // extracted (or, for a batch, batched) children; without the children
    // when selfOnly; without "metadata" for a hash look-up.
    static void createMapWithExtracted(const QString& key, ScanLookUpType type, const ScanRequest* request,
                                       const workflow::WorkflowContext& context, QVariantMap& output,
                                       quint64 firstIndex, quint64 pageSize, bool selfOnly,
                                       const rest::Rule* rule = nullptr);
    // createMapWithExtracted() of a request copied from the scan database's
    // cache (stamp from ScanDb::queryScanRequest()): the document (not a
    // batch's; a finished file's once every child on its page is finished,
    // one in progress while it shows no child and none is linked) is kept
    // with its cache entry for the same key, look-up type, page and size
    // estimate, and served again while the entry is unchanged, no rows left
    // the stored history, and the owner's name, what is outdated and the
    // sanitized output read as they would be built now; any change builds
    // it afresh. Thread-safe as the rest.
    static void keptMapWithExtracted(const QString& key, ScanLookUpType type, const ScanRequest* request,
                                     const CacheStamp& stamp, const workflow::WorkflowContext& context,
                                     QVariantMap& output, quint64 firstIndex, quint64 pageSize, bool selfOnly,
                                     const rest::Rule* rule = nullptr);
    // The short map of one child on such a page; empty for null.
    static QVariantMap createDetailMap(const ScanRequest* request, ServiceRegistry* registry);

    // Writes the part of the document that the level lets a caller see into
    // out: nothing at VISIBILITY_NONE or below, the whole document from
    // VISIBILITY_FULL on and for a batch at any visible level, a cut in
    // between (kept beside what out holds). id serves the log lines only.
    static void filterMap(const QString& id, const QVariantMap& document, rest::Visibility level,
                          QVariantMap* out);
};

} // namespace tesk::core
