// The complete block table: every name a definition may use once the core
// is built, which registry adds it and the class it creates.

#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"
#include "core/update/storeexistingpackagesblock.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/blockoption.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace coreblocknames_test {

namespace {

// The first registry that lists a name: WorkflowBlockRegistry() alone, the
// core registry's constructor, or the schema configuration's module.
enum class Added { ByGeneric, ByCore, ByModule };

// One expected registration. The strings are literals, so the table needs no set-up and can be
// read from several threads at once. A block added to the product needs a row here, and the fixed
// totals in the tests below have to be raised with it.
struct Row
{
    // The exact spelling a definition has to use, letter case included. It need not follow from
    // the class: "FileWebHook" creates FileWebhookBlock, and "PostActionMetadataValidator" creates
    // MetadataValidatorBlock.
    const char* name;
    // Says where the name first appears, not where the class lives. "CheckDbMode" is ByCore
    // although its class is in tesk::workflow, and "StoreIssues" is ByGeneric although the built
    // core creates a class from tesk::core for it. "ImportConfig" is ByCore because the core's
    // constructor has run before the module registers the name again.
    Added added;
    // The class a block of the name has once the core is built.
    const char* className;
};

// In code-unit order. "StoreIssues" and "StoreExistingPackages" are generic
// names whose blocks the core replaces with subclasses; "ImportConfig" the
// core and the module both register.
const Row BLOCKS[] = {
    {"AckMessage", Added::ByCore, "tesk::core::AckMessageBlock"},
    {"ActivateDatabase", Added::ByCore, "tesk::core::ActivateDatabaseBlock"},
    {"ActivateEngine", Added::ByCore, "tesk::core::ActivateEngineBlock"},
    {"AddPendingRequest", Added::ByCore, "tesk::core::AddPendingRequestBlock"},
    {"AddScanQueue", Added::ByCore, "tesk::core::AddScanQueueBlock"},
    {"AddToArchive", Added::ByCore, "tesk::core::AddToArchiveBlock"},
    {"AddToCacheIds", Added::ByCore, "tesk::core::AddToCacheIdsBlock"},
    {"AddToDLPFiles", Added::ByCore, "tesk::core::AddToDLPFilesBlock"},
    {"AddToQuarantine", Added::ByCore, "tesk::core::AddToQuarantineBlock"},
    {"AddToQuarantineRemote", Added::ByCore, "tesk::core::AddToQuarantineRemoteBlock"},
    {"AddToRemoteDLPFiles", Added::ByCore, "tesk::core::AddToRemoteDLPFilesBlock"},
    {"AddToRemoteSanitizedFiles", Added::ByCore, "tesk::core::AddToRemoteSanitizedFilesBlock"},
    {"AddToSanitizedFiles", Added::ByCore, "tesk::core::AddToSanitizedFilesBlock"},
    {"AddToSkipList", Added::ByCore, "tesk::core::AddToSkipListBlock"},
    {"AddValueToMap", Added::ByGeneric, "tesk::workflow::AddValueToMapBlock"},
    {"AgentStatus", Added::ByCore, "tesk::core::AgentStatusBlock"},
    {"Agents", Added::ByCore, "tesk::core::AgentsBlock"},
    {"BatchWebHook", Added::ByCore, "tesk::core::BatchWebHookBlock"},
    {"CacheBackdoorSessionId", Added::ByGeneric, "tesk::workflow::CacheBackdoorSessionIdBlock"},
    {"CancelBatch", Added::ByCore, "tesk::core::CancelBatchBlock"},
    {"CancelScan", Added::ByCore, "tesk::core::CancelScanBlock"},
    {"ChangePasswdPgConnection", Added::ByCore, "tesk::core::ChangePasswdPgConnectionBlock"},
    {"ChangePassword", Added::ByGeneric, "tesk::workflow::ChangePasswordBlock"},
    {"CheckBatch", Added::ByCore, "tesk::core::CheckBatchBlock"},
    {"CheckCoreCompatible", Added::ByCore, "tesk::core::CheckCoreCompatibleBlock"},
    {"CheckDatabaseOnAgent", Added::ByCore, "tesk::core::CheckDatabaseOnAgentBlock"},
    {"CheckDatabaseOnCore", Added::ByCore, "tesk::core::CheckDatabaseOnCoreBlock"},
    {"CheckDbMode", Added::ByCore, "tesk::workflow::CheckDbModeBlock"},
    {"CheckDistributedArchive", Added::ByCore, "tesk::core::CheckDistributedArchiveBlock"},
    {"CheckEnabledSso", Added::ByGeneric, "tesk::workflow::CheckEnabledSsoBlock"},
    {"CheckEngineConfig", Added::ByCore, "tesk::core::CheckEngineConfigBlock"},
    {"CheckEngineDependency", Added::ByCore, "tesk::core::CheckEngineDependencyBlock"},
    {"CheckEngineOnCore", Added::ByCore, "tesk::core::CheckEngineOnCoreBlock"},
    {"CheckEngineOnline", Added::ByCore, "tesk::core::CheckEngineOnlineBlock"},
    {"CheckIfEngineIdOnline", Added::ByCore, "tesk::core::CheckIfEngineIdOnlineBlock"},
    {"CheckIgnoredSession", Added::ByGeneric, "tesk::workflow::CheckIgnoredSessionBlock"},
    {"CheckInstanceId", Added::ByCore, "tesk::core::CheckInstanceIdBlock"},
    {"CheckNeverRanOnDatabase", Added::ByCore, "tesk::core::CheckNeverRanOnDatabaseBlock"},
    {"CheckNonPersistentEnabled", Added::ByCore, "tesk::core::CheckNonPersistentEnabledBlock"},
    {"CheckPinCode", Added::ByCore, "tesk::core::CheckPinCodeBlock"},
    {"CheckPinCodePgConnection", Added::ByCore, "tesk::core::CheckPinCodePgConnectionBlock"},
    {"CheckRestrictedClient", Added::ByCore, "tesk::core::CheckRestrictedClientBlock"},
    {"CheckRunningCustomPackage", Added::ByCore, "tesk::core::CheckRunningCustomPackageBlock"},
    {"CheckSanitizedFile", Added::ByCore, "tesk::core::CheckSanitizedFileBlock"},
    {"CheckScanQueue", Added::ByCore, "tesk::core::CheckScanQueueBlock"},
    {"CheckUserForRule", Added::ByCore, "tesk::core::CheckUserForRuleBlock"},
    {"CheckUserUISetting", Added::ByGeneric, "tesk::workflow::CheckUserUISettingBlock"},
    {"CheckWatermarkedFile", Added::ByCore, "tesk::core::CheckWatermarkedFileBlock"},
    {"ChildWorkflow", Added::ByGeneric, "tesk::workflow::ChildWorkflowBlock"},
    {"CleanupDb", Added::ByCore, "tesk::core::CleanupDbBlock"},
    {"CloseAllBatches", Added::ByCore, "tesk::core::CloseAllBatchesBlock"},
    {"CloseBatch", Added::ByCore, "tesk::core::CloseBatchBlock"},
    {"CloseBatchCallback", Added::ByCore, "tesk::core::CloseBatchCallbackBlock"},
    {"CloseExtract", Added::ByCore, "tesk::core::CloseExtractBlock"},
    {"Cloud", Added::ByCore, "tesk::core::CloudBlock"},
    {"Compress", Added::ByCore, "tesk::core::CompressBlock"},
    {"ConfirmMigrationFinished", Added::ByCore, "tesk::core::ConfirmMigrationFinishedBlock"},
    {"CreateItem", Added::ByModule, "tesk::schemaconfig::CreateItemBlock"},
    {"CreateTombstone", Added::ByCore, "tesk::core::CreateTombstoneBlock"},
    {"DLPLookup", Added::ByCore, "tesk::core::DLPLookupBlock"},
    {"DLPLookupV13", Added::ByCore, "tesk::core::DLPLookupV13Block"},
    {"DataStore", Added::ByCore, "tesk::core::DataStoreBlock"},
    {"DeleteEntity", Added::ByGeneric, "tesk::workflow::DeleteEntityBlock"},
    {"DeleteFileFromNAS", Added::ByCore, "tesk::core::DeleteFileFromNASBlock"},
    {"DeleteItem", Added::ByModule, "tesk::schemaconfig::DeleteItemBlock"},
    {"DeleteNasLocalFile", Added::ByCore, "tesk::core::DeleteNasLocalFileBlock"},
    {"DeleteResource", Added::ByCore, "tesk::core::DeleteResourceBlock"},
    {"DeleteWebhookCert", Added::ByGeneric, "tesk::workflow::DeleteWebhookCertBlock"},
    {"DestroyResource", Added::ByCore, "tesk::core::DestroyResourceBlock"},
    {"DisableEngine", Added::ByCore, "tesk::workflow::DisableEngineBlock"},
    {"DownloadFile", Added::ByCore, "tesk::core::DownloadFileBlock"},
    {"DownloadFromQuarantine", Added::ByCore, "tesk::core::DownloadFromQuarantineBlock"},
    {"DownloadProcessedFile", Added::ByCore, "tesk::core::DownloadProcessedFileBlock"},
    {"DownloadPublicKey", Added::ByGeneric, "tesk::workflow::DownloadPublicKeyBlock"},
    {"DownloadWatermarkedFile", Added::ByCore, "tesk::core::DownloadWatermarkedFileBlock"},
    {"Empty", Added::ByGeneric, "tesk::workflow::EmptyBlock"},
    {"EnableEngine", Added::ByCore, "tesk::workflow::EnableEngineBlock"},
    {"Encrypt", Added::ByCore, "tesk::core::EncryptBlock"},
    {"ErrorRestResponse", Added::ByGeneric, "tesk::workflow::ErrorRestResponseBlock"},
    {"ExportConfig", Added::ByModule, "tesk::schemaconfig::ExportConfigBlock"},
    {"ExportExecutiveReport", Added::ByCore, "tesk::core::ExportExecutiveReportBlock"},
    {"ExportScanLog", Added::ByCore, "tesk::core::ExportScanLogBlock"},
    {"ExportScanResult", Added::ByCore, "tesk::core::ExportScanResultBlock"},
    {"Exporter", Added::ByCore, "tesk::core::ExporterBlock"},
    {"ExternalAction", Added::ByCore, "tesk::core::ExternalActionBlock"},
    {"ExternalScan", Added::ByCore, "tesk::core::ExternalScanBlock"},
    {"FakeHubPreprocess", Added::ByCore, "tesk::core::FakeHubPreprocessBlock"},
    {"FileType", Added::ByCore, "tesk::core::FileTypeBlock"},
    {"FileWebHook", Added::ByCore, "tesk::core::FileWebhookBlock"},
    {"FilterFile", Added::ByCore, "tesk::core::FilterFileBlock"},
    {"FinalizeCompress", Added::ByCore, "tesk::core::FinalizeCompressBlock"},
    {"FinalizeDecrypt", Added::ByCore, "tesk::core::FinalizeDecryptBlock"},
    {"FinalizeEncrypt", Added::ByCore, "tesk::core::FinalizeEncryptBlock"},
    {"FinalizeExtract", Added::ByCore, "tesk::core::FinalizeExtractBlock"},
    {"FinalizeProcess", Added::ByCore, "tesk::core::FinalizeProcessBlock"},
    {"FinalizeScanResult", Added::ByCore, "tesk::core::FinalizeScanResultBlock"},
    {"FindRemoteUser", Added::ByGeneric, "tesk::workflow::FindRemoteUserBlock"},
    {"FinishCloud", Added::ByCore, "tesk::core::FinishCloudBlock"},
    {"GenerateStatInfo", Added::ByCore, "tesk::core::GenerateStatInfoBlock"},
    {"GenerateStatInfoActivePerformance", Added::ByCore, "tesk::core::GenerateStatInfoActivePerformanceBlock"},
    {"GenerateStrongPassword", Added::ByGeneric, "tesk::workflow::GenerateStrongPasswordBlock"},
    {"GenerateTimestamp", Added::ByGeneric, "tesk::workflow::GenerateTimestampBlock"},
    {"GenerateUuid", Added::ByGeneric, "tesk::workflow::GenerateUuidBlock"},
    {"GenerateWebhookCert", Added::ByGeneric, "tesk::workflow::GenerateWebhookCertBlock"},
    {"GetAllWebhookCerts", Added::ByGeneric, "tesk::workflow::GetAllWebhookCertsBlock"},
    {"GetAndUpdateRequestFromHub", Added::ByCore, "tesk::core::GetAndUpdateRequestFromHubBlock"},
    {"GetAvailableUserRights", Added::ByGeneric, "tesk::workflow::GetAvailableUserRightsBlock"},
    {"GetAvailableWorkflowsForScan", Added::ByCore, "tesk::core::GetAvailableWorkflowsForScanBlock"},
    {"GetCert", Added::ByGeneric, "tesk::workflow::GetCertBlock"},
    {"GetCertInfo", Added::ByCore, "tesk::workflow::GetCertInfoBlock"},
    {"GetCleanupDbStatus", Added::ByCore, "tesk::core::GetCleanupDbStatusBlock"},
    {"GetConfig", Added::ByGeneric, "tesk::workflow::GetConfigBlock"},
    {"GetCoreInfo", Added::ByCore, "tesk::core::GetCoreInfoBlock"},
    {"GetCoreMode", Added::ByCore, "tesk::core::GetCoreModeBlock"},
    {"GetCoreOnlineEngine", Added::ByCore, "tesk::core::GetCoreOnlineEngineBlock"},
    {"GetCoreStatus", Added::ByCore, "tesk::core::GetCoreStatusBlock"},
    {"GetCurrentUser", Added::ByGeneric, "tesk::workflow::GetCurrentUserBlock"},
    {"GetDatabaseInfo", Added::ByCore, "tesk::core::GetDatabaseInfoBlock"},
    {"GetEmailConfig", Added::ByCore, "tesk::core::GetEmailConfigBlock"},
    {"GetEmailConfigWithoutPassword", Added::ByCore, "tesk::core::GetEmailConfigWithoutPasswordBlock"},
    {"GetEngineConfiguration", Added::ByCore, "tesk::core::GetEngineConfigurationBlock"},
    {"GetEngineIdIfOnlineByPrefix", Added::ByCore, "tesk::core::GetEngineIdIfOnlineByPrefixBlock"},
    {"GetEngineInfo", Added::ByCore, "tesk::core::GetEngineInfoBlock"},
    {"GetEngineInterfaceVersion", Added::ByCore, "tesk::core::GetEngineInterfaceVersionBlock"},
    {"GetEngineSchema", Added::ByCore, "tesk::core::GetEngineSchemaBlock"},
    {"GetEntity", Added::ByGeneric, "tesk::workflow::GetEntityBlock"},
    {"GetEntityList", Added::ByGeneric, "tesk::workflow::GetEntityListBlock"},
    {"GetFileFromNAS", Added::ByCore, "tesk::core::GetFileFromNASBlock"},
    {"GetGrupi", Added::ByCore, "tesk::core::GetGrupiBlock"},
    {"GetHealthCheckConfig", Added::ByCore, "tesk::core::GetHealthCheckConfigBlock"},
    {"GetItem", Added::ByModule, "tesk::schemaconfig::GetItemBlock"},
    {"GetLatestConfiguration", Added::ByCore, "tesk::core::GetLatestConfigurationBlock"},
    {"GetLogoPdf", Added::ByCore, "tesk::core::GetLogoPdfBlock"},
    {"GetOidcUrl", Added::ByGeneric, "tesk::workflow::GetOidcUrlBlock"},
    {"GetPage", Added::ByModule, "tesk::schemaconfig::GetPageBlock"},
    {"GetPasswordExtract", Added::ByCore, "tesk::core::GetPasswordExtractBlock"},
    {"GetPgConnection", Added::ByCore, "tesk::core::GetPgConnectionBlock"},
    {"GetPrefSchemaVerion", Added::ByCore, "tesk::core::GetPrefSchemaVerionBlock"},
    {"GetProxy", Added::ByCore, "tesk::core::GetProxyBlock"},
    {"GetRawBody", Added::ByGeneric, "tesk::workflow::GetRawBodyBlock"},
    {"GetRequestHeadersFromRedis", Added::ByCore, "tesk::core::GetRequestHeadersFromRedisBlock"},
    {"GetResultTemplate", Added::ByCore, "tesk::core::GetResultTemplateBlock"},
    {"GetStatRules", Added::ByCore, "tesk::core::GetStatRulesBlock"},
    {"GetUpdateInformation", Added::ByCore, "tesk::workflow::GetUpdateInformationBlock"},
    {"GetUserByName", Added::ByGeneric, "tesk::workflow::GetUserByNameBlock"},
    {"GetUserDirectoryByName", Added::ByGeneric, "tesk::workflow::GetUserDirectoryByNameBlock"},
    {"GetUserVisibility", Added::ByCore, "tesk::core::GetUserVisibilityBlock"},
    {"GetValueFromMap", Added::ByGeneric, "tesk::workflow::GetValueFromMapBlock"},
    {"GetWebhookCertInfo", Added::ByGeneric, "tesk::workflow::GetWebhookCertInfoBlock"},
    {"HandleCompletedExtractedFile", Added::ByCore, "tesk::core::HandleCompletedExtractedFileBlock"},
    {"HandleEngineAssets", Added::ByCore, "tesk::core::HandleEngineAssetsBlock"},
    {"HandleExtractedFile", Added::ByCore, "tesk::core::HandleExtractedFileBlock"},
    {"HandleForgotPassword", Added::ByCore, "tesk::core::HandleForgotPasswordBlock"},
    {"HandleLocalFile", Added::ByCore, "tesk::core::HandleLocalFileBlock"},
    {"HandleScanPref", Added::ByCore, "tesk::core::HandleScanPrefBlock"},
    {"HealthCheck", Added::ByCore, "tesk::core::HealthCheckBlock"},
    {"ImportConfig", Added::ByCore, "tesk::schemaconfig::ImportConfigBlock"},
    {"Importer", Added::ByCore, "tesk::core::ImporterBlock"},
    {"InitializeCompress", Added::ByCore, "tesk::core::InitializeCompressBlock"},
    {"InitializeDecrypt", Added::ByCore, "tesk::core::InitializeDecryptBlock"},
    {"InitializeEncrypt", Added::ByCore, "tesk::core::InitializeEncryptBlock"},
    {"InitializeExtract", Added::ByCore, "tesk::core::InitializeExtractBlock"},
    {"InstallCustomEngine", Added::ByCore, "tesk::core::InstallCustomEngineBlock"},
    {"InstallDatabase", Added::ByCore, "tesk::core::InstallDatabaseBlock"},
    {"InstallEngine", Added::ByCore, "tesk::core::InstallEngineBlock"},
    {"InvokeExtension", Added::ByGeneric, "tesk::workflow::InvokeExtensionBlock"},
    {"Js", Added::ByGeneric, "tesk::workflow::JsBlock"},
    {"LinkCloudToQuarantineItem", Added::ByCore, "tesk::core::LinkCloudToQuarantineItemBlock"},
    {"LinkExtracted", Added::ByCore, "tesk::core::LinkExtractedBlock"},
    {"LinkFileToSharedBatch", Added::ByCore, "tesk::core::LinkFileToSharedBatchBlock"},
    {"LinkLocalFileToBatch", Added::ByCore, "tesk::core::LinkLocalFileToBatchBlock"},
    {"ListItems", Added::ByModule, "tesk::schemaconfig::ListItemsBlock"},
    {"LoadEngine", Added::ByCore, "tesk::core::LoadEngineBlock"},
    {"LoginSso", Added::ByGeneric, "tesk::workflow::LoginSsoBlock"},
    {"MatchUser", Added::ByGeneric, "tesk::workflow::MatchUserBlock"},
    {"MigrationStatus", Added::ByCore, "tesk::core::MigrationStatusBlock"},
    {"ModifyEntity", Added::ByGeneric, "tesk::workflow::ModifyEntityBlock"},
    {"ModifyExternalItem", Added::ByCore, "tesk::core::ModifyExternalItemBlock"},
    {"ModifyItem", Added::ByModule, "tesk::schemaconfig::ModifyItemBlock"},
    {"ModifyPage", Added::ByModule, "tesk::schemaconfig::ModifyPageBlock"},
    {"ModifyQuarantinedFile", Added::ByCore, "tesk::core::ModifyQuarantinedFileBlock"},
    {"NewEntity", Added::ByGeneric, "tesk::workflow::NewEntityBlock"},
    {"NewSsoUser", Added::ByGeneric, "tesk::workflow::NewSsoUserBlock"},
    {"NextExtract", Added::ByCore, "tesk::core::NextExtractBlock"},
    {"NimbraHashLookup", Added::ByCore, "tesk::core::NimbraHashLookupBlock"},
    {"NotScanned", Added::ByCore, "tesk::core::NotScannedBlock"},
    {"OpenExtract", Added::ByCore, "tesk::core::OpenExtractBlock"},
    {"ParseJsonBody", Added::ByGeneric, "tesk::workflow::ParseJsonBodyBlock"},
    {"PinEngine", Added::ByCore, "tesk::workflow::PinEngineBlock"},
    {"PopValueFromArray", Added::ByGeneric, "tesk::workflow::PopValueFromArrayBlock"},
    {"PostActionMetadataValidator", Added::ByCore, "tesk::core::MetadataValidatorBlock"},
    {"PrepareRemovalInfo", Added::ByCore, "tesk::core::PrepareRemovalInfoBlock"},
    {"ProcessFileFromNAS", Added::ByCore, "tesk::core::ProcessFileFromNASBlock"},
    {"ProcessLocalFile", Added::ByCore, "tesk::core::ProcessLocalFileBlock"},
    {"PushValueToArray", Added::ByGeneric, "tesk::workflow::PushValueToArrayBlock"},
    {"QuarantineCleanup", Added::ByCore, "tesk::core::QuarantineCleanupBlock"},
    {"RawResponse", Added::ByGeneric, "tesk::workflow::RawResponseBlock"},
    {"ReadyCheck", Added::ByCore, "tesk::core::ReadyCheckBlock"},
    {"RedirectSso", Added::ByGeneric, "tesk::workflow::RedirectSsoBlock"},
    {"RejectMessage", Added::ByCore, "tesk::core::RejectMessageBlock"},
    {"ReleaseLockout", Added::ByGeneric, "tesk::workflow::ReleaseLockoutBlock"},
    {"ReloadConfig", Added::ByCore, "tesk::core::ReloadConfigBlock"},
    {"ReloadEngine", Added::ByCore, "tesk::core::ReloadEngineBlock"},
    {"RemoveAPI", Added::ByGeneric, "tesk::workflow::RemoveAPIBlock"},
    {"RemoveAllFromEngine", Added::ByCore, "tesk::core::RemoveAllFromEngineBlock"},
    {"RemoveEngine", Added::ByCore, "tesk::core::RemoveEngineBlock"},
    {"RemoveExternalItem", Added::ByCore, "tesk::core::RemoveExternalItemBlock"},
    {"RemoveFromQuarantine", Added::ByCore, "tesk::core::RemoveFromQuarantineBlock"},
    {"RemoveFromSkipList", Added::ByCore, "tesk::core::RemoveFromSkipListBlock"},
    {"RemoveSession", Added::ByGeneric, "tesk::workflow::RemoveSessionBlock"},
    {"ReorderItem", Added::ByModule, "tesk::schemaconfig::ReorderItemBlock"},
    {"ReorderUserDirectories", Added::ByGeneric, "tesk::workflow::ReorderUserDirectoriesBlock"},
    {"ReportStatistics", Added::ByCore, "tesk::core::ReportStatisticsBlock"},
    {"ResetPassword", Added::ByCore, "tesk::core::ResetPasswordBlock"},
    {"ResponseSyncFileScanResult", Added::ByCore, "tesk::core::ResponseSyncFileScanResultBlock"},
    {"RestResponse", Added::ByGeneric, "tesk::workflow::RestResponseBlock"},
    {"RestartCoreService", Added::ByCore, "tesk::core::RestartCoreServiceBlock"},
    {"RetrieveBlockedLeaf", Added::ByCore, "tesk::core::RetrieveBlockedLeafBlock"},
    {"RevertUpdateUrlToDefault", Added::ByCore, "tesk::core::RevertUpdateUrlToDefaultBlock"},
    {"RollbackPackages", Added::ByCore, "tesk::core::RollbackPackagesBlock"},
    {"Sanitize", Added::ByCore, "tesk::core::SanitizeBlock"},
    {"SanitizedWebHook", Added::ByCore, "tesk::core::SanitizedWebHookBlock"},
    {"SaveDownloadId", Added::ByGeneric, "tesk::workflow::SaveDownloadIdBlock"},
    {"SavePgConnection", Added::ByCore, "tesk::core::SavePgConnectionBlock"},
    {"SaveResultTemplateLog", Added::ByCore, "tesk::core::SaveResultTemplateLogBlock"},
    {"SaveSessionId", Added::ByGeneric, "tesk::workflow::SaveSessionIdBlock"},
    {"Scan", Added::ByCore, "tesk::core::ScanBlock"},
    {"ScanError", Added::ByCore, "tesk::core::ScanErrorBlock"},
    {"ScanHistoryCleanup", Added::ByCore, "tesk::core::ScanHistoryCleanupBlock"},
    {"SelectAgent", Added::ByCore, "tesk::core::SelectAgentBlock"},
    {"SelectAgentForScan", Added::ByCore, "tesk::core::SelectAgentForScanBlock"},
    {"SelectWorkflowByRule", Added::ByCore, "tesk::core::SelectWorkflowByRuleBlock"},
    {"SendMail", Added::ByCore, "tesk::core::SendMailBlock"},
    {"SendScanRequestToBroker", Added::ByCore, "tesk::core::SendScanRequestToBrokerBlock"},
    {"ServeWelcomeWizard", Added::ByGeneric, "tesk::workflow::ServeWelcomeWizardBlock"},
    {"SetActionResult", Added::ByCore, "tesk::core::SetActionResultBlock"},
    {"SetCert", Added::ByCore, "tesk::workflow::SetCertBlock"},
    {"SetConfig", Added::ByCore, "tesk::workflow::SetConfigBlock"},
    {"SetEmailConfig", Added::ByCore, "tesk::core::SetEmailConfigBlock"},
    {"SetEngineConfiguration", Added::ByCore, "tesk::core::SetEngineConfigurationBlock"},
    {"SetExternalItem", Added::ByCore, "tesk::core::SetExternalItemBlock"},
    {"SetFileDoneInBatch", Added::ByCore, "tesk::core::SetFileDoneInBatchBlock"},
    {"SetInContext", Added::ByGeneric, "tesk::workflow::SetInContextBlock"},
    {"SetPackagesFailed", Added::ByCore, "tesk::core::SetPackagesFailedBlock"},
    {"SetPasswordConfig", Added::ByCore, "tesk::core::SetPasswordConfigBlock"},
    {"SetPinCode", Added::ByCore, "tesk::core::SetPinCodeBlock"},
    {"SetProxy", Added::ByCore, "tesk::core::SetProxyBlock"},
    {"SetSyncFileScanTimeout", Added::ByCore, "tesk::core::SetSyncFileScanTimeoutBlock"},
    {"SkipBasedOnExtension", Added::ByCore, "tesk::core::SkipBasedOnExtensionBlock"},
    {"SkipBasedOnFileSize", Added::ByCore, "tesk::core::SkipBasedOnFileSizeBlock"},
    {"SkipBasedOnFileType", Added::ByCore, "tesk::core::SkipBasedOnFileTypeBlock"},
    {"SkipBasedOnFileTypeByDS", Added::ByCore, "tesk::core::SkipBasedOnFileTypeByDSBlock"},
    {"SkipBasedOnFileTypeGroup", Added::ByCore, "tesk::core::SkipBasedOnFileTypeGroupBlock"},
    {"SkipBasedOnHash", Added::ByCore, "tesk::core::SkipBasedOnHashBlock"},
    {"SkipBasedOnVendor", Added::ByCore, "tesk::core::SkipBasedOnVendorBlock"},
    {"SkipByHash", Added::ByCore, "tesk::core::SkipByHashBlock"},
    {"SkipFurtherScanProcess", Added::ByCore, "tesk::core::SkipFurtherScanProcessBlock"},
    {"SkipNotSupportedArchiveFileType", Added::ByCore, "tesk::core::SkipNotSupportedArchiveFileTypeBlock"},
    {"SsoRedirectReady", Added::ByGeneric, "tesk::workflow::SsoRedirectReadyBlock"},
    {"StageDatabase", Added::ByCore, "tesk::core::StageDatabaseBlock"},
    {"StageEngine", Added::ByCore, "tesk::core::StageEngineBlock"},
    {"StoreAgentStatus", Added::ByCore, "tesk::core::StoreAgentStatusBlock"},
    {"StoreAuditLog", Added::ByGeneric, "tesk::workflow::StoreAuditLogBlock"},
    {"StoreBatchCert", Added::ByCore, "tesk::core::StoreBatchCertBlock"},
    {"StoreBatchId", Added::ByCore, "tesk::core::StoreBatchIdBlock"},
    {"StoreBatchInCacheDb", Added::ByCore, "tesk::core::StoreBatchInCacheDbBlock"},
    {"StoreBatchStatus", Added::ByCore, "tesk::core::StoreBatchStatusBlock"},
    {"StoreCloudInDb", Added::ByCore, "tesk::core::StoreCloudInDbBlock"},
    {"StoreCloudStatus", Added::ByCore, "tesk::core::StoreCloudStatusBlock"},
    {"StoreCoreStatus", Added::ByCore, "tesk::core::StoreCoreStatusBlock"},
    {"StoreDataId", Added::ByCore, "tesk::core::StoreDataIdBlock"},
    {"StoreDefaultConfig", Added::ByModule, "tesk::schemaconfig::StoreDefaultConfigBlock"},
    {"StoreEngineStat", Added::ByCore, "tesk::core::StoreEngineStatBlock"},
    {"StoreExistingPackages", Added::ByCore, "tesk::core::StoreExistingPackagesBlock"},
    {"StoreGeneralStatistics", Added::ByCore, "tesk::core::StoreGeneralStatisticsBlock"},
    {"StoreInCacheDb", Added::ByCore, "tesk::core::StoreInCacheDbBlock"},
    {"StoreInProgressCloudProcesses", Added::ByCore, "tesk::core::StoreInProgressCloudProcessesBlock"},
    {"StoreIssues", Added::ByGeneric, "tesk::core::StoreIssuesCoreBlock"},
    {"StoreQuarantineLog", Added::ByCore, "tesk::core::StoreQuarantineLogBlock"},
    {"StoreScanFinishedTime", Added::ByCore, "tesk::core::StoreScanFinishedTimeBlock"},
    {"StoreScanLog", Added::ByCore, "tesk::core::StoreScanLogBlock"},
    {"StoreScanStatistics", Added::ByCore, "tesk::core::StoreScanStatisticsBlock"},
    {"StoreScanStatus", Added::ByCore, "tesk::core::StoreScanStatusBlock"},
    {"StoreSchema", Added::ByModule, "tesk::schemaconfig::StoreSchemaBlock"},
    {"StoreSchemaSerial", Added::ByModule, "tesk::schemaconfig::StoreSchemaSerialBlock"},
    {"StoreSessionId", Added::ByGeneric, "tesk::workflow::StoreSessionIdBlock"},
    {"StoreVersion", Added::ByGeneric, "tesk::workflow::StoreVersionBlock"},
    {"StoreWebhookStatus", Added::ByCore, "tesk::core::StoreWebhookStatusBlock"},
    {"StreamArchiveStatus", Added::ByCore, "tesk::core::StreamArchiveStatusBlock"},
    {"StreamExtractedFileToNas", Added::ByCore, "tesk::core::StreamExtractedFileToNasBlock"},
    {"SubScanQueue", Added::ByCore, "tesk::core::SubScanQueueBlock"},
    {"TestDatabase", Added::ByCore, "tesk::core::TestDatabaseBlock"},
    {"TestEngine", Added::ByCore, "tesk::core::TestEngineBlock"},
    {"TestPgConnection", Added::ByCore, "tesk::core::TestPgConnectionBlock"},
    {"TestPinCode", Added::ByCore, "tesk::core::TestPinCodeBlock"},
    {"TestProxy", Added::ByCore, "tesk::core::TestProxyBlock"},
    {"TestRemoteUserDirectory", Added::ByGeneric, "tesk::workflow::TestRemoteUserDirectoryBlock"},
    {"TransferBody", Added::ByCore, "tesk::core::TransferBodyBlock"},
    {"TransferQuarantinedFile", Added::ByCore, "tesk::core::TransferQuarantinedFileBlock"},
    {"TriggerUpdate", Added::ByCore, "tesk::workflow::TriggerUpdateBlock"},
    {"UpdateCloudProcess", Added::ByCore, "tesk::core::UpdateCloudProcessBlock"},
    {"UpgradeConfig", Added::ByModule, "tesk::schemaconfig::UpgradeConfigBlock"},
    {"UpgradeStatus", Added::ByCore, "tesk::core::UpgradeStatusBlock"},
    {"UploadPackage", Added::ByCore, "tesk::workflow::UploadPackageBlock"},
    {"VacuumDB", Added::ByCore, "tesk::core::VacuumDBBlock"},
    {"VacuumDBStatus", Added::ByCore, "tesk::core::VacuumDBStatusBlock"},
    {"ValidateAndStoreJsonData", Added::ByCore, "tesk::core::ValidateAndStoreJsonDataBlock"},
    {"ValidateDownloadId", Added::ByGeneric, "tesk::workflow::ValidateDownloadIdBlock"},
    {"ValidateDownloadLink", Added::ByCore, "tesk::core::ValidateDownloadLinkBlock"},
    {"ValidateField", Added::ByGeneric, "tesk::workflow::ValidateFieldBlock"},
    {"ValidateLogin", Added::ByGeneric, "tesk::workflow::ValidateLoginBlock"},
    {"ValidateLoginByToken", Added::ByGeneric, "tesk::workflow::ValidateLoginByTokenBlock"},
    {"ValidateLoginRole", Added::ByGeneric, "tesk::workflow::ValidateLoginRoleBlock"},
    {"ValidatePgConfigs", Added::ByCore, "tesk::core::ValidatePgConfigsBlock"},
    {"ValidateProxy", Added::ByCore, "tesk::core::ValidateProxyBlock"},
    {"ValidateSession", Added::ByGeneric, "tesk::workflow::ValidateSessionBlock"},
    {"ValidateUserMgmtRights", Added::ByGeneric, "tesk::workflow::ValidateUserMgmtRightsBlock"},
    {"ValidateWebhook", Added::ByCore, "tesk::core::ValidateWebhookBlock"},
    {"ValidateWorkflowJson", Added::ByGeneric, "tesk::workflow::ValidateWorkflowJsonBlock"},
    {"VerifyEmail", Added::ByCore, "tesk::core::VerifyEmailBlock"},
    {"VerifyPasswdPgConnection", Added::ByCore, "tesk::core::VerifyPasswdPgConnectionBlock"},
    {"Vulnerability", Added::ByCore, "tesk::core::VulnerabilityBlock"},
    {"WaitAllExtractedFilesCompleted", Added::ByCore, "tesk::core::WaitAllExtractedFilesCompletedBlock"},
    {"WaitAndHandleAllExtractedFile", Added::ByCore, "tesk::core::WaitAndHandleAllExtractedFileBlock"},
    {"YaraGenerate", Added::ByCore, "tesk::core::YaraGenerateBlock"},
    {"YaraGetSources", Added::ByCore, "tesk::core::YaraGetSourcesBlock"},
    {"YaraScan", Added::ByCore, "tesk::core::YaraScanBlock"},
    {"YaraStorePackageInfo", Added::ByCore, "tesk::core::YaraStorePackageInfoBlock"},
    {"YaraUpdateSources", Added::ByCore, "tesk::core::YaraUpdateSourcesBlock"},
};

// The names of the rows the predicate picks.
template <typename Pick>
QStringList registeredNames(Pick pick)
{
    // Names are collected in table order. As the table is sorted, whatever subset the predicate
    // picks is sorted as well, which lets the tests compare the result directly with the keys of a
    // registry without sorting either side.
    QStringList names;
    for (const Row& row : BLOCKS) {
        // The predicate sees the whole row, so a caller can select by registry, name or class. The
        // tests here select by the added field.
        if (pick(row))
            names.append(QLatin1String(row.name));
    }
    return names;
}

// The names expected from a fully built registry: the generic ones, the core's and the module's
// together.
QStringList allRegisteredNames()
{
    return registeredNames([](const Row&) { return true; });
}

// The fully qualified name of the block's own class.
std::string classOf(const tesk::workflow::BaseWorkflowBlock& block)
{
    // Set by the demangler: 0 on success, another value on failure.
    int status = 0;
    // typeid on a reference to a polymorphic object gives the class of the object itself and not
    // BaseWorkflowBlock, which is what makes the exact class check possible. Given a null buffer,
    // __cxa_demangle allocates the result with malloc, so the pointer must be released with
    // std::free and not with delete.
    const std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(block).name(), nullptr, nullptr, &status), std::free);
    // The text is copied into the string before the buffer is freed on return. If demangling
    // fails, the buffer is null and must not be read, so the raw type name is returned. It will
    // not match a row, and the failed comparison then shows which type it was.
    return status == 0 ? std::string(name.get()) : std::string(typeid(block).name());
}

