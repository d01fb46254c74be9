#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// What the core and the engine-kernel module exchange: message ids, result
// codes and the keys of messages, answers, events and log lines. Both sides
// include this header; nothing else spells them.
namespace tesk::ekm {

// The module's name, as messages address it ("module").
inline QString moduleName() { return QStringLiteral("ekm"); }

} // namespace tesk::ekm

// Synchronous commands ("mid", answered by invoke).
namespace tesk::ekm::mid {

constexpr quint16 CreateResource = 1001;
constexpr quint16 AppendResource = 1002;
constexpr quint16 CloseResource = 1003;
// Destroys a resource or a stored file, whichever key the input carries.
constexpr quint16 DestroyResource = 1004;
constexpr quint16 AddLocalResource = 1005;
constexpr quint16 GetResourceInfo = 1006;
constexpr quint16 GetResourceChunk = 1007;
constexpr quint16 MarkResourceUsage = 1008;
constexpr quint16 GetResourcePath = 1009;
constexpr quint16 HashFile = 1101;
constexpr quint16 StopHashFile = 1102;
constexpr quint16 InstallEngine = 1201;
constexpr quint16 InstallDatabase = 1202;
constexpr quint16 InstallCustom = 1203;
constexpr quint16 TestEngine = 1204;
constexpr quint16 LoadEngine = 1205;
constexpr quint16 RemoveEngine = 1206;
constexpr quint16 EngineStatus = 1207;
constexpr quint16 ScanReference = 1208;
constexpr quint16 ReloadEngine = 1209;
constexpr quint16 UpdateEngine = 1210;
constexpr quint16 CheckEngineDependency = 1212;
constexpr quint16 HandleEngineAssets = 1213;

} // namespace tesk::ekm::mid

// Booked ids ("event"): requests answered once each, and subscriptions.
namespace tesk::ekm::event {

constexpr quint16 DetectFileType = 2011;
constexpr quint16 ScanFile = 2021;
constexpr quint16 SanitizeFile = 2031;
constexpr quint16 PreventDataLeak = 2041;
constexpr quint16 ApplyYaraRule = 2051;
constexpr quint16 CloudResult = 2061;
constexpr quint16 DetermineVulnerability = 2071;
// Archive extraction; "type" says which step.
constexpr quint16 Archive = 2081;
// Archive compression; "type" is "compress".
constexpr quint16 Compress = 2091;
constexpr quint16 ExternalScan = 2211;
constexpr quint16 ExternalAction = 2212;

// Subscriptions: delivered any number of times until the module goes.
constexpr quint16 EngineStatusChanged = 1221;
constexpr quint16 EngineRestartFailed = 1222;
constexpr quint16 LogChannel = 2301;

} // namespace tesk::ekm::event

// Result codes ("rc"). Negative is a failure; the rest are the module's.
namespace tesk::ekm::rc {

constexpr qint16 Ok = 0;
// In a request answer: the end of a batch, handed to no one. In a log
// message: no line to write.
constexpr qint16 Done = 1;
// Any failure that has no code of its own; "error" says which. Also the
// answer to a request that ran out of time or was cut short by teardown.
constexpr qint16 Failed = -1;
// A command or booking the module cannot take: a missing or unknown id, an
// unknown engine, a bad argument.
constexpr qint16 BadRequest = -2;
// A command this kernel does not carry out: it has no custom engines and no
// cloud-lookup engine.
constexpr qint16 Unsupported = -3;
// The module is not set up, or is being torn down.
constexpr qint16 NotRunning = -4;
// A resource could not be written because its disk is full (or the
// account's quota used up); what was written stays until it is destroyed.
constexpr qint16 NoSpace = -6;
// A definition-database package the engine refuses (1202): the core drops it.
constexpr qint16 DatabaseDamaged = -305;
// An engine package whose engine this kernel cannot run (1201): the core
// drops it.
constexpr qint16 EngineNotSupported = -404;
// An engine package whose archive cannot be read (1201): the core drops it.
constexpr qint16 PackageDamaged = -405;

} // namespace tesk::ekm::rc

// Values of "task_type" in cloud requests (2061).
namespace tesk::ekm::cloudtask {

// Sends the stored file "file_id" to the analysis service.
constexpr int Submit = 0;
// Asks the service about the analysis "id".
constexpr int Status = 1;

} // namespace tesk::ekm::cloudtask

// The "engine_type" of a status map for engines the core tells apart by it.
namespace tesk::ekm::enginetype {

constexpr int Yara = 8;
constexpr int Cloud = 10;

} // namespace tesk::ekm::enginetype

// The "result" of a scan-preference conversion (1208).
namespace tesk::ekm::prefresult {

constexpr int Success = 0;
constexpr int Failed = 1;
constexpr int Unchanged = 2;
constexpr int Mismatch = 3;

} // namespace tesk::ekm::prefresult

