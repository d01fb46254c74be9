#include "core/coreworkflowblockregistry.h"

#include "core/archive/closeextractblock.h"
#include "core/archive/finalizeextractblock.h"
#include "core/archive/streamextractedfiletonasblock.h"
#include "core/archive/getpasswordextractblock.h"
#include "core/archive/handlecompletedextractedfileblock.h"
#include "core/archive/handleextractedfileblock.h"
#include "core/archive/initializeextractblock.h"
#include "core/archive/linkextractedblock.h"
#include "core/archive/nextextractblock.h"
#include "core/archive/openextractblock.h"
#include "core/archive/waitandhandleallextractedfileblock.h"
#include "core/archive/waitallextractedfilescompletedblock.h"
#include "core/cloud/cloudblock.h"
#include "core/cloud/cloudrequestblocks.h"
#include "core/cloud/cloudprocessblocks.h"
#include "core/compression/addtoarchiveblock.h"
#include "core/compression/compressblock.h"
#include "core/compression/decryptblocks.h"
#include "core/compression/encryptblocks.h"
#include "core/compression/finalizecompressblock.h"
#include "core/compression/initializecompressblock.h"
#include "core/config/checkdbmodeblock.h"
#include "core/configpackage/exporterblock.h"
#include "core/configpackage/importerblock.h"
#include "core/config/deploymentcheckblocks.h"
#include "core/broker/brokermessageblocks.h"
#include "core/nas/nasfileblocks.h"
#include "core/config/setconfigblock.h"
#include "core/config/getcertinfoblock.h"
#include "core/config/setcertblock.h"
#include "core/config/configreloadblocks.h"
#include "core/config/externalitemblocks.h"
#include "core/dbadmin/cleanupdbblocks.h"
#include "core/dbadmin/passwordresetblocks.h"
#include "core/dbadmin/pgconnectionblocks.h"
#include "core/dbadmin/pgpasswordblocks.h"
#include "core/dbadmin/pincodeblocks.h"
#include "core/dbadmin/restrictedclientblocks.h"
#include "core/dbadmin/restartcoreserviceblock.h"
#include "core/dbadmin/setpasswordconfigblock.h"
#include "core/dbadmin/vacuumdbblocks.h"
#include "core/batch/batchcontrolblocks.h"
#include "core/batch/batchlinkblocks.h"
#include "core/batch/closeallbatchesblock.h"
#include "core/batch/storebatchcertblock.h"
#include "core/batch/storebatchstatusblock.h"
#include "core/dispatch/agentselectionblocks.h"
#include "core/dispatch/dlplookupv13block.h"
#include "core/dispatch/externalactionblock.h"
#include "core/dispatch/externalscanblock.h"
#include "core/dispatch/filetypeblock.h"
#include "core/dispatch/scanblock.h"
#include "core/dispatch/nimbrahashlookupblock.h"
#include "core/dispatch/scanqueueblocks.h"
#include "core/download/cancelscanblock.h"
#include "core/download/downloadfileblock.h"
#include "core/download/validatedownloadlinkblock.h"
#include "core/syncscan/responsesyncfilescanresultblock.h"
#include "core/syncscan/setsyncfilescantimeoutblock.h"
#include "core/dispatch/setexternalitemblock.h"
#include "core/dispatch/vulnerabilityblock.h"
#include "core/export/exportscanlogblock.h"
#include "core/report/getlogopdfblock.h"
#include "core/report/resulttemplateblocks.h"
#include "core/finalize/finalizeprocessblock.h"
#include "core/finalize/finalizescanresultblock.h"
#include "core/finalize/storeenginestatblock.h"
#include "core/finalize/storescanfinishedtimeblock.h"
#include "core/intake/getavailableworkflowsforscanblock.h"
#include "core/intake/createtombstoneblock.h"
#include "core/intake/scanoutcomeblocks.h"
#include "core/intake/storedataidblock.h"
#include "core/intake/storeincachedbblock.h"
#include "core/intake/transferbodyblock.h"
#include "core/intake/metadatavalidatorblock.h"
#include "core/intake/checkuserforruleblock.h"
#include "core/intake/handlelocalfileblock.h"
#include "core/intake/processlocalfileblock.h"
#include "core/intake/hubintakeblocks.h"
#include "core/policy/archiveskipblock.h"
#include "core/policy/dsfiletypeskipblock.h"
#include "core/policy/fileattributeskipblocks.h"
#include "core/policy/hashskipblocks.h"
#include "core/policy/skipfurtherscanprocessblock.h"
#include "core/policy/vendorskipblock.h"
#include "core/skiplist/skiplistblocks.h"
#include "core/datastore/datastoreblock.h"
#include "core/email/emailblocks.h"
#include "core/yara/yarapackageblocks.h"
#include "core/yara/yarascanblock.h"
#include "core/yara/yarasourceblocks.h"
#include "core/quarantine/addtoquarantineblock.h"
#include "core/quarantine/addtoquarantineremoteblock.h"
#include "core/quarantine/downloadfromquarantineblock.h"
#include "core/quarantine/quarantinechangeblocks.h"
#include "core/quarantine/quarantineitemblocks.h"
#include "core/quarantine/storequarantinelogblock.h"
#include "core/quarantine/transferquarantinedfileblock.h"
#include "core/finalize/resourcedeletionblocks.h"
#include "core/report/exportscanresultblock.h"
#include "core/report/exportexecutivereportblock.h"
#include "core/results/downloadprocessedfileblock.h"
#include "core/results/downloadwatermarkedfileblock.h"
#include "core/results/filterfileblock.h"
#include "core/results/getuservisibilityblock.h"
#include "core/results/retrieveblockedleafblock.h"
#include "core/results/scanhistorycleanupblock.h"
#include "core/results/storescanlogblock.h"
#include "core/results/storescanstatusblock.h"
#include "core/results/streamarchivestatusblock.h"
#include "core/sanitization_dlp/addtocacheidsblock.h"
#include "core/sanitization_dlp/addtodlpfilesblock.h"
#include "core/sanitization_dlp/addtosanitizedfilesblock.h"
#include "core/sanitization_dlp/checkstoredoutputblocks.h"
#include "core/sanitization_dlp/dlplookupblock.h"
#include "core/sanitization_dlp/sanitizeblock.h"
#include "core/sanitization_dlp/setactionresultblock.h"
#include "core/scansupport/jsondatablock.h"
#include "core/intake/selectworkflowbyruleblock.h"
#include "core/serverinfo/coreinfoblocks.h"
#include "core/migration/confirmmigrationfinishedblock.h"
#include "core/migration/migrationstatusblock.h"
#include "core/migration/upgradestatusblock.h"
#include "core/status/agentblocks.h"
#include "core/status/scanadmissionblocks.h"
#include "core/status/corestatusblock.h"
#include "core/status/healthblocks.h"
#include "core/status/statisticsreplyblocks.h"
#include "core/status/statusreplyblocks.h"
#include "core/warehouse/reportstatisticsblock.h"
#include "core/warehouse/statisticsblocks.h"
#include "core/agents/storeagentstatusblock.h"
#include "core/proxy/proxyblocks.h"
#include "core/engines/getgrupiblock.h"
#include "core/engines/onlineengineblocks.h"
#include "core/engines/installcustomengineblock.h"
#include "core/engines/installdatabaseblock.h"
#include "core/engines/installengineblock.h"
#include "core/engines/loadengineblock.h"
#include "core/engines/reloadengineblock.h"
#include "core/engines/testdatabaseblock.h"
#include "core/engines/testengineblock.h"
#include "core/engines/packagestateblocks.h"
#include "core/engines/packagecheckblocks.h"
#include "core/engines/enginedependencyblocks.h"
#include "core/engines/engineconfigurationblocks.h"
#include "core/engines/engineremovalblocks.h"
#include "core/engines/packageinfoblocks.h"
#include "core/engines/handlescanprefblock.h"
#include "core/engines/enginetoggleblocks.h"
#include "core/update/corestoreexistingpackagesblock.h"
#include "core/update/storeexistingpackagesblock.h"
#include "core/update/updaterequestblocks.h"
#include "core/webhook/batchwebhookblock.h"
#include "core/webhook/filewebhookblock.h"
#include "core/webhook/sanitizedwebhookblock.h"
#include "core/webhook/storewebhookstatusblock.h"
#include "core/webhook/validatewebhookblock.h"