// The registry as the core holds it once built.
struct BuiltRegistry
{
    // Members are constructed before the constructor body runs, so the registry already holds the
    // generic and core names when the module adds its own. That order matters to the table: the
    // module meets an existing "ImportConfig" and leaves it a single name.
    BuiltRegistry() { tesk::schemaconfig::SchemaConfigModule::init(&registry); }
    // Public, so that tests use it directly. Most of them hold the fixture as const, which limits
    // them to looking up names and creating blocks.
    tesk::core::CoreWorkflowBlockRegistry registry;
};

// Checks the table alone, with no registry involved. The other tests lean on its order and
// uniqueness, so when this one fails, their failures may come from the table and not from the
// product.
TEST(CoreWorkflowBlockRegistryTest, TheTableIsTheWholeListInCodeUnitOrderWithOneClassPerName)
{
    // The list keeps order and repeats, while the set of classes drops repeats. Both are needed to
    // tell a misplaced row from a duplicated one.
    QStringList names;
    QSet<QString> classes;
    for (const Row& row : BLOCKS) {
        names.append(QLatin1String(row.name));
        classes.insert(QLatin1String(row.className));
    }
    QStringList sorted = names;
    // The default sort is case-sensitive and compares code units, independent of the locale.
    // Capitals therefore come before small letters: "AgentStatus" precedes "Agents" because 'S'
    // (0x53) is below 's' (0x73), and "DLPLookup" precedes "DataStore" because 'L' is below 'a'. A
    // row placed in dictionary order would fail here.
    sorted.sort();
    EXPECT_EQ(names, sorted);
    // Sorting keeps duplicates, so the comparison above would accept two equal neighbours. The set
    // does not: with one name entered twice among 329 rows, its size would be 328.
    EXPECT_EQ(QSet<QString>(names.cbegin(), names.cend()).size(), 329);
    // As many classes as names means that no two names share a class. A row copied from its
    // neighbour with the class left unchanged would bring this down to 328.
    EXPECT_EQ(classes.size(), 329);
    // Pins both ends of the table, so a row added before the first or after the last one is
    // noticed by name and not just by the count.
    EXPECT_EQ(names.first(), QStringLiteral("AckMessage"));
    EXPECT_EQ(names.last(), QStringLiteral("YaraUpdateSources"));
}