// Values of "type" in archive requests.
namespace tesk::ekm::archive {

inline QString open() { return QStringLiteral("open"); }
inline QString password() { return QStringLiteral("password"); }
inline QString next() { return QStringLiteral("next"); }
inline QString stop() { return QStringLiteral("stop"); }
inline QString compress() { return QStringLiteral("compress"); }

} // namespace tesk::ekm::archive

// The "result" of archive and compression answers.
namespace tesk::ekm::extract {

constexpr int Ok = 0;
constexpr int NotArchive = 1;
constexpr int CorruptedArchive = 2;
// A format or an encryption the archive engine cannot read.
constexpr int UnsupportedArchive = 3;
constexpr int NoMoreFile = 4;
constexpr int Timeout = 5;
// No password fits.
constexpr int Password = 6;
constexpr int PartiallyExtracted = 7;
constexpr int Error = 8;
constexpr int SymlinkFile = 9;
constexpr int FastSymlink = 10;
constexpr int PersistentSymlink = 11;
constexpr int ExceedMaxDepth = 12;
constexpr int ExceedMaxNumber = 13;
constexpr int ExceedMaxSize = 14;
constexpr int Failed = 15;

} // namespace tesk::ekm::extract

// Values of "err_code" in the "error_info" of a failed next answer.
namespace tesk::ekm::errcode {

// The entry is in a format or an encryption the engine cannot read.
constexpr int UnsupportedArchive = 319;
// The entry would exceed the engine's size limit.
constexpr int ExceedMaxSize = 322;

} // namespace tesk::ekm::errcode

