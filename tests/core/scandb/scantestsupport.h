#pragma once

#include "core/scandb/scanresult.h"

namespace testsupport {

// A result with every field set, each to a value of its own.
inline tesk::core::ScanResult filledScanResult()
{
    tesk::core::ScanResult result;
    result.resultId = 77;
    result.requestId = 12;
    result.verdict = tesk::Verdict::Infected;
    result.location = QStringLiteral("Nimbra");
    result.scanDuration = -5;
    result.scanDescription = QStringLiteral("EICAR-Test");
    result.engineId = QStringLiteral("eng_1");
    result.engineName = QStringLiteral("Engine One");
    result.engineVersion = QStringLiteral("1.2");
    result.engineParameters = QStringLiteral("{\"deep\":true}");
    result.engineDbVersion = QStringLiteral("db7");
    result.engineDbTimeStamp = 1700000000000;
    result.waitTime = 33;
    return result;
}

} // namespace testsupport