// Each registry lists exactly its rows: the product registers no name
// outside the table, and none of the table is missing.
TEST(CoreWorkflowBlockRegistryTest, EachRegistryListsExactlyTheNamesOfItsRows)
{
    // A registry with nothing but its own constructor behind it. Neither the core's names nor its
    // replacement classes are in it, so this gives the base that the later totals build on.
    const tesk::workflow::WorkflowBlockRegistry generic;
    const QStringList genericNames = registeredNames([](const Row& row) { return row.added == Added::ByGeneric; });
    // Comparing whole lists covers missing names, surplus names and order at once. It relies on
    // the keys coming back in the same code-unit order as the table.
    EXPECT_EQ(generic.getBlocks().keys(), genericNames);
    // The literal count guards against both sides shrinking together. If a block and its row were
    // removed in one change, the list comparison would still pass, but this would not.
    EXPECT_EQ(genericNames.size(), 65);

    // Built directly and not through BuiltRegistry, since the state before the module has added
    // its names has to be seen first.
    tesk::core::CoreWorkflowBlockRegistry registry;
    // Leaving out the ByModule rows keeps the generic and the core ones, because the core registry
    // also lists what the generic registry has.
    EXPECT_EQ(registry.getBlocks().keys(), registeredNames([](const Row& row) { return row.added != Added::ByModule; }));
    // The 65 generic names plus the 251 rows marked ByCore. "StoreIssues" counts once, among the
    // generic ones, although the core puts its own class behind it.
    EXPECT_EQ(registry.getBlocks().size(), 316);

    // Adds the 13 names marked ByModule to the same registry: 316 + 13 = 329.
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    const QStringList names = registry.getBlocks().keys();
    EXPECT_EQ(names, allRegisteredNames());
    EXPECT_EQ(names.size(), 329);
    // Both the core and the module register this name. The second registration must not create a
    // second entry, and the row stays ByCore since the name was there before the module ran.
    EXPECT_EQ(names.count(QStringLiteral("ImportConfig")), 1);
}