// Keys of the messages, answers, events and log lines.
namespace tesk::ekm::key {

// Envelope.
inline QString module() { return QStringLiteral("module"); }
inline QString mid() { return QStringLiteral("mid"); }
inline QString event() { return QStringLiteral("event"); }
inline QString input() { return QStringLiteral("input"); }
inline QString output() { return QStringLiteral("output"); }
inline QString rc() { return QStringLiteral("rc"); }
inline QString error() { return QStringLiteral("error"); }
// Added by the core to an output map it hands on after a failure.
inline QString errorRc() { return QStringLiteral("error_rc"); }

// Resources and stored files.
inline QString resourceId() { return QStringLiteral("resource_id"); }
inline QString fileId() { return QStringLiteral("file_id"); }
inline QString fileSize() { return QStringLiteral("file_size"); }
inline QString filePath() { return QStringLiteral("file_path"); }
inline QString isSkipHash() { return QStringLiteral("is_skip_hash"); }
inline QString isDownloadFile() { return QStringLiteral("is_download_file"); }
inline QString chunk() { return QStringLiteral("chunk"); }
inline QString chunkSize() { return QStringLiteral("chunk_size"); }
inline QString chunkIndex() { return QStringLiteral("chunk_index"); }
inline QString chunkNumber() { return QStringLiteral("chunk_number"); }
inline QString data() { return QStringLiteral("data"); }
inline QString resourcePath() { return QStringLiteral("resource_path"); }
inline QString timeout() { return QStringLiteral("timeout"); }
inline QString md5() { return QStringLiteral("md5"); }
inline QString sha1() { return QStringLiteral("sha1"); }
inline QString sha256() { return QStringLiteral("sha256"); }

// Engines and definition databases.
inline QString engineId() { return QStringLiteral("engine_id"); }
inline QString targetVersion() { return QStringLiteral("target_version"); }
inline QString archivePath() { return QStringLiteral("archive_path"); }
inline QString descriptorPath() { return QStringLiteral("descriptor_path"); }
inline QString isCustomEngine() { return QStringLiteral("is_custom_engine"); }
inline QString isGenerated() { return QStringLiteral("is_generated"); }
inline QString engineConfig() { return QStringLiteral("engine_config"); }
inline QString state() { return QStringLiteral("state"); }
inline QString force() { return QStringLiteral("force"); }
inline QString prefIn() { return QStringLiteral("pref_in"); }
inline QString prefSchemaVersion() { return QStringLiteral("pref_schema_version"); }
inline QString prefOut() { return QStringLiteral("pref_out"); }
// Answers of 1204, 1205 and 1209: the engine's configuration document and
// its configuration schema, JSON texts.
inline QString config() { return QStringLiteral("config"); }
inline QString schema() { return QStringLiteral("schema"); }

// Requests and their answers.
inline QString handlerId() { return QStringLiteral("handler_id"); }
inline QString type() { return QStringLiteral("type"); }
inline QString result() { return QStringLiteral("result"); }
inline QString extension() { return QStringLiteral("extension"); }
inline QString metadata() { return QStringLiteral("metadata"); }
inline QString signature() { return QStringLiteral("signature"); }
inline QString fileType() { return QStringLiteral("file_type"); }
inline QString convertTo() { return QStringLiteral("convert_to"); }
inline QString fromToParameter() { return QStringLiteral("from_to_parameter"); }
inline QString preferenceHash() { return QStringLiteral("preference_hash"); }
inline QString preference() { return QStringLiteral("preference"); }
inline QString ruleId() { return QStringLiteral("rule_id"); }
inline QString taskType() { return QStringLiteral("task_type"); }
inline QString params() { return QStringLiteral("params"); }
inline QString id() { return QStringLiteral("id"); }
inline QString severityThreshold() { return QStringLiteral("severity_threshold"); }
inline QString maxSize() { return QStringLiteral("max_size"); }
// Optional in a scan request: the rule's limits on what the signature engine
// unpacks itself (nesting level below the file, member count, member bytes,
// and the milliseconds after the scan's start past which no member is).
inline QString maxDepth() { return QStringLiteral("max_depth"); }
inline QString maxFiles() { return QStringLiteral("max_files"); }
inline QString maxTime() { return QStringLiteral("max_time"); }
inline QString passwords() { return QStringLiteral("passwords"); }
inline QString password() { return QStringLiteral("password"); }
inline QString name() { return QStringLiteral("name"); }
inline QString fileList() { return QStringLiteral("file_list"); }
inline QString format() { return QStringLiteral("format"); }
inline QString command() { return QStringLiteral("command"); }
inline QString cmdInput() { return QStringLiteral("cmd_input"); }

// File-type answers (2011) and external program answers (2211, 2212).
inline QString description() { return QStringLiteral("description"); }
inline QString duration() { return QStringLiteral("duration"); }
inline QString returnValue() { return QStringLiteral("return_value"); }
// Members of the detection result, the JSON object of a file-type answer's
// "description": "type" (a MIME type), "description" (the detector's text)
// and these. Some engines nest them in an object under "file_info".
inline QString typeId() { return QStringLiteral("typeID"); }
inline QString groupId() { return QStringLiteral("groupID"); }
inline QString groupIds() { return QStringLiteral("groupIDs"); }
// Comma-separated, lower case.
inline QString extensions() { return QStringLiteral("extensions"); }
inline QString encrypted() { return QStringLiteral("encrypted"); }
inline QString typeIds() { return QStringLiteral("type_ids"); }
inline QString fileInfo() { return QStringLiteral("file_info"); }

// Scan answers (2021).
inline QString scanResult() { return QStringLiteral("scan_result"); }
// {"engine_id", "name", "version", "db_version", "db_timestamp"}.
inline QString engineProperties() { return QStringLiteral("engine_properties"); }
inline QString version() { return QStringLiteral("version"); }
inline QString dbVersion() { return QStringLiteral("db_version"); }
inline QString dbTimestamp() { return QStringLiteral("db_timestamp"); }

// Archive (2081) and compression (2091) answers; "file_size", "resource_id",
// "password", "signature" and "duration" as above.
inline QString errorInfo() { return QStringLiteral("error_info"); }
inline QString extraInfo() { return QStringLiteral("extra_info"); }
inline QString fileName() { return QStringLiteral("file_name"); }
inline QString isDir() { return QStringLiteral("is_dir"); }
inline QString extractedFiles() { return QStringLiteral("extracted_files"); }
inline QString extractedSize() { return QStringLiteral("extracted_size"); }
// Members of the JSON object of "extra_info" for a symbolic or a hard link.
inline QString symlink() { return QStringLiteral("symlink"); }
inline QString hardlink() { return QStringLiteral("hardlink"); }
inline QString target() { return QStringLiteral("target"); }
// Members of the JSON object of "error_info".
inline QString errCategory() { return QStringLiteral("err_category"); }
inline QString errDetails() { return QStringLiteral("err_details"); }
// Integer member of "error_info" that other kernels add to a failed next
// answer (result 8); ours never sends it. Its values in errcode below.
inline QString errCode() { return QStringLiteral("err_code"); }

// Vulnerability answers (2071): "result" (the engine's result document as
// JSON text), "duration" and this. Our module has no vulnerability engine and
// sends none of them; scripted test engines do. YARA answers (2051) carry it
// too: false when the scan was cut short by its time-out.
inline QString scanComplete() { return QStringLiteral("scan_complete"); }
// Members of the result document's "result" object: the product found, or
// else the file itself, each an object holding "has_vulnerability".
inline QString detectedProduct() { return QStringLiteral("detected_product"); }
inline QString rawFile() { return QStringLiteral("raw_file"); }
inline QString hasVulnerability() { return QStringLiteral("has_vulnerability"); }

// DLP answers (2041): "description" (the findings as a JSON object text),
// "result" (the DLP verdict), "duration", "scan_complete", "resource_id" of
// an output file the engine wrote, "file_id", and this. Our module has no
// DLP engine and sends none of them; scripted test engines do.
inline QString resultTemplateHash() { return QStringLiteral("result_template_hash"); }
// Members of the findings: "hits" maps each category to an object whose
// "hits" lists the findings, each with a "certainty" text ("Very Low" to
// "Very High") and an integer "severity". YARA answers (2051): "description"
// is a JSON object whose "hits" has one member per matching rule, holding its
// "tags" and "meta"; "result" 21 with hits, 0 without, 3 when the scan failed.
inline QString hits() { return QStringLiteral("hits"); }
inline QString certainty() { return QStringLiteral("certainty"); }
inline QString severity() { return QStringLiteral("severity"); }
// The findings' "errors" object; its "scan" text tells why the scan failed.
inline QString errors() { return QStringLiteral("errors"); }
inline QString scan() { return QStringLiteral("scan"); }

// Sanitization answers (2031): these, "file_size", "duration",
// "scan_complete", "resource_id" of the produced file,
// "result_template_hash", and "file_id" of a file to drop when the request
// was cancelled. Our module has no sanitization engine and sends none of
// them; scripted test engines do.
// The outcome: 0 sanitized, 5 timed out, 14 skipped, anything else failed.
inline QString sanitized() { return QStringLiteral("sanitized"); }
inline QString convertedFilename() { return QStringLiteral("converted_filename"); }
// The engine's details of its work, a JSON object text.
inline QString processDetails() { return QStringLiteral("process_details"); }

// Cloud answers (2061): "engine_id" and "result", the analysis service's
// JSON answer as text, which holds these members.
inline QString dataId() { return QStringLiteral("data_id"); }
inline QString processInfo() { return QStringLiteral("process_info"); }
// Member of "process_info": how far the analysis is, 100 and above done.
inline QString progressPercentage() { return QStringLiteral("progress_percentage"); }
// The service's own word for where the analysis stands.
inline QString analysisStatus() { return QStringLiteral("status"); }

// Subscription deliveries.
inline QString payload() { return QStringLiteral("payload"); }
// Payload of an engine status change (1221): "operation" ("update" or
// "remove"), "engine_id", "process_status" and the engine's status map under
// its id.
inline QString operation() { return QStringLiteral("operation"); }
inline QString processStatus() { return QStringLiteral("process_status"); }

// Log lines (event 2301).
inline QString logInfo() { return QStringLiteral("log_info"); }
inline QString logLevel() { return QStringLiteral("log_level"); }
inline QString logId() { return QStringLiteral("log_id"); }
inline QString logModule() { return QStringLiteral("log_module"); }
inline QString logMessage() { return QStringLiteral("log_message"); }
inline QString logParameters() { return QStringLiteral("log_parameters"); }

} // namespace tesk::ekm::key

