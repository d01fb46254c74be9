#pragma once

#include "core/scandb/scanrequest.h"

namespace testsupport {

// A request in progress with every field the shared cache keeps set, each
// to a value of its own: 64-bit numbers above 32 bits, the verdict 1003
// above a byte, the engine verdict In Progress (255), instance 300.
inline tesk::core::ScanRequest filledCachedRequest()
{
    tesk::core::ScanRequest request;
    request.requestId = 5000000001;
    request.requestType = QStringLiteral("extracted");
    request.userAgent = QStringLiteral("agent/1");
    request.dataId = QStringLiteral("d-fixture");
    request.receiveDataTimestamp = 1700000000105;
    request.uploadTimestamp = 1700000000101;
    request.hashTime = 106;
    request.startTime = 1700000000102;
    request.duration = 103;
    request.verdict = tesk::Verdict(1003);
    request.currentAvVerdict = tesk::Verdict::InProgress;
    request.blocked = false;
    request.blockedReason = {tesk::Verdict(1003)};
    request.source = QStringLiteral("10.1.1.1");
    request.ruleId = 4000000001u;
    request.rule = QStringLiteral("File process");
    request.userId = 4000000002u;
    request.md5 = QStringLiteral("md5-value");
    request.sha1 = QStringLiteral("sha1-value");
    request.sha256 = QStringLiteral("sha256-value");
    request.displayName = QStringLiteral("inner.zip");
    request.size = 5000000000;
    request.workflow = QStringLiteral("wf");
    request.scanDuration = 104;
    request.actionRan = QStringLiteral("Quarantine");
    request.actionFailed = QStringLiteral("Sanitize");
    request.filetypeDetails = QStringLiteral(R"({"type":"zip"})");
    request.extractionDetails = QStringLiteral(R"({"e":1})");
    request.vulnerabilityDetails = QStringLiteral(R"({"v":1})");
    request.sanitizedDetails = QStringLiteral(R"({"s":1})");
    request.dlpDetails = QStringLiteral(R"({"d":1})");
    request.yaraDetails = QStringLiteral(R"({"y":1})");
    request.metadata = QStringLiteral(R"({"m":1})");
    request.isSkipHash = true;
    request.userData = QStringLiteral("user data");
    request.open = false;
    request.callbackUrl = QStringLiteral("https://callback.test/1");
    request.callbackStatus = 7;
    request.callbackRetry = 8;
    request.cloudDetails = QStringLiteral(R"({"c":1})");
    request.sanitizedCallbackUrl = QStringLiteral("https://callback.test/2");
    request.sanitizedCallbackStatus = 9;
    request.sanitizedCallbackRetry = 10;
    request.latestProcessedName = QStringLiteral("latest.txt");
    request.parentDataId = QStringLiteral("d-parent");
    request.worstRequestId = 5000000002;
    request.totalExtractedNum = 11;
    request.extractedNum = 12;
    request.avEngineCount = 13;
    request.downloadProgress = 14;
    request.downloadedBytes = 5000000003;
    request.downloadStatus = 1;
    request.downloadUrl = QStringLiteral("https://files.test/a.zip");
    request.downloadError = QStringLiteral("no error");
    request.avScanTime = 15;
    request.issues = {QVariantMap{{QStringLiteral("description"), QStringLiteral("slow")},
                                  {QStringLiteral("severity"), QStringLiteral("low")}}};
    request.allowedResults = {tesk::Verdict::NoThreatDetected};
    request.instanceId = 300;
    request.signerInfos = {QVariantMap{{QStringLiteral("signer"), QStringLiteral("Acme")}}};
    request.engineStat = {{QStringLiteral("eng"), QVariantMap{{QStringLiteral("ms"), 5}}}};
    return request;
}

} // namespace testsupport