// As the validator probes blocks: on a context that belongs to no run, so a
// constructor that reaches for a service fails here.
TEST(CoreWorkflowBlockRegistryTest, EveryNameGivesABlockOfItsRowsClassOnAContextOfNoRun)
{
    // One registry serves the whole loop, as creating a block does not change it. The contexts, in
    // contrast, are made anew for each row.
    const BuiltRegistry built;
    for (const Row& row : BLOCKS) {
        // Adds the block's name to any failure reported in this pass of the loop. Without it, a
        // failed check would not say which of the 329 rows it belongs to.
        SCOPED_TRACE(row.name);
        // A fresh context per row keeps anything one block leaves in it from reaching the next. It
        // is declared before the block and so outlives it, which matters to a block that refers to
        // its context.
        tesk::workflow::WorkflowContext context;
        std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block;
        try {
            // The caller owns the block that is returned, so it goes straight into the unique_ptr.
            // If the constructor throws, reset() is not reached and the pointer stays null.
            block.reset(built.registry.createWorkflowBlock(QLatin1String(row.name), context));
        } catch (const std::exception& e) {
            // Reports the failure without leaving the test, then goes on to the next row, so one
            // run lists all the constructors that throw a std::exception. Going on to the checks
            // below instead would meet a null block.
            ADD_FAILURE() << "constructor threw: " << e.what();
            continue;
        }
        // A null block means the registry does not know the name. This check is fatal, unlike the
        // others in the loop, because the following ones dereference the block.
        ASSERT_NE(block, nullptr);
        // Compares the exact class, so a block of a base or derived class does not pass. For
        // "StoreIssues", the generic block would fail here because the row names the core's
        // subclass.
        EXPECT_EQ(classOf(*block), row.className);
        // Each declared option can be given somehow: as written or by reference.
        const QMap<QString, tesk::workflow::BlockOption> options = block->getAvailableOptions();
        for (auto option = options.cbegin(); option != options.cend(); ++option) {
            // Options are looked up by their key, while the option carries its name as well. The
            // two must agree, or messages and lookups would speak of different options.
            EXPECT_EQ(option->name, option.key());
            // The value field is a set of flags, and one of the two bits is enough: a literal-only
            // or a reference-only option passes. An option with neither bit could be declared but
            // not supplied in either of these ways.
            EXPECT_TRUE(option->value
                        & (tesk::workflow::BlockOption::Literal | tesk::workflow::BlockOption::Reference))
                << option.key().toStdString();
            // The type is converted to an integer to compare it with 0. An option whose type is 0
            // would name no kind of value at all.
            EXPECT_NE(int(option->type), 0) << option.key().toStdString();
        }
        // Destroys the block while the trace is active and the context still exists, so a failure
        // reported from its destructor is tied to this row's name. The options read above are a
        // copy and do not depend on the block.
        block.reset();
    }
}