// An engine's status map, as 1207 and the status-change event report it.
namespace tesk::ekm::status {

inline QString engineType() { return QStringLiteral("engine_type"); }
inline QString engineName() { return QStringLiteral("engine_name"); }
inline QString engineVersion() { return QStringLiteral("engine_version"); }
inline QString databaseVersion() { return QStringLiteral("database_version"); }
inline QString databaseNativeVersion() { return QStringLiteral("database_native_version"); }
inline QString definitionTime() { return QStringLiteral("definition_time"); }
inline QString engineFeatures() { return QStringLiteral("engine_features"); }
inline QString engineInterfaceVersion() { return QStringLiteral("engine_interface_version"); }
inline QString active() { return QStringLiteral("active"); }
// JSON texts: the engine's preference fields and their default values.
inline QString prefSchema() { return QStringLiteral("pref_schema"); }
inline QString prefDefault() { return QStringLiteral("pref_default"); }
// Text: the number of signatures a scanning engine loaded.
inline QString signCount() { return QStringLiteral("sign_count"); }
// List of the file-type ids a compression engine can encrypt.
inline QString encryptedSupportedTypes() { return QStringLiteral("encrypted_supported_types"); }
// JSON text: the scan-result preference templates the engine reports.
inline QString resultPreference() { return QStringLiteral("result_preference"); }

// Members of "engine_features" of archive and compression engines.
inline QString extractionSupport() { return QStringLiteral("extraction_support"); }
// {"from": [...], "to": [...]}.
inline QString compressionSupport() { return QStringLiteral("compression_support"); }
inline QString from() { return QStringLiteral("from"); }
inline QString to() { return QStringLiteral("to"); }

// Values of "operation".
inline QString update() { return QStringLiteral("update"); }
inline QString remove() { return QStringLiteral("remove"); }

} // namespace tesk::ekm::status