#include "schemaconfig/module/schemaconfigblocks.h"

namespace tesk::core {

// Each core block class adds its addBlock line here as it is built.
CoreWorkflowBlockRegistry::CoreWorkflowBlockRegistry()
{
    addBlock<SetPasswordConfigBlock>();
    addBlock<ResetPasswordBlock>();
    addBlock<HandleForgotPasswordBlock>();
    addBlock<VacuumDBBlock>();
    addBlock<VacuumDBStatusBlock>();
    addBlock<CleanupDbBlock>();
    addBlock<GetCleanupDbStatusBlock>();
    addBlock<GetPgConnectionBlock>();
    addBlock<TestPgConnectionBlock>();
    addBlock<SavePgConnectionBlock>();
    addBlock<ValidatePgConfigsBlock>();
    addBlock<SetPinCodeBlock>();
    addBlock<CheckPinCodeBlock>();
    addBlock<TestPinCodeBlock>();
    addBlock<VerifyPasswdPgConnectionBlock>();
    addBlock<ChangePasswdPgConnectionBlock>();
    addBlock<CheckPinCodePgConnectionBlock>();
    addBlock<CheckRestrictedClientBlock>();
    addBlock<CheckNeverRanOnDatabaseBlock>();
    addBlock<RestartCoreServiceBlock>();
    addBlock<GetCoreModeBlock>();
    addBlock<GetCoreInfoBlock>();
    addBlock<AgentsBlock>();
    addBlock<AgentStatusBlock>();
    addBlock<NotScannedBlock>();
    addBlock<ScanErrorBlock>();
    addBlock<CheckCoreCompatibleBlock>();
    addBlock<AddPendingRequestBlock>();
    addBlock<CheckIfEngineIdOnlineBlock>();
    addBlock<CheckScanQueueBlock>();
    addBlock<SelectAgentBlock>();
    addBlock<SelectAgentForScanBlock>();
    addBlock<SubScanQueueBlock>();
    addBlock<AddScanQueueBlock>();
    addBlock<SelectWorkflowByRuleBlock>();
    addBlock<GetAvailableWorkflowsForScanBlock>();
    addBlock<MetadataValidatorBlock>();
    addBlock<ValidateAndStoreJsonDataBlock>();
    addBlock<SkipBasedOnHashBlock>();
    addBlock<SkipByHashBlock>();
    addBlock<SkipFurtherScanProcessBlock>();
    addBlock<SkipBasedOnFileTypeByDSBlock>();
    addBlock<SkipNotSupportedArchiveFileTypeBlock>();
    addBlock<SkipBasedOnVendorBlock>();
    addBlock<FileTypeBlock>();
    addBlock<ScanBlock>();
    addBlock<NimbraHashLookupBlock>();
    addBlock<VulnerabilityBlock>();
    addBlock<YaraScanBlock>();
    addBlock<DLPLookupV13Block>();
    addBlock<DLPLookupBlock>();
    addBlock<SanitizeBlock>();
    addBlock<SetActionResultBlock>();
    addBlock<AddToSanitizedFilesBlock>();
    addBlock<AddToDLPFilesBlock>();
    addBlock<SetExternalItemBlock>();
    addBlock<AddToSkipListBlock>();
    addBlock<RemoveFromSkipListBlock>();
    addBlock<DataStoreBlock>();
    addBlock<GetEmailConfigBlock>();
    addBlock<GetEmailConfigWithoutPasswordBlock>();
    addBlock<SetEmailConfigBlock>();
    addBlock<SendMailBlock>();
    addBlock<VerifyEmailBlock>();
    addBlock<ExporterBlock>();
    addBlock<ImporterBlock>();
    addBlock<ExternalScanBlock>();
    addBlock<ExternalActionBlock>();
    addBlock<SkipBasedOnFileTypeBlock>();
    addBlock<SkipBasedOnFileTypeGroupBlock>();
    addBlock<SkipBasedOnFileSizeBlock>();
    addBlock<SkipBasedOnExtensionBlock>();
    addBlock<FinalizeScanResultBlock>();
    addBlock<StoreScanFinishedTimeBlock>();
    addBlock<FinalizeProcessBlock>();
    addBlock<StoreEngineStatBlock>();
    addBlock<AddToCacheIdsBlock>();
    addBlock<DeleteResourceBlock>();
    addBlock<DestroyResourceBlock>();
    addBlock<TransferBodyBlock>();
    addBlock<StoreDataIdBlock>();
    addBlock<InitializeExtractBlock>();
    addBlock<OpenExtractBlock>();
    addBlock<GetPasswordExtractBlock>();
    addBlock<NextExtractBlock>();
    addBlock<HandleExtractedFileBlock>();
    addBlock<HandleCompletedExtractedFileBlock>();
    addBlock<CloseExtractBlock>();
    addBlock<WaitAndHandleAllExtractedFileBlock>();
    addBlock<WaitAllExtractedFilesCompletedBlock>();
    addBlock<FinalizeExtractBlock>();
    addBlock<StreamExtractedFileToNasBlock>();
    addBlock<LinkExtractedBlock>();
    addBlock<InitializeCompressBlock>();
    addBlock<AddToArchiveBlock>();
    addBlock<CompressBlock>();
    addBlock<FinalizeCompressBlock>();
    addBlock<InitializeDecryptBlock>();
    addBlock<FinalizeDecryptBlock>();
    addBlock<InitializeEncryptBlock>();
    addBlock<EncryptBlock>();
    addBlock<FinalizeEncryptBlock>();
    addBlock<GetUserVisibilityBlock>();
    addBlock<FilterFileBlock>();
    addBlock<RetrieveBlockedLeafBlock>();
    addBlock<StoreScanLogBlock>();
    addBlock<ScanHistoryCleanupBlock>();
    addBlock<ExportScanLogBlock>();
    addBlock<ExportScanResultBlock>();
    addBlock<GetResultTemplateBlock>();
    addBlock<SaveResultTemplateLogBlock>();
    addBlock<GetLogoPdfBlock>();
    addBlock<StoreScanStatusBlock>();
    addBlock<StoreInCacheDbBlock>();
    addBlock<CreateTombstoneBlock>();
    addBlock<DownloadProcessedFileBlock>();
    addBlock<DownloadWatermarkedFileBlock>();
    addBlock<CheckSanitizedFileBlock>();
    addBlock<CheckWatermarkedFileBlock>();
    addBlock<StreamArchiveStatusBlock>();
    addBlock<AddToQuarantineBlock>();
    addBlock<TransferQuarantinedFileBlock>();
    addBlock<CheckInstanceIdBlock>();
    addBlock<RemoveFromQuarantineBlock>();
    addBlock<StoreQuarantineLogBlock>();
    addBlock<DownloadFromQuarantineBlock>();
    addBlock<ModifyQuarantinedFileBlock>();
    addBlock<QuarantineCleanupBlock>();
    addBlock<StoreBatchInCacheDbBlock>();
    addBlock<LinkLocalFileToBatchBlock>();
    addBlock<SetFileDoneInBatchBlock>();
    addBlock<LinkFileToSharedBatchBlock>();
    addBlock<StoreBatchIdBlock>();
    addBlock<CheckBatchBlock>();
    addBlock<CancelBatchBlock>();
    addBlock<CloseBatchBlock>();
    addBlock<CloseBatchCallbackBlock>();
    addBlock<CloseAllBatchesBlock>();
    addBlock<StoreBatchStatusBlock>();
    addBlock<StoreBatchCertBlock>();
    addBlock<YaraGetSourcesBlock>();
    addBlock<YaraUpdateSourcesBlock>();
    addBlock<YaraGenerateBlock>();
    addBlock<YaraStorePackageInfoBlock>();
    addBlock<CheckUserForRuleBlock>();
    addBlock<ProcessLocalFileBlock>();
    addBlock<ProcessFileFromNASBlock>();
    addBlock<HandleLocalFileBlock>();
    addBlock<workflow::CheckDbModeBlock>();
    addBlock<workflow::SetConfigBlock>();
    addBlock<workflow::SetCertBlock>();
    addBlock<workflow::GetCertInfoBlock>();
    addBlock<CheckDistributedArchiveBlock>();
    addBlock<CheckNonPersistentEnabledBlock>();
    addBlock<AckMessageBlock>();
    addBlock<RejectMessageBlock>();
    addBlock<SendScanRequestToBrokerBlock>();
    addBlock<GetFileFromNASBlock>();
    addBlock<DeleteFileFromNASBlock>();
    addBlock<DeleteNasLocalFileBlock>();
    addBlock<MigrationStatusBlock>();
    addBlock<ConfirmMigrationFinishedBlock>();
    addBlock<UpgradeStatusBlock>();
    addBlock<InstallEngineBlock>();
    addBlock<InstallCustomEngineBlock>();
    addBlock<InstallDatabaseBlock>();
    addBlock<LoadEngineBlock>();
    addBlock<ReloadEngineBlock>();
    addBlock<TestEngineBlock>();
    addBlock<TestDatabaseBlock>();
    addBlock<ActivateEngineBlock>();
    addBlock<ActivateDatabaseBlock>();
    addBlock<StageEngineBlock>();
    addBlock<StageDatabaseBlock>();
    addBlock<RollbackPackagesBlock>();
    addBlock<SetPackagesFailedBlock>();
    addBlock<CheckEngineOnCoreBlock>();
    addBlock<CheckDatabaseOnCoreBlock>();
    addBlock<CheckRunningCustomPackageBlock>();
    addBlock<CheckEngineOnlineBlock>();
    addBlock<CheckDatabaseOnAgentBlock>();
    addBlock<CheckEngineDependencyBlock>();
    addBlock<HandleEngineAssetsBlock>();
    addBlock<GetEngineConfigurationBlock>();
    addBlock<GetEngineSchemaBlock>();
    addBlock<GetPrefSchemaVerionBlock>();
    addBlock<SetEngineConfigurationBlock>();
    addBlock<CheckEngineConfigBlock>();
    addBlock<PrepareRemovalInfoBlock>();
    addBlock<RemoveEngineBlock>();
    addBlock<RemoveAllFromEngineBlock>();
    addBlock<GetEngineInfoBlock>();
    addBlock<GetDatabaseInfoBlock>();
    addBlock<HandleScanPrefBlock>();
    addBlock<GetLatestConfigurationBlock>();
    addBlock<ReloadConfigBlock>();
    addBlock<RevertUpdateUrlToDefaultBlock>();
    addBlock<ModifyExternalItemBlock>();
    addBlock<RemoveExternalItemBlock>();
    addBlock<ValidateDownloadLinkBlock>();
    addBlock<DownloadFileBlock>();
    addBlock<CancelScanBlock>();
    addBlock<CloudBlock>();
    addBlock<StoreCloudInDbBlock>();
    addBlock<LinkCloudToQuarantineItemBlock>();
    addBlock<FinishCloudBlock>();
    addBlock<AddToRemoteSanitizedFilesBlock>();
    addBlock<AddToRemoteDLPFilesBlock>();
    addBlock<AddToQuarantineRemoteBlock>();
    addBlock<SetSyncFileScanTimeoutBlock>();
    addBlock<ResponseSyncFileScanResultBlock>();
    addBlock<UpdateCloudProcessBlock>();
    addBlock<StoreCloudStatusBlock>();
    addBlock<StoreInProgressCloudProcessesBlock>();
    addBlock<ValidateWebhookBlock>();
    addBlock<FileWebhookBlock>();
    addBlock<BatchWebHookBlock>();
    addBlock<SanitizedWebHookBlock>();
    addBlock<StoreWebhookStatusBlock>();
    addBlock<GetRequestHeadersFromRedisBlock>();
    addBlock<GetAndUpdateRequestFromHubBlock>();
    addBlock<FakeHubPreprocessBlock>();
    addBlock<GetCoreStatusBlock>();
    addBlock<HealthCheckBlock>();
    addBlock<ReadyCheckBlock>();
    addBlock<GetHealthCheckConfigBlock>();
    addBlock<GetProxyBlock>();
    addBlock<SetProxyBlock>();
    addBlock<TestProxyBlock>();
    addBlock<ValidateProxyBlock>();
    addBlock<GetCoreOnlineEngineBlock>();
    addBlock<GetEngineIdIfOnlineByPrefixBlock>();
    addBlock<GetEngineInterfaceVersionBlock>();
    addBlock<GetGrupiBlock>();
    // Engine switches, the package list and the update requests; the core's
    // package list is a subclass of the generic one and takes its name.
    addBlock<workflow::DisableEngineBlock>();
    addBlock<workflow::EnableEngineBlock>();
    addBlock<workflow::PinEngineBlock>();
    addBlock<StoreExistingPackagesBlock>();
    addBlock<workflow::GetUpdateInformationBlock>();
    addBlock<workflow::TriggerUpdateBlock>();
    addBlock<workflow::UploadPackageBlock>();

    // Status and statistics replies; the core's issues reply takes the generic
    // one's name.
    addBlock<StoreIssuesCoreBlock>();
    addBlock<StoreCoreStatusBlock>();
    addBlock<StoreAgentStatusBlock>();
    addBlock<StoreGeneralStatisticsBlock>();
    addBlock<StoreScanStatisticsBlock>();
    addBlock<GenerateStatInfoBlock>();
    addBlock<GenerateStatInfoActivePerformanceBlock>();
    addBlock<GetStatRulesBlock>();
    addBlock<ReportStatisticsBlock>();
    addBlock<ExportExecutiveReportBlock>();

    // The schema configuration's module registers the same class again later.
    addBlock<schemaconfig::ImportConfigBlock>();
}

} // namespace tesk::core