// The core's replacements keep what the generic blocks do: they are their
// subclasses, never the generic classes themselves.
TEST(CoreWorkflowBlockRegistryTest, TheCoresReplacementsAreSubclassesOfTheGenericBlocks)
{
    // The fully built registry is used, so this also shows that adding the module's blocks leaves
    // the core's replacements in place.
    const BuiltRegistry built;
    tesk::workflow::WorkflowContext context;
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> issues(
        built.registry.createWorkflowBlock(QStringLiteral("StoreIssues"), context));
    // This cast succeeds for the generic class as well as for its subclasses, so it cannot show a
    // replacement by itself. The exact name in the next check does that: a plain StoreIssuesBlock
    // passes here and fails there, while an unrelated class fails here.
    EXPECT_NE(dynamic_cast<tesk::workflow::StoreIssuesBlock*>(issues.get()), nullptr);
    EXPECT_EQ(classOf(*issues), "tesk::core::StoreIssuesCoreBlock");
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> packages(
        built.registry.createWorkflowBlock(QStringLiteral("StoreExistingPackages"), context));
    // The generic and the core class share the short name StoreExistingPackagesBlock and differ
    // only in their namespace. The cast therefore names tesk::workflow, and the class check after
    // it expects tesk::core.
    EXPECT_NE(dynamic_cast<tesk::workflow::StoreExistingPackagesBlock*>(packages.get()), nullptr);
    EXPECT_EQ(classOf(*packages), "tesk::core::StoreExistingPackagesBlock");
}

