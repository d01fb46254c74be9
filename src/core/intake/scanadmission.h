#pragma once

// What the blocks that admit a scan request share: the names of the run's
// variables they read and write, the anti-malware engine options, and the
// pending request they leave in the scan database.

#include "common/extension/cshrdwire.h"
#include "core/scandb/scanrequest.h"
#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::workflow {
class BaseWorkflowBlock;
}

namespace tesk::core {

class ScanDb;

// Variables of a scan run.
inline const QString DATA_ID_VARIABLE = QStringLiteral("data_id");
inline const QString REQUEST_ID_VARIABLE = QStringLiteral("request_id");
// Milliseconds since the epoch when the scan of the file started.
inline const QString SCAN_START_TIMESTAMP_VARIABLE = QStringLiteral("scan_start_timestamp");
inline const QString USER_ID_VARIABLE = QStringLiteral("user.id");
inline const QString RULE_NAME_VARIABLE = QStringLiteral("_workflow.rule_name");
inline const QString RULE_ID_VARIABLE = QStringLiteral("_workflow.rule_id");
inline const QString RECEIVE_DATA_TIMESTAMP_VARIABLE = QStringLiteral("file_info.receive_data_timestamp");
inline const QString UPLOAD_TIMESTAMP_VARIABLE = QStringLiteral("file_info.upload_timestamp");
// What the rule selection leaves under its output "_workflow".
inline const QString WORKFLOW_NAME_VARIABLE = QStringLiteral("_workflow.name");
inline const QString WORKFLOW_USER_AGENT_VARIABLE = QStringLiteral("_workflow.user_agent");
// The chosen workflow's option values (a map).
inline const QString WORKFLOW_OPTION_VALUES_VARIABLE = QStringLiteral("_workflow.option_values");
// The request's JSON metadata header.
inline const QString HEADER_METADATA = QStringLiteral("rest.header.metadata");
// The stored file of the run (the engine kernel's file id).
inline const QString FILE_ID_VARIABLE = QStringLiteral("file_id");
// The batch a registered file was linked to.
inline const QString BATCH_VARIABLE = QStringLiteral("batch");
// The store's error text when a request could not be registered.
inline const QString CACHEDB_ERROR_VARIABLE = QStringLiteral("cachedb.error");
// The instance that stored the request of a broker message.
inline const QString INSTANCE_ID_VARIABLE = QStringLiteral("instance_id");
// The batch of a broker message: its request id and instance.
inline const QString BATCH_REQUEST_ID_VARIABLE = QStringLiteral("batch_request_id");
inline const QString BATCH_INSTANCE_ID_VARIABLE = QStringLiteral("batch_instance_id");
// The request headers a distributed or broker-started run keeps as one map,
// and the file name of the archive at the root of a distributed extraction.
inline const QString HEADERS_VARIABLE = QStringLiteral("headers");
inline const QString ROOT_FILE_NAME_VARIABLE = QStringLiteral("root_file_name");
// Present once the download of a file fetched from a URL created its row.
inline const QString DOWNLOAD_DB_UPDATED_VARIABLE = QStringLiteral("_download_db_updated");
// The type of the archive an extracted file came straight from.
inline const QString PARENT_ARCHIVE_TYPE_VARIABLE = QStringLiteral("direct_parent_archive_file_type");
// Whether the file may pass: the file-type check may set it false, the final
// verdict decides it, and the archive's side reads it under this name.
inline const QString ALLOWED_VARIABLE = QStringLiteral("allowed");

// The running state of a file's engine results, continued by every scan
// block of the file and read by the finishing blocks.
// The overall verdict so far (integer; In Progress when absent).
inline const QString SCAN_RESULT_VARIABLE = QStringLiteral("_result.scan_result");
// The combination of every answer that was not Infected (integer).
inline const QString SCAN_RESULT_WITHOUT_INFECTED_VARIABLE = QStringLiteral("_result.scan_result_without_infected");
inline const QString FAILED_COUNT_VARIABLE = QStringLiteral("_result.failed_count");
inline const QString TOTAL_RESULT_COUNT_VARIABLE = QStringLiteral("_result.total_result_count");
inline const QString SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE =
    QStringLiteral("_result.total_suspicious_or_infected_count");
// The names of the engines that answered Infected (text list).
inline const QString ENGINE_FOUND_THREAT_VARIABLE = QStringLiteral("_result.engine_found_threat");
// The whole state: the run of another file starts without it.
inline const QStringList CARRIED_SCAN_STATE_VARIABLES{
    SCAN_RESULT_VARIABLE,        SCAN_RESULT_WITHOUT_INFECTED_VARIABLE, FAILED_COUNT_VARIABLE,
    TOTAL_RESULT_COUNT_VARIABLE, SUSPICIOUS_OR_INFECTED_COUNT_VARIABLE, ENGINE_FOUND_THREAT_VARIABLE};
// What the engine scan leaves for the finishing blocks.
inline const QString THREAT_FOUND_VARIABLE = cshrd::field::threatFound();
inline const QString THREAT_ITEMS_VARIABLE = cshrd::field::threatItems();
inline const QString THREAT_FOUND_COUNT_VARIABLE = QStringLiteral("_threat_found_count");
// "threat_items" before the last scan block raised it.
inline const QString PREVIOUS_THREAT_ITEMS_VARIABLE = QStringLiteral("_threat_items");
inline const QString RESULT_COUNT_VARIABLE = QStringLiteral("_total_result_count");
// The Infected engines' names joined by ",".
inline const QString ENGINES_FOUND_THREAT_VARIABLE = QStringLiteral("_engines_found_threat");
inline const QString THREAT_NAME_VARIABLE = QStringLiteral("_threat_name");
// The file with the most suspicious or infected answers of the run so far.
inline const QString WORST_DATA_ID_VARIABLE = cshrd::field::worstDataId();
inline const QString WORST_REQUEST_ID_VARIABLE = cshrd::field::worstRequestId();
inline const QString WORST_COUNT_VARIABLE = cshrd::field::worstCount();

// Set when sanitization skips the file's type; the final verdict reads it.
inline const QString UNSUPPORTED_FILE_TYPE_DS_VARIABLE = QStringLiteral("UNSUPPORTED_FILE_TYPE_DS");

// Options several scan blocks share.
// The batch of the file (a reference).
inline const QString BATCH_ID_OPTION = QStringLiteral("batch_id");
// The webhook of the file's result and of its sanitized output.
inline const QString CALLBACK_URL_OPTION = QStringLiteral("callback_url");
inline const QString SANITIZED_URL_OPTION = QStringLiteral("sanitized_url");
// The URL a file was fetched from; empty for an upload.
inline const QString DOWNLOAD_URL_OPTION = QStringLiteral("download_url");
// An extracted file another node handed over.
inline const QString IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION = QStringLiteral("is_distribute_extracted_request");
// The workflow option value that switches custom allowed verdicts on, and
// the key template ("%1" for the verdict's number) of the values that allow
// each verdict.
inline const QString USE_CUSTOM_ALLOWED_RESULTS_OPTION = QStringLiteral("useCustomAllowedResults");
inline const QString ALLOWED_RESULTS_OPTION = QStringLiteral("allowedResults");

// The option of the blocks that handle encrypted documents.
inline const QString ENCRYPTED_DOCUMENTS_OPTION = QStringLiteral("encrypted_documents");

// The options that ask for a least number of active anti-malware engines,
// some of which may not count.
inline const QString CHECK_AV_ENGINE_OPTION = QStringLiteral("check_av_engine");
inline const QString AV_ENGINE_NUMBER_OPTION = QStringLiteral("av_engine_number");
inline const QString EXCLUDED_ENGINES_OPTION = QStringLiteral("excluded_engines");

// Declares the three as optional context references: a bool, a number and a
// list, in that order.
void declareAvEngineOptions(workflow::BaseWorkflowBlock& block);

// The capacity of a scan queue: "max_queue_per_agent" of
// "/admin/config/scan" as an integer, 0 when absent. Throws
// tesk::RestException 503 naming the database when the settings could not
// be read because it is out of reach. Any thread.
int maxQueuePerAgent(rest::ConfigDb& configDb);

// A new request with the defaults, the data id, and the caller
// (USER_ID_VARIABLE) and the rule (RULE_NAME_VARIABLE, RULE_ID_VARIABLE) of
// the run's variables, absent ones as empty or 0; received and started at
// now (milliseconds since the epoch).
ScanRequest pendingScanRequest(const workflow::WorkflowVariables& variables, const QString& dataId, qint64 now);

// Hands the request to the scan database, which caches a copy as pending;
// throws tesk::Exception "Could not allocate data id" (code 0) when it
// refuses. Any thread.
void addPendingScanRequest(ScanDb& scanDb, const ScanRequest& request);

} // namespace tesk::core