// Names a reader might expect from the class names, or the letter case
// changed: unknown, and quietly so.
TEST(CoreWorkflowBlockRegistryTest, NamesNearRegisteredOnesAreUnknownAndNothingIsLogged)
{
    // The registry is built before the log capture is created, so that messages from building it
    // do not count against the lookups.
    const BuiltRegistry built;
    testsupport::LogCapture capture;
    tesk::workflow::WorkflowContext context;
    // Several of these are class names without their "Block" ending, such as "FileWebhook" for the
    // registered "FileWebHook". Others change the letter case or add a trailing space, which shows
    // that a lookup neither folds case nor trims.
    for (const char* name : {"FileWebhook", "MetadataValidator", "StoreIssuesCore", "GetPrefSchemaVersion",
                             "restresponse", "RESTRESPONSE", "RestResponse ", "js", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(built.registry.createWorkflowBlock(QLatin1String(name), context), nullptr);
    }
    // Checked once after all the lookups, so a message logged by any of them fails the test. It
    // stands outside the loop's trace, so the logged text itself has to show which name caused it.
    EXPECT_EQ(capture.sync(), QList<QString>());
    // The misspelt name is the one definitions use; no spelled-out twin.
    const QStringList names = built.registry.getBlocks().keys();
    EXPECT_TRUE(names.contains(QStringLiteral("GetPrefSchemaVerion")));
    // Fails for a name that has both parts, in any letter case. "GetPrefSchemaVerion" has
    // "PrefSchema" but not "Version", and "GetEngineInterfaceVersion" has "Version" but not
    // "PrefSchema", so both pass. "GetPrefSchemaVersion" would have both and fail.
    for (const QString& name : names)
        EXPECT_FALSE(name.contains(QLatin1String("Version"), Qt::CaseInsensitive)
                     && name.contains(QLatin1String("PrefSchema"), Qt::CaseInsensitive))
            << name.toStdString();

    // The same name and the same context are used twice, so the two blocks could differ in nothing
    // but their identity.
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> first(
        built.registry.createWorkflowBlock(QStringLiteral("RestResponse"), context));
    const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> second(
        built.registry.createWorkflowBlock(QStringLiteral("RestResponse"), context));
    ASSERT_NE(first, nullptr);
    // Each request has to give a new object, since each unique_ptr deletes its own. The first
    // block is still alive when the second is made, so different addresses do prove two objects.
    // Had it been freed earlier, its memory could have been used again.
    EXPECT_NE(first.get(), second.get());
}

// Follows an unknown type through the validator: the lookup that quietly gives null for
// "restresponse" must turn into a message once a whole definition is checked.
TEST(CoreWorkflowBlockRegistryTest, ADefinitionWithAMiscasedTypeIsReportedAgainstTheBuiltRegistry)
{
    // Declared before the factory, which is given a pointer to the registry. Locals are destroyed
    // in reverse order, so the registry outlives the factory.
    BuiltRegistry built;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/no-such-definitions"), &built.registry, {});
    // The smallest definition that serves here: one trigger and a single block whose type is
    // "RestResponse" written in small letters. The empty transition is part of what must pass
    // without a further message.
    const QJsonObject definition = QJsonDocument::fromJson(R"({"triggers": {"internal": "miscased"},
        "blocks": {"start": {"type": "restresponse", "transition": {}}}})")
                                       .object();
    // fromJson does not throw on malformed text; it gives a null document, whose object is empty.
    // Stopping here keeps a typing error in the literal from being mistaken for a result of the
    // validator.
    ASSERT_FALSE(definition.isEmpty());
    // The whole list is compared, so there must be exactly one message. It quotes the type as the
    // definition spells it and does not suggest the registered spelling.
    EXPECT_EQ(factory.validateWorkflow(definition),
              QStringList{QStringLiteral("workflow: WorkflowBlock not available 'restresponse'")});
}

// The registry takes no lock: every executor thread creates blocks at once.
TEST(CoreWorkflowBlockRegistryTest, BlocksOfEveryNameAreCreatedFromEightThreadsAtOnce)
{
    // Shared by all the workers through a const object, so they can do nothing but look up names
    // and create blocks. A lookup that changed the registry inside would be a data race here.
    const BuiltRegistry built;
    // Prepared before the threads start and only read afterwards, so it needs no lock.
    const QStringList names = allRegisteredNames();
    constexpr int threads = 8;
    std::mutex mutex;
    std::condition_variable gate;
    // Guarded by the mutex. The workers wait for it so that they begin together; otherwise the
    // first could be finished before the last was started, and the creations would hardly overlap.
    bool open = false;
    // One counter per worker. Distinct elements of a vector<int> may be written by different
    // threads without a lock. That would not hold for vector<bool>, which packs its elements, and
    // the vector must not be resized while the workers run.
    std::vector<int> created(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The locals are captured by reference, which works because the workers are joined before
        // those go out of scope. The index is captured by value: the loop changes it while the
        // workers run, and a reference would lead them to the wrong counter.
        workers.emplace_back([&, t] {
            {
                // The lock lives in its own block, so it is released before any workflow block is
                // created. Held longer, it would make the workers run one after another and the
                // test would prove nothing.
                std::unique_lock lock(mutex);
                // The predicate covers two cases: a wake-up without a notification goes back to
                // waiting, and a worker that arrives after the gate was opened passes at once
                // instead of waiting for a notification already sent.
                gate.wait(lock, [&] { return open; });
            }
            // One context per worker, so that the registry is the shared object being exercised
            // and not a context used by several threads. It serves all the names the worker
            // creates.
            tesk::workflow::WorkflowContext context;
            for (const QString& name : names) {
                const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
                    built.registry.createWorkflowBlock(name, context));
                // Workers count and leave the checking to the main thread. A null result is simply
                // not counted and shows up as a lower total. The block is destroyed at the end of
                // each pass, so destructors run concurrently too.
                if (block)
                    ++created[std::size_t(t)];
            }
        });
    }
    {
        // Setting the flag under the mutex closes the gap between a worker's check of it and its
        // going to sleep. Without the lock, the notification could fall into that gap and the
        // worker would wait for good.
        const std::lock_guard lock(mutex);
        open = true;
    }
    // All the waiting workers have to wake, so notify_one would not do. The lock has been released
    // by now, and the woken threads do not have to wait for this one.
    gate.notify_all();
    // Joining makes the workers' writes to their counters visible to this thread, so the result
    // may be read without a lock. It is also required before the vector is destroyed, since
    // destroying a joinable std::thread ends the program.
    for (std::thread& worker : workers)
        worker.join();
    // Expects eight entries of 329 each, 2632 blocks in all. Comparing the vectors and not a sum
    // shows which worker fell short: a single failed creation would appear as 328 at that worker's
    // position.
    EXPECT_EQ(created, std::vector<int>(threads, int(names.size())));
}

} // namespace

} // namespace coreblocknames_test
